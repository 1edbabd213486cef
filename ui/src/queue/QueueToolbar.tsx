// The queue's toolbar: title and action buttons, the folder line, the view
// toggles, the tab's output profile and the status filters.

import { useMemo } from 'react';
import type { CSSProperties } from 'react';
import type { GroupingStrategy, Profile } from '../client';
import { fontMono, palette } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem, StatusFilter } from '../pageTypes';
import { ProfilePicker } from './ProfilePicker';
import { profileShortName } from './profiles';

/** A toolbar action whose disabled state and title the operation lock decides. */
export interface QueueAction {
  disabled: boolean;
  title: string;
  onClick: () => void;
}

export interface QueueToolbarProps {
  texts: Strings['queue'];
  tabName: string;
  folderPath: string | null;
  onAddFolder: () => void;
  onRescan: () => void;
  matchAll: QueueAction;
  applyMatched: QueueAction;
  undoLast: QueueAction;
  undoLastBatch: QueueAction;
  strategies: GroupingStrategy[];
  activeStrategy: GroupingStrategy;
  onSetStrategy: (strategy: GroupingStrategy) => void;
  /** The tab-profile button: movie and TV tabs with output profiles only. */
  tabProfile?: {
    profiles: Profile[];
    appDefaultProfileId: string | null;
    profileId: string | null;
    effectiveProfileId: string | null;
    open: boolean;
    onToggle: () => void;
    onChange: (profileId: string | null) => void;
  };
  items: LibraryItem[];
  filter: StatusFilter;
  onFilter: (filter: StatusFilter) => void;
}

const STRATEGY_NAMES: Record<GroupingStrategy, keyof Strings['queue']['viewStrategy']> = {
  'show-then-season': 'showThenSeason',
  folder: 'folder',
  flat: 'flat',
};

const FILTERS: StatusFilter[] = ['all', 'untagged', 'matched', 'tagged'];

const iconButton = (disabled: boolean): CSSProperties => ({
  width: 26,
  height: 26,
  padding: 0,
  border: `1px solid ${palette.border}`,
  borderRadius: 4,
  background: palette.bgPanel,
  color: palette.fg2,
  cursor: disabled ? 'default' : 'pointer',
  opacity: disabled ? 0.4 : 1,
  fontSize: 13,
});

// 16-pixel outline icons; glyph fonts vary too much between systems.
const ICONS: Record<string, string> = {
  folder: 'M2 4h4l1.5 1.5H14v7.5H2z',
  rescan: 'M13 8a5 5 0 1 1-1.5-3.5M13 2v3h-3',
  matchAll: 'M7 3a4 4 0 1 1 0 8 4 4 0 0 1 0-8zM10 10l4 4',
  applyMatched: 'M3 8.5l3 3 7-7',
  undoLast: 'M5 6H10a3 3 0 0 1 0 6H7M5 6l2.5-2.5M5 6l2.5 2.5',
  undoBatch: 'M6 5h5a3 3 0 0 1 0 6H8M6 5l2-2M6 5l2 2M3 13h6',
};

