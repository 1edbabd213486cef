// One queue item: status dot, poster, label, pin badge, candidate count,
// file name, duration and size.

import { memo } from 'react';
import type { Candidate } from '../client';
import { fontMono, palette, PosterTile } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem } from '../pageTypes';
import { stripExtension } from './paths';

/** Every row's height: the list places rows by it without measuring them. */
export const QUEUE_ROW_HEIGHT = 61;

export interface QueueRowProps {
  item: LibraryItem;
  selected: boolean;
  /** The row Tab reaches in the list (the list is one Tab stop). */
  tabStop: boolean;
  justMatched: boolean;
  texts: Strings['queue'];
  onSelect: (id: string) => void;
  /** Enter: select the item and go on to its candidates. */
  onActivate: (id: string) => void;
}

/** The candidate a row shows: the picked one, else a matched item's first, else a tagged item's applied metadata. */
export function rowCandidate(item: LibraryItem): { candidate: Candidate | null; firstOfSeveral: boolean } {
  const picked = item.picked_id ? item.candidates.find((c) => c.id === item.picked_id) : undefined;
  if (picked) return { candidate: picked, firstOfSeveral: false };
  if (item.status === 'matched' && !item.picked_id && item.candidates.length > 0) {
    return { candidate: item.candidates[0], firstOfSeveral: item.candidates.length > 1 };
  }
  if (item.status === 'tagged' && item.applied_metadata) return { candidate: item.applied_metadata, firstOfSeveral: false };
  return { candidate: null, firstOfSeveral: false };
}

export function dotColour(status: LibraryItem['status']): string {
  switch (status) {
    case 'tagged':
    case 'matched':
      return palette.accent;
    case 'error':
      return palette.err;
    case 'untagged':
      return palette.warn;
    default:
      return palette.fg3;
  }
}

// Read out, not drawn: the row's status word leads its accessible name.
const visuallyHidden = {
  position: 'absolute',
  width: 1,
  height: 1,
  overflow: 'hidden',
  clipPath: 'inset(50%)',
  whiteSpace: 'nowrap',
} as const;

export const QueueRow = memo(function QueueRow({ item, selected, tabStop, justMatched, texts, onSelect, onActivate }: QueueRowProps) {
  const { candidate, firstOfSeveral } = rowCandidate(item);
  const label = item.detected_label || stripExtension(item.filename);
  const halo = item.status === 'tagged' || item.status === 'matched';
  const pin = item.pinned_match;
  return (
    <div
      role="option"
      aria-selected={selected}
      tabIndex={tabStop ? 0 : -1}
      data-testid="queue-row"
      data-item-id={item.id}
      data-status={item.status}
      data-selected={selected ? '1' : undefined}
      data-just-matched={justMatched ? '1' : undefined}
      title={
        item.status === 'error' && item.error
          ? item.error
          : firstOfSeveral
            ? texts.candidateCountTitle(item.candidates.length)
            : undefined
      }
      onClick={() => onSelect(item.id)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          onActivate(item.id);
        } else if (e.key === ' ') {
          e.preventDefault();
          onSelect(item.id);
        }
      }}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 8,
        padding: '6px 10px 6px 12px',
        cursor: 'pointer',
        background: selected ? palette.bgSel : item.status === 'matched' ? palette.bgHover : 'transparent',
        boxShadow: selected ? `inset 3px 0 0 ${palette.accent}` : undefined,
        borderBottom: `1px solid ${palette.borderSubtle}`,
        boxSizing: 'border-box',
        height: QUEUE_ROW_HEIGHT,
      }}
    >
      <span
        data-testid="queue-row-dot"
        style={{
          flex: 'none',
          width: 8,
          height: 8,
          borderRadius: '50%',
          background: dotColour(item.status),
          boxShadow: halo ? `0 0 0 3px color-mix(in oklch, ${palette.accent} 25%, transparent)` : undefined,
          animation: item.status === 'scanning' ? 'pulse 1.4s ease-in-out infinite' : undefined,
        }}
      />
      <span data-testid="queue-row-status" style={visuallyHidden}>
        {`${texts.rowStatus[item.status]}: `}
      </span>
      <PosterTile candidate={candidate} width={32} height={48} hue={210} />
      <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 2 }}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 6, minWidth: 0 }}>
          <span
            data-testid="queue-row-label"
            title={label}
            style={{ fontSize: 13, color: palette.fg, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
          >
            {label}
          </span>
          {pin ? (
            <span
              data-testid="queue-row-pin"
              title={texts.pinnedVia(pin.id_kind.toUpperCase(), pin.id)}
              style={{ flex: 'none', fontSize: 9, fontWeight: 700, padding: '1px 4px', borderRadius: 3, background: palette.accentDim, color: palette.fg }}
            >
              {texts.pin}
            </span>
          ) : null}
          {firstOfSeveral ? (
            <span data-testid="queue-row-more" title={texts.candidateCountTitle(item.candidates.length)} style={{ flex: 'none', fontSize: 11, color: palette.fg2 }}>
              +{item.candidates.length - 1}
            </span>
          ) : null}
        </div>
        <div style={{ display: 'flex', gap: 8, fontSize: 11, color: palette.fg3 }}>
          <span
            data-testid="queue-row-file"
            title={item.filename}
            style={{ flex: 1, minWidth: 0, fontFamily: fontMono, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
          >
            {item.filename}
          </span>
          <span style={{ flex: 'none' }}>{item.duration}</span>
          <span style={{ flex: 'none' }}>{item.bytes}</span>
        </div>
      </div>
    </div>
  );
});
