// A radio group of output-profile cards, optionally led by a "Default" card
// (choosing it reports no id). The queue uses it for the tab and each group;
// the output settings show it without the Default card.

import type { CSSProperties } from 'react';
import type { Profile } from '../client';
import { palette } from '../client';
import type { Strings } from '../i18n';
import { profileFullName, profileShortName, profileSummary } from './profiles';

export type ProfilePickerSize = 'full' | 'compact' | 'tiny';

export interface ProfilePickerProps {
  id?: string;
  profiles: readonly Profile[];
  /** The chosen profile id; null or unknown selects the Default card. */
  value: string | null;
  onChange: (profileId: string | null) => void;
  names: Strings['queue']['profileNames'];
  /** Shows the Default card, inheriting this profile id when it is known. */
  showDefault?: boolean;
  inheritedProfileId?: string | null;
  defaultLabel?: string;
  defaultTitle?: string;
  defaultInheritTitle?: (profile: string, summary: string) => string;
  size?: ProfilePickerSize;
  ariaLabel?: string;
  /** Every card is disabled (while a choice is being stored). */
  disabled?: boolean;
}

const SIZES: Record<ProfilePickerSize, { w: number; h: number; icon: number; label: boolean }> = {
  full: { w: 76, h: 66, icon: 24, label: true },
  compact: { w: 24, h: 24, icon: 14, label: false },
  tiny: { w: 20, h: 20, icon: 11, label: false },
};

const BUILT_IN_ICONS: Record<string, string> = {
  'plex-first': 'M6 3l8 9-8 9h5l8-9-8-9z',
  'jellyfin-first': 'M12 3c-4 0-9 12-8 15s15 3 16 0S16 3 12 3zm0 6c2 0 5 7 4 8s-7 1-8 0 2-8 4-8z',
  'kodi-first': 'M12 2l5 5-5 5-5-5zM2 12l5-5 5 5-5 5zM12 12l5 5-5 5-5-5zM17 7l5 5-5 5-5-5z',
  'emby-first': 'M12 2l10 10-10 10L2 12zm-2 6v8l6-4z',
  custom: 'M4 6h16v2H4zm0 5h10v2H4zm0 5h13v2H4z',
};
const GENERIC_ICON = 'M5 4h14v16H5zm2 2v12h10V6z';

function ProfileIcon({ id, size }: { id: string | null; size: number }) {
  const path = (id && BUILT_IN_ICONS[id]) || GENERIC_ICON;
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" data-icon={id ?? 'default'}>
      <path d={path} fill="currentColor" fillRule="evenodd" />
    </svg>
  );
}

export function ProfilePicker({
  id,
  profiles,
  value,
  onChange,
  names,
  showDefault = false,
  inheritedProfileId,
  defaultLabel,
  defaultTitle,
  defaultInheritTitle,
  size = 'full',
  ariaLabel,
  disabled = false,
}: ProfilePickerProps) {
  const dims = SIZES[size];
  const chosen = value && profiles.some((p) => p.id === value) ? value : null;
  const inherited = inheritedProfileId ? profiles.find((p) => p.id === inheritedProfileId) ?? null : null;
  const card = (selected: boolean): CSSProperties => ({
    width: dims.w,
    height: dims.h,
    boxSizing: 'border-box',
    display: 'inline-flex',
    flexDirection: 'column',
    alignItems: 'center',
    justifyContent: 'center',
    gap: 4,
    padding: 0,
    borderRadius: 4,
    border: `1px solid ${selected ? palette.accent : palette.border}`,
    background: selected ? palette.bgSel : palette.bgPanel,
    color: selected ? palette.fg : palette.fg2,
    fontSize: 11,
    cursor: 'pointer',
  });
  const label = defaultLabel ?? names.default;
  const inheritedName = inherited ? profileShortName(inherited, names) : null;
  return (
    <div id={id} role="radiogroup" aria-label={ariaLabel} data-testid="profile-picker" style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
      {showDefault ? (
        <button
          type="button"
          role="radio"
          aria-checked={chosen === null}
          aria-label={inheritedName ? `${label} (${inheritedName})` : label}
          title={
            inherited
              ? (defaultInheritTitle ?? names.defaultInheritTitle)(inheritedName!, profileSummary(inherited, names))
              : (defaultTitle ?? names.defaultTitle)
          }
          data-profile-id=""
          disabled={disabled}
          style={card(chosen === null)}
          onClick={() => onChange(null)}
        >
          <ProfileIcon id={null} size={dims.icon} />
          {dims.label ? <span>{names.default}</span> : null}
        </button>
      ) : null}
      {profiles.map((profile) => (
        <button
          key={profile.id}
          type="button"
          role="radio"
          aria-checked={chosen === profile.id}
          aria-label={profileFullName(profile, names)}
          title={`${profileFullName(profile, names)}: ${profileSummary(profile, names)}`}
          data-profile-id={profile.id}
          disabled={disabled}
          style={card(chosen === profile.id)}
          onClick={() => onChange(profile.id)}
        >
          <ProfileIcon id={profile.id} size={dims.icon} />
          {dims.label ? <span>{profileShortName(profile, names)}</span> : null}
        </button>
      ))}
    </div>
  );
}
