// The settings dialog: its frame (tabs, close request, section jumps) over
// the general, output, metadata providers and updates tabs.

import { useEffect, useMemo, useRef, useState } from 'react';
import { confirmWarning, fontUi, palette } from '../client';
import type { Strings } from '../i18n';
import type { SettingsTab } from '../shell/PageRoot';
import { GeneralTab } from './GeneralTab';
import { OutputTab } from './output/OutputTab';
import { useOutputController } from './output/useOutputController';
import { ProvidersTab } from './ProvidersTab';
import { UpdatesTab } from './UpdatesTab';
import { useSettingsState } from './useSettingsState';

export type JumpTarget = 'networkProxy' | 'metadataProviders' | 'providerReachability' | 'plugins';

/** The tabs this dialog draws, in their order. */
const TABS: Exclude<SettingsTab, 'plugins'>[] = ['general', 'output', 'metadataProviders', 'updates'];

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
}

export function SettingsDialog(props: SettingsDialogProps) {
  const { open, initialTab, copy, copyRef, onClose } = props;
  const state = useSettingsState({ copyRef, setUiLanguage: props.setUiLanguage, setFastUndoPaths: props.setFastUndoPaths });
  const outputTextsRef = useMemo(
    () => ({
      get current() {
        return copyRef.current.settings.output;
      },
    }),
    [copyRef],
  );
  const output = useOutputController(outputTextsRef);
  const [tab, setTab] = useState<SettingsTab>(initialTab);
  const [jump, setJump] = useState<JumpTarget | null>(null);
  const panelRef = useRef<HTMLDivElement | null>(null);
  const dirtyRef = useRef(false);
  dirtyRef.current = output.dirty;

  // Every opening starts on the requested tab and reads everything again.
  useEffect(() => {
    if (!open) return;
    setTab(initialTab);
    setJump(null);
    state.open();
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
  const requestCloseRef = useRef(requestClose);
  requestCloseRef.current = requestClose;

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        void requestCloseRef.current();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  if (!open) return null;
  const s = copy.settings;
  const jumpTo = (target: JumpTarget) => {
    setTab(JUMP_TAB[target]);
    setJump(target);
  };

  return (
    <div
      data-testid="settings-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) void requestClose();
      }}
      style={{
        position: 'fixed',
        inset: 0,
        background: 'rgba(0,0,0,0.55)',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        zIndex: 1000,
        fontFamily: fontUi,
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={s.title}
        data-testid="settings-dialog"
        ref={panelRef}
        style={{
          width: 'min(640px, calc(100% - 32px))',
          maxHeight: 'calc(100% - 32px)',
          overflowY: 'auto',
          boxSizing: 'border-box',
          padding: 16,
          background: palette.bgRaised,
          color: palette.fg,
          border: `1px solid ${palette.border}`,
          borderRadius: 8,
          display: 'flex',
          flexDirection: 'column',
          gap: 12,
        }}
      >
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
          <h2 style={{ margin: 0, fontSize: 18 }}>{s.title}</h2>
          <button type="button" data-testid="settings-close" aria-label={copy.common.close} onClick={() => void requestClose()}>
            ×
          </button>
        </div>
        <div role="tablist" style={{ display: 'flex', gap: 4, borderBottom: `1px solid ${palette.border}` }}>
          {TABS.map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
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
        {tab === 'updates' ? <UpdatesTab texts={s.updates} state={state.updates} /> : null}
      </div>
    </div>
  );
}
