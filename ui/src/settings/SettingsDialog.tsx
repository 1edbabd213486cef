// The settings dialog: its frame (tabs, close request, section jumps) over
// the general, output, metadata providers, plugins and updates tabs, and the
// review of a plugin package above it.

import { useEffect, useMemo, useRef, useState } from 'react';
import { confirmWarning, onTabListKeyDown, palette, useDialogFocus } from '../client';
import type { Strings } from '../i18n';
import type { SettingsTab } from '../pageTypes';
import { GeneralTab } from './GeneralTab';
import { OutputTab } from './output/OutputTab';
import { useOutputController } from './output/useOutputController';
import { ProvidersTab } from './ProvidersTab';
import { UpdatesTab } from './UpdatesTab';
import { useSettingsState } from './useSettingsState';
import { modalBackdropStyle, modalPanelStyle } from './ui';
import { proxyModeLabel } from './derive';
import { PluginInstallDialog } from './plugins/PluginInstallDialog';
import { PluginsTab } from './plugins/PluginsTab';
import { useInstallController } from './plugins/useInstallController';
import { usePluginSettingsController } from './plugins/usePluginSettingsController';

export type JumpTarget = 'networkProxy' | 'metadataProviders' | 'providerReachability' | 'plugins';

/** The tabs this dialog draws, in their order. */
const TABS: SettingsTab[] = ['general', 'output', 'metadataProviders', 'plugins', 'updates'];

/** The tab each jump target lives on. */
const JUMP_TAB: Record<JumpTarget, SettingsTab> = {
  networkProxy: 'general',
  metadataProviders: 'metadataProviders',
  providerReachability: 'metadataProviders',
  plugins: 'plugins',
};

export interface SettingsDialogProps {
  open: boolean;
  initialTab: SettingsTab;
  copy: Strings;
  copyRef: { readonly current: Strings };
  uiLanguage: string;
  setUiLanguage: (language: unknown) => void;
  fastUndoPaths: readonly string[];
  setFastUndoPaths: (paths: string[]) => void;
  /** Closes the dialog (the shell then re-reads what may have changed). */
  onClose: () => void;
  /** A key of the service was saved. */
  onKeySaved?: (service: 'tmdb' | 'omdb') => void;
}

export function SettingsDialog(props: SettingsDialogProps) {
  const { open, initialTab, copy, copyRef, onClose } = props;
  const state = useSettingsState({ copyRef, setUiLanguage: props.setUiLanguage, setFastUndoPaths: props.setFastUndoPaths, onKeySaved: props.onKeySaved });
  const outputTextsRef = useMemo(
    () => ({
      get current() {
        return copyRef.current.settings.output;
      },
    }),
    [copyRef],
  );
  const output = useOutputController(outputTextsRef);
  const install = useInstallController({ copyRef, reloadPlugins: state.reloadInstalledPlugins });
  const pluginSettings = usePluginSettingsController(open, state.installedPlugins, copyRef);
  const [tab, setTab] = useState<SettingsTab>(initialTab);
  const [jump, setJump] = useState<JumpTarget | null>(null);
  // Escape asks to close, as the close button does.
  const escapeRef = useRef<() => void>(() => undefined);
  const panelRef = useDialogFocus<HTMLDivElement>(() => escapeRef.current(), open);
  const dirtyRef = useRef(false);
  dirtyRef.current = output.dirty;

  // Every opening starts on the requested tab and reads everything again.
  useEffect(() => {
    if (!open) return;
    setTab(initialTab);
    setJump(null);
    state.open();
    install.open();
    void output.load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  // A jump waits until its section is drawn on the active tab.
  useEffect(() => {
    if (!open || jump === null || JUMP_TAB[jump] !== tab) return;
    const section = panelRef.current?.querySelector(`[data-jump="${jump}"]`);
    if (!section) return;
    section.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
    setJump(null);
  });

  const requestClose = async () => {
    if (dirtyRef.current || state.hasTypedKey()) {
      if (!(await confirmWarning(copyRef.current.settings.output.discardConfirm))) return;
    }
    onClose();
  };
  escapeRef.current = () => void requestClose();


  if (!open) return null;
  const s = copy.settings;
  const jumpTo = (target: JumpTarget) => {
    setTab(JUMP_TAB[target]);
    setJump(target);
  };

  const checkAllPlugins = () => {
    if (!pluginSettings.checkAll().started) return;
    jumpTo('plugins');
  };
  const preview = install.state.preview;

  return (
    <>
      <div
        data-testid="settings-backdrop"
        onClick={(e) => {
          if (e.target === e.currentTarget) void requestClose();
        }}
        style={modalBackdropStyle(1000)}
      >
        <div
          role="dialog"
          aria-modal="true"
          aria-label={s.title}
          data-testid="settings-dialog"
          ref={panelRef}
          // One height for every tab, so the dialog (centred) and its tab bar
          // stay where they are when another tab is chosen.
          style={{ ...modalPanelStyle(640, 12), height: 'min(720px, calc(100% - 32px))' }}
        >
          <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
            <h2 style={{ margin: 0, fontSize: 18 }}>{s.title}</h2>
            <button type="button" data-testid="settings-close" aria-label={copy.common.close} onClick={() => void requestClose()}>
              ×
            </button>
          </div>
          <div role="tablist" onKeyDown={(e) => onTabListKeyDown(e, TABS, setTab)} style={{ display: 'flex', gap: 4, borderBottom: `1px solid ${palette.border}` }}>
            {TABS.map((id) => (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={tab === id}
                tabIndex={tab === id ? 0 : -1}
                data-tab-id={id}
                data-testid={`settings-tab-${id}`}
                onClick={() => setTab(id)}
                style={{
                  padding: '6px 10px',
                  border: 'none',
                  borderBottom: `2px solid ${tab === id ? palette.accent : 'transparent'}`,
                  background: 'transparent',
                  color: tab === id ? palette.fg : palette.fg2,
                  cursor: 'pointer',
                }}
              >
                {s.tabs[id]}
              </button>
            ))}
          </div>
          {tab === 'general' ? (
            <GeneralTab copy={copy} language={props.uiLanguage} fastUndoPaths={props.fastUndoPaths} state={state} />
          ) : null}
          {tab === 'output' ? <OutputTab controller={output} copy={copy} /> : null}
          {tab === 'metadataProviders' ? <ProvidersTab copy={copy} state={state} onJump={jumpTo} /> : null}
          {tab === 'plugins' ? (
            <PluginsTab
              copy={copy}
              plugins={state.installedPlugins}
              install={install}
              settings={pluginSettings}
              proxyLabel={proxyModeLabel(s.networkProxy, state.proxy.mode)}
              tmdbHost={state.providers.apiHost}
              onOpenProxy={() => jumpTo('networkProxy')}
              onCheckAll={checkAllPlugins}
            />
          ) : null}
          {tab === 'updates' ? <UpdatesTab texts={s.updates} state={state.updates} /> : null}
        </div>
      </div>
      {preview ? (
        <PluginInstallDialog
          preview={preview}
          texts={copy.pluginInstall}
          cancelLabel={copy.common.cancel}
          confirming={install.state.busy !== null}
          error={install.state.confirmError}
          onConfirm={() => void install.confirm()}
          onCancel={install.cancel}
        />
      ) : null}
    </>
  );
}
