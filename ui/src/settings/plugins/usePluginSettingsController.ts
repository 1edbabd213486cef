// The installed plugins' settings while the settings dialog is open: the
// default provider of each plugin kind, the enumerated kind settings, a
// reachability check per provider and the file-name templates of each plugin
// kind. Everything is read on every opening and whenever the installed list
// changes; a reply that arrives after the dialog closed or the list changed
// is dropped.

import { useEffect } from 'react';
import * as client from '../../client';
import type { InstalledPluginInfo, ReachabilityResult } from '../../client';
import type { Strings } from '../../i18n';
import {
  BLANK_PAIR,
  asPair,
  defaultPair,
  editPair,
  kindSettings,
  pairToSave,
  pluginKindIds,
  providerKey,
  reachabilityKey,
  reachabilityTargets,
  resolvePair,
  saveNotice,
  settingKey,
} from './rules';
import type { TemplateField, TemplatePair } from './rules';
import { patchExisting, useStore, without } from './store';

export interface KindTemplateState {
  settings: TemplatePair;
  usingDefault: boolean;
  busy: boolean;
  error: string | null;
  notice: string | null;
}

export interface PluginSettingsState {
  providers: Record<string, string>;
  providerBusy: string | null;
  providerErrors: Record<string, string>;
  settings: Record<string, string>;
  settingBusy: string | null;
  settingErrors: Record<string, string>;
  reachBusy: string | null;
  /** True while the check of every target runs. */
  reachAll: boolean;
  reachErrors: Record<string, string>;
  reachResults: Record<string, ReachabilityResult[]>;
  templates: Record<string, KindTemplateState>;
}

const EMPTY: PluginSettingsState = {
  providers: {},
  providerBusy: null,
  providerErrors: {},
  settings: {},
  settingBusy: null,
  settingErrors: {},
  reachBusy: null,
  reachAll: false,
  reachErrors: {},
  reachResults: {},
  templates: {},
};

const everyKey = (keys: readonly string[], text: string): Record<string, string> =>
  Object.fromEntries(keys.map((k) => [k, text]));

