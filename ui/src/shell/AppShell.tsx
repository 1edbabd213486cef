// The window frame: the tab bar, the main area, the dialogs (stacked in the
// order they are given) and the toast, over the page-wide styles.

import type { ReactNode } from 'react';
import { fontUi, palette } from '../client/palette';
import { MediaKindTabs } from './MediaKindTabs';
import type { MediaKindTabsProps } from './MediaKindTabs';

export interface AppShellProps {
  tabs: MediaKindTabsProps;
  /** The main area (queue, candidates and detail panes). */
  main?: ReactNode;
  /** Dialogs and overlays, each already filtered by its own condition. */
  dialogs?: ReactNode;
  toast: string | null;
}

export function AppShell({ tabs, main, dialogs, toast }: AppShellProps) {
  return (
    <div
      data-testid="app-shell"
      style={{
        height: '100vh',
        display: 'flex',
        flexDirection: 'column',
        background: palette.bg,
        color: palette.fg,
        fontFamily: fontUi,
      }}
    >
      <MediaKindTabs {...tabs} />
      <div data-testid="main-area" style={{ flex: 1, minHeight: 0, display: 'flex', overflow: 'hidden' }}>
        {main}
      </div>
      {dialogs}
      {toast ? (
        <div
          data-testid="toast"
          role="status"
          style={{
            position: 'fixed',
            // Centred through auto margins between both edges: a box placed
            // at left 50% would shrink to half the window on narrow windows.
            left: 0,
            right: 0,
            marginLeft: 'auto',
            marginRight: 'auto',
            width: 'fit-content',
            bottom: 24,
            maxWidth: 'min(600px, calc(100% - 32px))',
            boxSizing: 'border-box',
            padding: '8px 14px',
            background: palette.bgRaised,
            color: palette.fg,
            border: `1px solid ${palette.border}`,
            borderRadius: 6,
            boxShadow: '0 8px 24px rgba(0,0,0,0.45)',
            fontSize: 13,
            whiteSpace: 'pre-wrap',
            zIndex: 2000,
          }}
        >
          {toast}
        </div>
      ) : null}
    </div>
  );
}
