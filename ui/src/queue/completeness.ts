// Per-group counts of the queue and the sidecar files a tagged item should
// have beside it, checked against the presence map the core reports.

import type { Profile } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem } from '../pageTypes';
import type { QueueGroup } from './grouping';
import { baseName, folderOf, joinPath, renderTemplate, slashes, stripExtension } from './paths';

export type PresenceMap = Record<string, boolean>;

export interface GroupCompleteness {
  total: number;
  tagged: number;
  matched_unapplied: number;
  untagged: number;
  errored: number;
  missing_item_poster: number;
  missing_item_fanart: number;
  missing_uniqueid: number;
  missing_profile_sidecars: number;
  missing_show_assets?: { tvshow_nfo: boolean; show_poster: boolean; show_fanart: boolean };
  /** The expected profile sidecars reported absent, sorted. */
  absent_profile_sidecars: string[];
}

/** A path the map does not hold counts as present. */
export const isAbsent = (presence: PresenceMap, path: string) =>
  Object.prototype.hasOwnProperty.call(presence, path) && presence[path] === false;

const appliedKind = (item: LibraryItem): 'movie' | 'tv_episode' | null => {
  const kind = item.applied_metadata?.media_kind;
  return kind === 'movie' || kind === 'tv_episode' ? kind : null;
};

/** The poster paths and fanart paths beside a movie's first source file. */
export function movieArtworkPaths(item: LibraryItem): { poster: string[]; fanart: string[] } | null {
  const first = item.src_paths[0];
  if (!first) return null;
  const folder = folderOf(first);
  let stem = stripExtension(baseName(first));
  if (item.src_paths.length > 1) stem = stem.replace(/-part\d+$/i, '');
  return {
    poster: [joinPath(folder, `${stem}-poster.jpg`), joinPath(folder, 'poster.jpg')],
    fanart: [joinPath(folder, `${stem}-fanart.jpg`), joinPath(folder, 'fanart.jpg')],
  };
}

/** The show folder of an episode: two levels above its first source file (none when that is "."). */
export function showFolderOf(item: LibraryItem): string | null {
  const first = item.src_paths[0];
  if (!first) return null;
  const folder = folderOf(folderOf(first));
  return folder === '.' ? null : folder;
}

export const showFiles = (folder: string) => [
  joinPath(folder, 'tvshow.nfo'),
  joinPath(folder, 'poster.jpg'),
  joinPath(folder, 'fanart.jpg'),
];

function fallbackPaths(item: LibraryItem, kind: 'movie' | 'tv_episode'): string[] {
  if (kind === 'movie') {
    const art = movieArtworkPaths(item);
    return art ? [...art.poster, ...art.fanart] : [];
  }
  const show = showFolderOf(item);
  return show ? showFiles(show) : [];
}

/**
 * The season artwork name the core writes: Kodi reads the specials' (season 0)
 * art only as "season-specials-…", so kodi-first names it so in place of
 * "season00-…".
 */
function seasonArtwork(profile: Profile, path: string | undefined, season: number | null | undefined) {
  if (!path || profile.id !== 'kodi-first' || season !== 0) return path;
  return path.replace(/(^|\/)season\{season:02\}-(?=[^/]*$)/, '$1season-specials-');
}

/**
 * The sidecar files a profile puts beside an applied item: the profile's video
 * template rendered with the item's metadata locates the library root inside
 * the item's path; each sidecar name is rendered and joined to that root.
 */
export function expectedProfileSidecars(item: LibraryItem, profile: Profile): string[] {
  const kind = appliedKind(item);
  const meta = item.applied_metadata;
  if (!kind || !meta) return [];
  const template = kind === 'movie' ? profile.naming.movie_video : profile.naming.tv_episode_video;
  const video = renderTemplate(template, meta);
  const first = item.src_paths[0];
  if (!video || !first) return fallbackPaths(item, kind);
  const full = slashes(first);
  const name = baseName(full);
  const dot = name.lastIndexOf('.');
  const withoutExt = dot > 0 ? full.slice(0, full.length - (name.length - dot)) : full;
  let root: string;
  if (withoutExt === video) root = '.';
  else if (withoutExt.endsWith(`/${video}`)) root = withoutExt.slice(0, withoutExt.length - video.length - 1) || '/';
  else return fallbackPaths(item, kind);

  const s = profile.sidecars;
  const names: (string | null | undefined)[] =
    kind === 'movie'
      ? [s.movie_nfo, s.movie_artwork.poster, s.movie_artwork.fanart]
      : [
          s.tv_episode_nfo,
          profile.nfo.emit_show_nfo ? s.tv_show_nfo : null,
          profile.nfo.emit_season_nfo ? s.season_nfo : null,
          s.show_artwork.poster,
          s.show_artwork.fanart,
          seasonArtwork(profile, s.season_artwork.poster, meta.season),
          seasonArtwork(profile, s.season_artwork.fanart, meta.season),
        ];
  const paths = new Set<string>();
  for (const n of names) {
    if (!n) continue;
    const rendered = renderTemplate(n, meta);
    if (rendered) paths.add(joinPath(root, rendered));
  }
  return [...paths].sort();
}

