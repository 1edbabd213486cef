// The tab bar: one tab per media kind, then Undo history, Settings and About.

import type { CSSProperties } from 'react';
import { fontUi, palette } from '../client/palette';
import { onTabListKeyDown } from '../client/tabKeys';
import type { MediaKindInfo } from '../client';
import { mediaKindLabel } from '../i18n';
import type { Strings } from '../i18n';

export interface MediaKindTabsProps {
  mediaKinds: readonly MediaKindInfo[];
  activeKindId: string | null;
  top: Strings['top'];
  undoHistoryTitle: string;
  onSelectKind: (kindId: string) => void;
  onOpenUndoHistory: () => void;
  onOpenSettings: () => void;
  onOpenAbout: () => void;
}

const iconButton: CSSProperties = {
  width: 28,
  height: 28,
  display: 'inline-flex',
  alignItems: 'center',
  justifyContent: 'center',
  background: 'transparent',
  border: `1px solid ${palette.border}`,
  borderRadius: 5,
  color: palette.fg2,
  fontSize: 14,
  padding: 0,
};

function UndoHistoryIcon() {
  // A clock with a back arrow.
  return (
    <svg width="15" height="15" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
      <path d="M2.5 8a5.5 5.5 0 1 0 1.6-3.9" strokeLinecap="round" />
      <path d="M2 2.5v2.8h2.8" strokeLinecap="round" strokeLinejoin="round" />
      <path d="M8 5v3.2l2.2 1.4" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function MediaKindTabs(props: MediaKindTabsProps) {
  const { mediaKinds, activeKindId, top } = props;
  // The tab bar is one Tab stop (the active tab); the arrow keys, Home and End
  // move to another tab and open it.
  const tabStopId = mediaKinds.some((k) => k.id === activeKindId) ? activeKindId : (mediaKinds[0]?.id ?? null);
  const kindIds = mediaKinds.map((k) => k.id);
  return (
    <div
      data-testid="media-kind-tabs"
      style={{
        height: 36,
        flex: 'none',
        display: 'flex',
        alignItems: 'stretch',
        background: palette.bg,
        borderBottom: `1px solid ${palette.borderSubtle}`,
        fontFamily: fontUi,
      }}
    >
      <div role="tablist" onKeyDown={(e) => onTabListKeyDown(e, kindIds, props.onSelectKind)} style={{ display: 'flex', alignItems: 'stretch', minWidth: 0, overflow: 'hidden' }}>
        {mediaKinds.map((kind) => {
          const active = kind.id === activeKindId;
          return (
            <button
              key={kind.id}
              type="button"
              role="tab"
              aria-selected={active}
              tabIndex={kind.id === tabStopId ? 0 : -1}
              data-testid={`media-kind-tab-${kind.id}`}
              data-kind-id={kind.id}
              data-tab-id={kind.id}
              onClick={() => props.onSelectKind(kind.id)}
              style={{
                padding: '0 16px',
                border: 'none',
                borderBottom: `2px solid ${active ? palette.accent : 'transparent'}`,
                background: active ? palette.bgRaised : 'transparent',
                color: active ? palette.fg : palette.fg2,
                fontFamily: fontUi,
                fontSize: 13,
                fontWeight: active ? 600 : 500,
                whiteSpace: 'nowrap',
              }}
            >
              {mediaKindLabel(top, kind)}
            </button>
          );
        })}
      </div>
      <div style={{ marginLeft: 'auto', display: 'flex', alignItems: 'center', gap: 6, padding: '0 10px' }}>
        <button
          type="button"
          data-testid="undo-history-button"
          title={props.undoHistoryTitle}
          aria-label={props.undoHistoryTitle}
          onClick={props.onOpenUndoHistory}
          style={iconButton}
        >
          <UndoHistoryIcon />
        </button>
        <button
          type="button"
          data-testid="settings-button"
          title={top.settings}
          aria-label={top.settings}
          onClick={props.onOpenSettings}
          style={iconButton}
        >
          ⚙
        </button>
        <button
          type="button"
          data-testid="about-button"
          title={top.about}
          aria-label={top.about}
          onClick={props.onOpenAbout}
          style={{ ...iconButton, borderRadius: '50%', fontSize: 12, fontWeight: 700, fontFamily: 'Georgia, serif' }}
        >
          i
        </button>
      </div>
    </div>
  );
}