export function usePluginSettingsController(
  open: boolean,
  plugins: readonly InstalledPluginInfo[] | null,
  copyRef: { readonly current: Strings },
) {
  const [ref, set] = useStore<PluginSettingsState>(EMPTY);
  const [pluginsRef, setPlugins] = useStore<readonly InstalledPluginInfo[]>([]);
  // Bumped whenever the dialog opens or closes or the list changes: loads of an earlier round are dropped.
  const [round, setRound] = useStore(0);
  // Bumped on every opening: reachability checks of an earlier opening are dropped.
  const [opening, setOpening] = useStore(0);
  const patch = (p: Partial<PluginSettingsState>) => set((s) => ({ ...s, ...p }));
  const t = () => copyRef.current.settings.plugins;
  const def = (kindId: string) => defaultPair(pluginsRef.current, kindId);

  useEffect(() => {
    if (!open) return;
    setOpening((n) => n + 1);
    patch({ reachBusy: null, reachAll: false, reachErrors: {}, reachResults: {} });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    setRound((n) => n + 1);
    const mine = round.current;
    const current = () => round.current === mine;
    if (!open || !plugins) {
      setPlugins([]);
      patch({ providers: {}, providerBusy: null, providerErrors: {}, settings: {}, settingBusy: null, settingErrors: {}, templates: {} });
      return;
    }
    setPlugins(plugins);
    loadTemplates(plugins, current);
    loadProviders(plugins, current);
    loadSettings(plugins, current);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, plugins]);

  function loadTemplates(list: readonly InstalledPluginInfo[], current: () => boolean) {
    const ids = pluginKindIds(list);
    set((s) => {
      const templates: Record<string, KindTemplateState> = {};
      for (const id of ids) {
        templates[id] = s.templates[id] ?? { ...resolvePair(BLANK_PAIR, defaultPair(list, id)), busy: false, error: null, notice: null };
      }
      return { ...s, templates };
    });
    Promise.all(ids.map((id) => client.getPluginKindFilenameTemplate(id))).then(
      (replies) => {
        if (!current()) return;
        set((s) => {
          const templates = { ...s.templates };
          ids.forEach((id, i) => {
            if (templates[id]) {
              templates[id] = { ...templates[id], ...resolvePair(asPair(replies[i]), defaultPair(list, id)), error: null, notice: null };
            }
          });
          return { ...s, templates };
        });
      },
      (e: unknown) => {
        if (!current()) return;
        const error = t().loadTemplateFailed(client.failureText(e));
        set((s) => ({
          ...s,
          templates: Object.fromEntries(Object.entries(s.templates).map(([id, st]) => [id, { ...st, error }])),
        }));
      },
    );
  }

  function loadProviders(list: readonly InstalledPluginInfo[], current: () => boolean) {
    const pairs = list.flatMap((p) => (p.media_kinds ?? []).map((k) => ({ pluginId: p.plugin_id, kind: k })));
    const keys = pairs.map(({ pluginId, kind }) => providerKey(pluginId, kind.id));
    set((s) => {
      const providers: Record<string, string> = {};
      pairs.forEach(({ kind }, i) => (providers[keys[i]] = s.providers[keys[i]] ?? kind.default_provider_id ?? ''));
      return { ...s, providers };
    });
    Promise.all(pairs.map(({ pluginId, kind }) => client.getPluginDefaultProvider(pluginId, kind.id))).then(
      (replies) => {
        if (!current()) return;
        set((s) => {
          const providers = { ...s.providers };
          keys.forEach((key, i) => {
            if (typeof replies[i] === 'string') providers[key] = replies[i] as string;
          });
          return { ...s, providers };
        });
      },
      (e: unknown) => {
        if (current()) patch({ providerErrors: everyKey(keys, t().loadDefaultProviderFailed(client.failureText(e))) });
      },
    );
  }

  function loadSettings(list: readonly InstalledPluginInfo[], current: () => boolean) {
    const decls = list.flatMap((p) => kindSettings(p).map((d) => ({ pluginId: p.plugin_id, decl: d })));
    const keys = decls.map(({ pluginId, decl }) => settingKey(pluginId, decl.kindId, decl.id));
    set((s) => {
      const settings: Record<string, string> = {};
      decls.forEach(({ decl }, i) => (settings[keys[i]] = s.settings[keys[i]] ?? decl.default));
      return { ...s, settings };
    });
    Promise.all(decls.map(({ pluginId, decl }) => client.getPluginKindSetting(pluginId, decl.kindId, decl.id))).then(
      (replies) => {
        if (!current()) return;
        set((s) => {
          const settings = { ...s.settings };
          keys.forEach((key, i) => {
            if (typeof replies[i] === 'string') settings[key] = replies[i];
          });
          return { ...s, settings };
        });
      },
      (e: unknown) => {
        if (current()) patch({ settingErrors: everyKey(keys, t().loadPluginSettingFailed(client.failureText(e))) });
      },
    );
  }

  const chooseProvider = async (pluginId: string, kindId: string, providerId: string) => {
    const key = providerKey(pluginId, kindId);
    if (ref.current.providerBusy !== null || !(key in ref.current.providers)) return;
    set((s) => ({
      ...s,
      providerBusy: key,
      providerErrors: without(s.providerErrors, key),
      providers: patchExisting(s.providers, key, providerId),
    }));
    try {
      const stored = await client.setPluginDefaultProvider(pluginId, kindId, providerId);
      set((s) => ({ ...s, providers: patchExisting(s.providers, key, stored) }));
    } catch (e) {
      const error = t().saveDefaultProviderFailed(client.failureText(e));
      set((s) => (key in s.providers ? { ...s, providerErrors: { ...s.providerErrors, [key]: error } } : s));
      const stored = await client.getPluginDefaultProvider(pluginId, kindId).catch(() => null);
      if (typeof stored === 'string') set((s) => ({ ...s, providers: patchExisting(s.providers, key, stored) }));
    } finally {
      patch({ providerBusy: null });
    }
  };

  const chooseSetting = async (pluginId: string, kindId: string, settingId: string, value: string) => {
    const key = settingKey(pluginId, kindId, settingId);
    if (ref.current.settingBusy !== null || !(key in ref.current.settings)) return;
    set((s) => ({ ...s, settingBusy: key, settingErrors: without(s.settingErrors, key) }));
    try {
      const stored = await client.setPluginKindSetting(pluginId, kindId, settingId, value);
      set((s) => ({ ...s, settings: patchExisting(s.settings, key, stored) }));
    } catch (e) {
      const error = t().savePluginSettingFailed(client.failureText(e));
      set((s) => (key in s.settings ? { ...s, settingErrors: { ...s.settingErrors, [key]: error } } : s));
      const stored = await client.getPluginKindSetting(pluginId, kindId, settingId).catch(() => null);
      if (typeof stored === 'string') set((s) => ({ ...s, settings: patchExisting(s.settings, key, stored) }));
    } finally {
      patch({ settingBusy: null });
    }
  };

  const patchTemplate = (kindId: string, p: Partial<KindTemplateState>) =>
    set((s) => (s.templates[kindId] ? { ...s, templates: { ...s.templates, [kindId]: { ...s.templates[kindId], ...p } } } : s));

  const editTemplate = (kindId: string, field: TemplateField, value: string) => {
    const st = ref.current.templates[kindId];
    if (!st || st.busy) return;
    patchTemplate(kindId, { settings: editPair(st.settings, def(kindId), field, value), usingDefault: false, notice: null });
  };

  /** Reads the stored pair again after a failed write; a failed read leaves the editor as it is. */
  const rereadTemplate = async (kindId: string) => {
    const stored = await client.getPluginKindFilenameTemplate(kindId).catch(() => null);
    if (stored !== null) patchTemplate(kindId, resolvePair(asPair(stored), def(kindId)));
  };

  const writeTemplate = async (kindId: string, pair: TemplatePair, notice: (stored: TemplatePair) => string, failure: (error: string) => string) => {
    try {
      const stored = asPair(await client.setPluginKindFilenameTemplate(kindId, pair));
      patchTemplate(kindId, { ...resolvePair(stored, def(kindId)), notice: notice(stored) });
    } catch (e) {
      patchTemplate(kindId, { error: failure(client.failureText(e)) });
      await rereadTemplate(kindId);
    } finally {
      patchTemplate(kindId, { busy: false });
    }
  };

  const saveTemplate = async (kindId: string) => {
    const st = ref.current.templates[kindId];
    if (!st || st.busy) return;
    patchTemplate(kindId, { busy: true, error: null, notice: null });
    const texts = t();
    const notices = { usingDefault: texts.usingDefaultNotice, saved: texts.savedTemplateNotice, cleared: texts.clearedTemplateNotice };
    await writeTemplate(
      kindId,
      pairToSave(st.settings, st.usingDefault),
      (stored) => notices[saveNotice(stored, def(kindId))],
      texts.saveTemplateFailed,
    );
  };

  const resetTemplate = async (kindId: string) => {
    const st = ref.current.templates[kindId];
    if (!st || st.busy) return;
    patchTemplate(kindId, { settings: def(kindId), usingDefault: true, busy: true, error: null, notice: null });
    const texts = t();
    await writeTemplate(kindId, BLANK_PAIR, () => texts.clearedTemplateNotice, texts.clearTemplateFailed);
  };

  /** One provider's check; false when another check runs. */
  const checkOne = async (pluginId: string, providerId: string): Promise<void> => {
    const key = reachabilityKey(pluginId, providerId);
    if (ref.current.reachBusy !== null) return;
    const mine = opening.current;
    set((s) => ({ ...s, reachBusy: key, reachErrors: without(s.reachErrors, key) }));
    try {
      const results = await client.pluginReachabilityReport(pluginId, providerId);
      if (opening.current === mine) set((s) => ({ ...s, reachResults: { ...s.reachResults, [key]: Array.isArray(results) ? results : [] } }));
    } catch (e) {
      const error = t().reachabilityFailed(client.failureText(e));
      if (opening.current === mine) set((s) => ({ ...s, reachErrors: { ...s.reachErrors, [key]: error } }));
    } finally {
      if (opening.current === mine) patch({ reachBusy: null });
    }
  };

  const targets = () => reachabilityTargets(pluginsRef.current);

  /** Every target in turn, each waiting for the one before; false when ignored (a check runs, or nothing to check). */
  const checkAll = (): { started: boolean; done: Promise<void> } => {
    const list = targets();
    if (ref.current.reachBusy !== null || ref.current.reachAll || list.length === 0) return { started: false, done: Promise.resolve() };
    const mine = opening.current;
    patch({ reachAll: true });
    const done = (async () => {
      try {
        for (const target of list) {
          if (opening.current !== mine) return;
          await checkOne(target.pluginId, target.providerId);
        }
      } finally {
        if (opening.current === mine) patch({ reachAll: false });
      }
    })();
    return { started: true, done };
  };

  return {
    state: ref.current,
    chooseProvider,
    chooseSetting,
    editTemplate,
    saveTemplate,
    resetTemplate,
    checkOne,
    checkAll,
    hasTargets: () => targets().length > 0,
  };
}

export type PluginSettingsController = ReturnType<typeof usePluginSettingsController>;