function Icon({ name }: { name: string }) {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" style={{ display: 'block', margin: 'auto' }}>
      <path d={ICONS[name]} fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

/**
 * One toolbar action. With `keepsFocus` a disabled button is only marked
 * disabled (aria-disabled) and ignores clicks, so it keeps the focus while
 * its own run disables it, and the focus comes back to it afterwards.
 */
function IconButton({ testId, action, glyph, keepsFocus = false }: { testId: string; action: QueueAction; glyph: string; keepsFocus?: boolean }) {
  const marked = keepsFocus && action.disabled;
  return (
    <button
      type="button"
      data-testid={testId}
      title={action.title}
      aria-label={action.title}
      disabled={action.disabled && !keepsFocus}
      aria-disabled={marked ? true : undefined}
      onClick={marked ? undefined : action.onClick}
      style={iconButton(action.disabled)}
    >
      <Icon name={glyph} />
    </button>
  );
}

export function QueueToolbar(p: QueueToolbarProps) {
  const t = p.texts;
  const folderTitle = p.folderPath ? (p.tabName ? t.changeFolderFor(p.tabName) : t.changeFolder) : t.setFolderForTab;
  // Counted once per change of the items, not on every redraw (a selection redraws the toolbar).
  const counts = useMemo<Record<StatusFilter, number>>(() => {
    const c = { all: p.items.length, untagged: 0, matched: 0, tagged: 0 };
    for (const i of p.items) {
      if (i.status === 'untagged') c.untagged++;
      else if (i.status === 'matched') c.matched++;
      else if (i.status === 'tagged') c.tagged++;
    }
    return c;
  }, [p.items]);
  const tp = p.tabProfile;
  const effective = tp ? tp.profiles.find((x) => x.id === tp.effectiveProfileId) ?? null : null;
  return (
    <div data-testid="queue-toolbar" style={{ display: 'flex', flexDirection: 'column', gap: 8, padding: 10, borderBottom: `1px solid ${palette.border}` }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 4 }}>
        <span style={{ flex: 1, fontSize: 13, fontWeight: 600 }}>{t.title}</span>
        <IconButton testId="queue-folder-button" glyph="folder" action={{ disabled: false, title: folderTitle, onClick: p.onAddFolder }} />
        <IconButton
          testId="queue-rescan-button"
          glyph="rescan"
          action={{ disabled: !p.folderPath, title: p.folderPath ? t.rescan : t.noFolderToRescan, onClick: p.onRescan }}
        />
        <IconButton testId="queue-match-all-button" glyph="matchAll" action={p.matchAll} keepsFocus />
        <IconButton testId="queue-apply-matched-button" glyph="applyMatched" action={p.applyMatched} />
        <IconButton testId="queue-undo-last-button" glyph="undoLast" action={p.undoLast} />
        <IconButton testId="queue-undo-batch-button" glyph="undoBatch" action={p.undoLastBatch} />
      </div>
      {p.folderPath ? (
        <button
          type="button"
          data-testid="queue-folder-path"
          data-focus-ring=""
          title={p.folderPath}
          onClick={p.onAddFolder}
          style={{
            // A bare text button; its focus ring is the page's (global.css).
            background: 'none',
            border: 'none',
            padding: 0,
            margin: 0,
            minWidth: 0,
            cursor: 'pointer',
            fontFamily: fontMono,
            fontSize: 11,
            color: palette.fg3,
            whiteSpace: 'nowrap',
            overflow: 'hidden',
            textOverflow: 'ellipsis',
            // Cut at the start: the end of a path says the most.
            direction: 'rtl',
            textAlign: 'left',
          }}
        >
          <bdi>{p.folderPath}</bdi>
        </button>
      ) : null}
      <div style={{ display: 'flex', alignItems: 'center', gap: 6 }}>
        <span style={{ fontSize: 11, color: palette.fg3 }}>{t.view}</span>
        <div role="group" aria-label={t.viewAria} style={{ display: 'flex', gap: 2 }}>
          {p.strategies.map((s) => {
            const name = t.viewStrategy[STRATEGY_NAMES[s]];
            const active = s === p.activeStrategy;
            return (
              <button
                key={s}
                type="button"
                data-testid={`queue-view-${s}`}
                aria-pressed={active}
                title={t.viewTitle(name)}
                onClick={() => p.onSetStrategy(s)}
                style={{
                  padding: '2px 8px',
                  fontSize: 11,
                  borderRadius: 3,
                  border: `1px solid ${active ? palette.accent : palette.border}`,
                  background: active ? palette.bgSel : palette.bgPanel,
                  color: active ? palette.fg : palette.fg2,
                  cursor: 'pointer',
                }}
              >
                {name}
              </button>
            );
          })}
        </div>
      </div>
      {tp ? (
        <div>
          <button
            type="button"
            data-testid="queue-tab-profile-button"
            title={t.tabOutputProfile}
            aria-expanded={tp.open}
            onClick={tp.onToggle}
            style={{ padding: '2px 8px', fontSize: 11, borderRadius: 3, border: `1px solid ${palette.border}`, background: palette.bgPanel, color: palette.fg2, cursor: 'pointer' }}
          >
            {t.profile} <strong style={{ color: palette.fg }}>{profileShortName(effective, t.profileNames)}</strong> <span aria-hidden="true">▾</span>
          </button>
          {tp.open ? (
            <div style={{ marginTop: 6 }}>
              <ProfilePicker
                id="queue-tab-profile-picker"
                profiles={tp.profiles}
                value={tp.profileId}
                onChange={tp.onChange}
                names={t.profileNames}
                showDefault
                inheritedProfileId={tp.appDefaultProfileId}
                ariaLabel={t.tabOutputProfile}
                size="compact"
              />
            </div>
          ) : null}
        </div>
      ) : null}
      <div role="group" style={{ display: 'flex', gap: 4 }}>
        {FILTERS.map((f) => (
          <button
            key={f}
            type="button"
            data-testid={`queue-filter-${f}`}
            aria-pressed={p.filter === f}
            onClick={() => p.onFilter(f)}
            style={{
              flex: 1,
              padding: '3px 2px',
              fontSize: 10.5,
              whiteSpace: 'nowrap',
              borderRadius: 3,
              border: `1px solid ${p.filter === f ? palette.accent : palette.border}`,
              background: p.filter === f ? palette.bgSel : palette.bgPanel,
              color: p.filter === f ? palette.fg : palette.fg2,
              cursor: 'pointer',
            }}
          >
            <span data-testid={`queue-filter-${f}-count`}>{counts[f]}</span> {t.filters[f]}
          </button>
        ))}
      </div>
    </div>
  );
}