/** The paths whose presence a group's counts depend on. */
export function expectedPathsOfGroup(group: QueueGroup, profile: Profile | null): string[] {
  const paths: string[] = [];
  let showFolder: string | null | undefined;
  for (const item of group.items) {
    if (item.status !== 'tagged' || item.error) continue;
    const kind = appliedKind(item);
    if (!kind) continue;
    if (profile) {
      paths.push(...expectedProfileSidecars(item, profile));
    } else if (kind === 'movie') {
      const art = movieArtworkPaths(item);
      if (art) paths.push(...art.poster, ...art.fanart);
    } else if (showFolder === undefined) {
      showFolder = showFolderOf(item);
      if (showFolder) paths.push(...showFiles(showFolder));
    }
  }
  return paths;
}

export function groupCompleteness(
  group: QueueGroup,
  profile: Profile | null,
  presence: PresenceMap,
): GroupCompleteness {
  const c: GroupCompleteness = {
    total: group.items.length,
    tagged: 0,
    matched_unapplied: 0,
    untagged: 0,
    errored: 0,
    missing_item_poster: 0,
    missing_item_fanart: 0,
    missing_uniqueid: 0,
    missing_profile_sidecars: 0,
    absent_profile_sidecars: [],
  };
  const expected = new Set<string>();
  let firstEpisode: LibraryItem | null = null;
  for (const item of group.items) {
    if (item.error || item.status === 'error') {
      c.errored++;
      continue;
    }
    if (item.status === 'tagged') c.tagged++;
    else if (item.status === 'matched' && (item.candidates.length > 0 || item.pinned_match)) c.matched_unapplied++;
    else c.untagged++;
    const meta = item.applied_metadata;
    if (item.status !== 'tagged' || !meta) continue;
    const kind = appliedKind(item);
    const scanned = item.scanned_kind_id;
    if (
      (!scanned || scanned === 'movie' || scanned === 'tv_episode') &&
      kind &&
      meta.tmdb_id === undefined &&
      !(meta.imdb_id ?? '').trim()
    ) {
      c.missing_uniqueid++;
    }
    if (profile) {
      if (kind) for (const p of expectedProfileSidecars(item, profile)) expected.add(p);
    } else if (kind === 'movie') {
      const art = movieArtworkPaths(item);
      if (art && art.poster.every((p) => isAbsent(presence, p))) c.missing_item_poster++;
      if (art && art.fanart.every((p) => isAbsent(presence, p))) c.missing_item_fanart++;
    } else if (kind === 'tv_episode' && !firstEpisode) {
      firstEpisode = item;
    }
  }
  if (profile) {
    c.absent_profile_sidecars = [...expected].filter((p) => isAbsent(presence, p)).sort();
    c.missing_profile_sidecars = c.absent_profile_sidecars.length;
  } else if (firstEpisode) {
    const folder = showFolderOf(firstEpisode);
    if (folder) {
      const [nfo, poster, fanart] = showFiles(folder);
      c.missing_show_assets = {
        tvshow_nfo: isAbsent(presence, nfo),
        show_poster: isAbsent(presence, poster),
        show_fanart: isAbsent(presence, fanart),
      };
    }
  }
  return c;
}

const missingShowFiles = (c: GroupCompleteness) =>
  c.missing_show_assets
    ? [c.missing_show_assets.tvshow_nfo, c.missing_show_assets.show_poster, c.missing_show_assets.show_fanart].filter(
        Boolean,
      ).length
    : 0;

/** The number the header's "Missing" metric shows. */
export function missingCount(c: GroupCompleteness, withProfile: boolean, topLevel: boolean): number {
  if (withProfile) return c.missing_uniqueid + c.missing_profile_sidecars;
  return c.missing_uniqueid + c.missing_item_poster + c.missing_item_fanart + (topLevel ? missingShowFiles(c) : 0);
}

/** The lines of the "Missing" metric's tooltip, joined by line breaks. */
export function missingTooltip(
  c: GroupCompleteness,
  profileName: string | null,
  topLevel: boolean,
  texts: Strings['queue'],
): string {
  const lines: string[] = [];
  if (profileName !== null) {
    if (c.absent_profile_sidecars.length > 0) {
      lines.push(texts.missingSidecarsFor(profileName), ...c.absent_profile_sidecars.slice(0, 6));
      if (c.absent_profile_sidecars.length > 6) lines.push(texts.andMore(c.absent_profile_sidecars.length - 6));
    }
  } else {
    if (c.missing_item_poster > 0) lines.push(texts.missingPosterArtwork(String(c.missing_item_poster)));
    if (c.missing_item_fanart > 0) lines.push(texts.missingFanartArtwork(String(c.missing_item_fanart)));
    if (topLevel && c.missing_show_assets) {
      if (c.missing_show_assets.tvshow_nfo) lines.push(texts.missingTvshowNfo);
      if (c.missing_show_assets.show_poster) lines.push(texts.missingShowPoster);
      if (c.missing_show_assets.show_fanart) lines.push(texts.missingShowFanart);
    }
  }
  if (c.missing_uniqueid > 0) lines.push(texts.missingUniqueIds(String(c.missing_uniqueid)));
  return lines.length > 0 ? lines.join('\n') : texts.missingExpectedSidecars;
}

/** The paths of every group of a tab whose presence the counts need, de-duplicated and sorted. */
export function presencePaths(
  groups: readonly QueueGroup[],
  profileFor: (group: QueueGroup) => Profile | null,
  pathsOfGroup: (group: QueueGroup, profile: Profile | null) => string[] = expectedPathsOfGroup,
): string[] {
  const all = new Set<string>();
  for (const g of groups) for (const p of pathsOfGroup(g, profileFor(g))) all.add(p);
  return [...all].sort();
}
