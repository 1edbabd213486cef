// Installing and uninstalling plugin packages from the settings: the source
// field, one package operation at a time, the error and notice boxes, the
// report of the last install and the preview under review.

import * as client from '../../client';
import type { InstallReport, ManifestPreview } from '../../client';
import type { Strings } from '../../i18n';
import { installRoute } from './rules';
import type { InstallRoute } from './rules';
import { useStore } from './store';

export interface InstallState {
  source: string;
  /** null, "install", or the id of the plugin being removed. */
  busy: string | null;
  error: string | null;
  notice: string | null;
  report: InstallReport | null;
  preview: ManifestPreview | null;
  confirmError: string | null;
}

const CLEARED: InstallState = {
  source: '',
  busy: null,
  error: null,
  notice: null,
  report: null,
  preview: null,
  confirmError: null,
};

function prepareCall(route: InstallRoute): Promise<ManifestPreview> {
  switch (route.command) {
    case 'prepare_plugin_install_from_file':
      return client.preparePluginInstallFromFile(route.filePath);
    case 'prepare_plugin_install_from_latest_json':
      return client.preparePluginInstallFromLatestJson(route.latestJsonUrl);
    case 'prepare_plugin_install_from_url':
      return client.preparePluginInstallFromUrl(route.url);
  }
}

/** Asks the core to drop a staged package; nobody waits for it and its failure changes nothing. */
const dropStaged = (token: string) => {
  client.cancelPluginInstall(token).catch(() => {});
};

export interface InstallControllerHooks {
  copyRef: { readonly current: Strings };
  /** Reads the installed plugins again (after an install or uninstall). */
  reloadPlugins: () => void;
}

export function useInstallController({ copyRef, reloadPlugins }: InstallControllerHooks) {
  const [ref, set] = useStore<InstallState>(CLEARED);
  // Bumped on every opening: a preview that arrives for an earlier opening is dropped.
  const [generation, setGeneration] = useStore(0);
  const patch = (p: Partial<InstallState>) => set((s) => ({ ...s, ...p }));
  const t = () => copyRef.current.settings.plugins;

  /** Every opening starts clean; a preview still under review is dropped in the core too. */
  const open = () => {
    const pending = ref.current.preview;
    if (pending) dropStaged(pending.token);
    setGeneration((g) => g + 1);
    set(CLEARED);
  };

  const prepare = async (route: InstallRoute) => {
    if (ref.current.busy !== null) return;
    const opening = generation.current;
    patch({ error: null, notice: null, report: null, confirmError: null, busy: 'install' });
    try {
      const preview = await prepareCall(route);
      if (generation.current !== opening) {
        dropStaged(preview.token);
        return;
      }
      patch({ preview });
    } catch (e) {
      if (generation.current === opening) patch({ error: t().installFailed(client.failureText(e)) });
    } finally {
      if (generation.current === opening) patch({ busy: null });
    }
  };

  const install = () => {
    const route = installRoute(ref.current.source);
    if (route) void prepare(route);
  };

  /** Resolves to true when a file was picked and no review came up for it (its preparation failed). */
  const pickArchive = async (): Promise<boolean> => {
    if (ref.current.busy !== null) return false;
    const path = await client.pickPluginArchive(t().archiveFilterName).catch(() => null);
    if (!path) return false;
    await prepare({ command: 'prepare_plugin_install_from_file', filePath: path });
    return ref.current.preview === null;
  };

  const confirm = async () => {
    const preview = ref.current.preview;
    if (!preview || ref.current.busy !== null) return;
    patch({ confirmError: null, busy: 'install' });
    try {
      const report = await client.confirmPluginInstall(preview.token, preview.already_installed === true);
      patch({ preview: null, report, source: '', notice: t().installed(report.display_name, report.version) });
      reloadPlugins();
    } catch (e) {
      patch({ confirmError: copyRef.current.settings.plugins.confirmInstallFailed(client.failureText(e)) });
    } finally {
      patch({ busy: null });
    }
  };

  /** Cancel, the backdrop and Escape of the review; nothing while the confirmation runs. */
  const cancel = () => {
    const preview = ref.current.preview;
    if (!preview || ref.current.busy !== null) return;
    patch({ preview: null, confirmError: null });
    dropStaged(preview.token);
  };

  const uninstall = async (pluginId: string) => {
    if (ref.current.busy !== null) return;
    if (!(await client.confirmWarning(t().uninstallConfirm(pluginId)).catch(() => false))) return;
    if (ref.current.busy !== null) return;
    patch({ error: null, notice: null, report: null, busy: pluginId });
    try {
      await client.uninstallPlugin(pluginId);
      patch({ notice: t().removed(pluginId) });
      reloadPlugins();
    } catch (e) {
      patch({ error: t().uninstallFailed(client.failureText(e)) });
    } finally {
      patch({ busy: null });
    }
  };

  const restartNow = () => {
    client.restartApp().catch(() => {});
  };

  return {
    state: ref.current,
    open,
    setSource: (source: string) => patch({ source }),
    install,
    pickArchive,
    confirm,
    cancel,
    uninstall,
    restartNow,
  };
}

export type InstallController = ReturnType<typeof useInstallController>;
