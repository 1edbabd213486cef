// Which output profile applies to a tab, a group or an item, and the short
// names and summaries the pickers show.

import type { Profile } from '../client';
import type { Strings } from '../i18n';
import type { GroupedQueue, QueueGroup } from './grouping';
import { ancestorsExpanded, own } from './grouping';

/**
 * The first of the group, tab and app default ids that names an available
 * profile, then "plex-first" when available, then the first profile; null
 * when there are no profiles.
 */
export function resolveProfileId(
  profiles: readonly Profile[],
  groupProfileId: string | null | undefined,
  tabProfileId: string | null | undefined,
  appDefaultId: string | null | undefined,
): string | null {
  const available = (id: string | null | undefined): id is string => !!id && profiles.some((p) => p.id === id);
  for (const id of [groupProfileId, tabProfileId, appDefaultId, 'plex-first']) {
    if (available(id)) return id;
  }
  return profiles[0]?.id ?? null;
}

/** The stored group profile of a key: its own entry, else its parent's, and so on up. */
export function groupProfileFor(
  key: string,
  byKey: Map<string, QueueGroup>,
  groupProfile: Record<string, string> | undefined,
): string | null {
  if (!groupProfile) return null;
  const seen = new Set<string>();
  let current: string | undefined = key;
  while (current !== undefined && !seen.has(current)) {
    seen.add(current);
    const exact = own(groupProfile, current);
    if (exact) return exact;
    if (current.startsWith('show:') || current.startsWith('show-season:')) {
      const lower = current.toLowerCase();
      const match = Object.keys(groupProfile).find((k) => k.toLowerCase() === lower && groupProfile[k]);
      if (match) return groupProfile[match];
    }
    current = byKey.get(current)?.parent_key;
  }
  return null;
}

/** The group an item takes its profile from: the deepest drawn group that holds it. */
export function profileGroupForItem(
  grouped: GroupedQueue,
  byKey: Map<string, QueueGroup>,
  collapsed: Set<string>,
  itemId: string,
): QueueGroup | null {
  let best: QueueGroup | null = null;
  let bestDepth = -1;
  for (const group of grouped.groups) {
    if (!group.items.some((i) => i.id === itemId)) continue;
    if (!ancestorsExpanded(group, byKey, collapsed)) continue;
    let depth = 0;
    for (let p = group.parent_key; p !== undefined && depth < 64; p = byKey.get(p)?.parent_key) depth++;
    if (depth > bestDepth) {
      best = group;
      bestDepth = depth;
    }
  }
  return best;
}

const SERVERS: Record<string, string> = {
  'plex-first': 'Plex',
  'jellyfin-first': 'Jellyfin',
  'kodi-first': 'Kodi',
  'emby-first': 'Emby',
};

/** The full name of a profile: the built-ins in the page's words, another profile by its display name. */
export function profileFullName(profile: Profile, names: Strings['queue']['profileNames']): string {
  if (profile.id === 'custom') return names.custom;
  const server = SERVERS[profile.id];
  return server ? names.serverFirst(server) : profile.display_name;
}

/** The short name of a profile: the built-ins by name, else its display name without "-first". */
export function profileShortName(profile: Profile | null | undefined, names: Strings['queue']['profileNames']): string {
  if (!profile) return names.default;
  if (profile.id === 'custom') return names.custom;
  return SERVERS[profile.id] ?? profile.display_name.replace(/-first$/i, '');
}

/** "season.nfo; show poster, fanart" and the like. */
export function profileSummary(profile: Profile, names: Strings['queue']['profileNames']): string {
  const season = profile.nfo.emit_season_nfo ? 'season.nfo' : names.noSeasonNfo;
  const show = profile.artwork.show.length > 0 ? names.showArtwork(profile.artwork.show.map((kind) => names.artworkKinds[kind]).join(', ')) : names.noShowArtwork;
  return `${season}; ${show}`;
}
