// The header of one group: collapse toggle, label, the group actions, the
// output profile chip and the completeness counts.

import type { CSSProperties } from 'react';
import { palette } from '../client';
import type { Strings } from '../i18n';
import type { GroupCompleteness } from './completeness';
import { missingCount, missingTooltip } from './completeness';

/** Every header's height: the list places rows by it without measuring them. */
export const GROUP_HEADER_HEIGHT = 31;

export interface GroupAction {
  disabled: boolean;
  title: string;
  onClick: () => void;
}

export interface QueueGroupHeaderProps {
  groupKey: string;
  label: string;
  depth: number;
  collapsed: boolean;
  onToggle: () => void;
  matchGroup: GroupAction;
  applyGroup: GroupAction;
  /** The TV tab's shared-sidecar refresh; absent on other tabs. */
  refreshGroup?: GroupAction & { ariaLabel: string };
  /** The profile chip: its short name, title and click (absent: not overridable). */
  profileChip?: { name: string; title: string; open: boolean; onClick: () => void };
  /** A resolved profile that the tab cannot override. */
  fixedProfile?: { name: string; title: string };
  completeness: GroupCompleteness;
  /** The resolved profile's name, or null without a profile. */
  profileName: string | null;
  texts: Strings['queue'];
}

const iconButton: CSSProperties = {
  width: 22,
  height: 22,
  padding: 0,
  border: 'none',
  borderRadius: 3,
  background: 'transparent',
  color: palette.fg2,
  cursor: 'pointer',
  fontSize: 12,
};

// The label keeps room for a few words ("Season 12", a show's first word);
// past that it is cut with an ellipsis and its whole text is its title.
const labelStyle: CSSProperties = {
  flex: '1 1 auto',
  minWidth: '8em',
  overflow: 'hidden',
  textOverflow: 'ellipsis',
  whiteSpace: 'nowrap',
};
const toolsStyle: CSSProperties = {
  flex: '0 1 auto',
  minWidth: 0,
  overflow: 'hidden',
  display: 'flex',
  alignItems: 'center',
  gap: 4,
};

// A tool reached by the keyboard is never left cut out of sight: the tools
// box scrolls it into view. Focus from the pointer moves nothing, so the
// button under the pointer stays there between press and release.
function revealKeyboardFocus(target: EventTarget) {
  if (!(target instanceof HTMLElement)) return;
  let keyboard = true;
  try {
    keyboard = target.matches(':focus-visible');
  } catch {
    // A view that cannot tell how the focus came treats it as the keyboard's.
  }
  if (keyboard) target.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
}

function Metric({ letter, value, colour, testId }: { letter: string; value: number; colour?: string; testId: string }) {
  return (
    <span data-testid={testId} title={`${letter} ${value}`} style={{ fontSize: 11, color: value > 0 && colour ? colour : palette.fg3 }}>
      {letter} {value}
    </span>
  );
}

function ActionButton({ testId, glyph, action, ariaLabel }: { testId: string; glyph: string; action: GroupAction; ariaLabel?: string }) {
  return (
    <button
      type="button"
      data-testid={testId}
      title={action.title}
      aria-label={ariaLabel ?? action.title}
      disabled={action.disabled}
      onClick={action.onClick}
      style={{ ...iconButton, opacity: action.disabled ? 0.4 : 1 }}
    >
      {glyph}
    </button>
  );
}

export function QueueGroupHeader(p: QueueGroupHeaderProps) {
  const topLevel = p.depth === 0;
  const missing = missingCount(p.completeness, p.profileName !== null, topLevel);
  const c = p.completeness;
  return (
    <div
      data-testid="queue-group-header"
      data-group-key={p.groupKey}
      data-collapsed={p.collapsed ? '1' : '0'}
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 4,
        padding: '4px 8px',
        paddingLeft: 8 + 24 * p.depth,
        background: topLevel ? palette.bgRaised : palette.bg,
        borderBottom: `1px solid ${palette.borderSubtle}`,
        fontSize: 12,
        boxSizing: 'border-box',
        height: GROUP_HEADER_HEIGHT,
      }}
    >
      <button
        type="button"
        data-testid="queue-group-toggle"
        title={p.collapsed ? p.texts.expandGroup : p.texts.collapseGroup}
        aria-label={p.collapsed ? p.texts.expandGroup : p.texts.collapseGroup}
        aria-expanded={!p.collapsed}
        onClick={p.onToggle}
        style={iconButton}
      >
        {p.collapsed ? '▸' : '▾'}
      </button>
      <span
        data-testid="queue-group-label"
        title={p.label}
        style={{ ...labelStyle, fontWeight: topLevel ? 600 : 400 }}
      >
        {p.label}
      </span>
      {/* The actions, the profile and the counts give way (and are cut) before the label does. */}
      <span
        data-testid="queue-group-tools"
        style={toolsStyle}
        onFocus={(e) => revealKeyboardFocus(e.target)}
      >
        <ActionButton testId="queue-group-match" glyph="⌕" action={p.matchGroup} />
        <ActionButton testId="queue-group-apply" glyph="✓" action={p.applyGroup} />
        {p.refreshGroup ? (
          <ActionButton testId="queue-group-refresh" glyph="↻" action={p.refreshGroup} ariaLabel={p.refreshGroup.ariaLabel} />
        ) : null}
        {p.profileChip ? (
          <button
            type="button"
            data-testid="queue-group-profile"
            title={p.profileChip.title}
            aria-expanded={p.profileChip.open}
            onClick={p.profileChip.onClick}
            style={{ ...iconButton, width: 'auto', padding: '0 6px', border: `1px solid ${palette.border}`, fontSize: 10 }}
          >
            {p.profileChip.name}
          </button>
        ) : p.fixedProfile ? (
          <span data-testid="queue-group-profile-fixed" title={p.fixedProfile.title} style={{ fontSize: 10, color: palette.fg3 }}>
            {p.fixedProfile.name}
          </span>
        ) : null}
        <span style={{ flex: 'none', display: 'inline-flex', gap: 6, marginLeft: 4 }}>
          <Metric testId="queue-group-tagged" letter={p.texts.taggedMetric} value={c.tagged} colour={palette.accent} />
          <Metric testId="queue-group-matched" letter={p.texts.matchedMetric} value={c.matched_unapplied} colour="oklch(0.85 0.18 125)" />
          <Metric testId="queue-group-untagged" letter={p.texts.untaggedMetric} value={c.untagged} />
          {missing > 0 ? (
            <span
              data-testid="queue-group-missing"
              title={missingTooltip(c, p.profileName, topLevel, p.texts)}
              style={{ fontSize: 11, color: palette.warn }}
            >
              {p.texts.missingMetric} {missing}
            </span>
          ) : null}
        </span>
      </span>
    </div>
  );
}
