// Which items a tab shows, the grouping strategies of a tab, and the grouped
// queue: flat, by folder, or by show then season.

import type { GroupingStrategy, MediaKindInfo } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem, StatusFilter } from '../pageTypes';
import { folderOf, naturalCompare, slashes, stripExtension } from './paths';

/** The view state of one kind's tab, stored by the core as it is sent. */
export interface TabUiState {
  groupingStrategy?: GroupingStrategy;
  groupCollapse?: Record<string, boolean>;
  groupProfile?: Record<string, string>;
  profileId?: string;
  appliedTvGroupingMigrated?: boolean;
}

export interface QueueGroup {
  key: string;
  label: string;
  parent_key?: string;
  /** Every item of the group, also those of its sub-groups. */
  items: LibraryItem[];
  /** The items drawn under this group's own header (all items when absent). */
  direct_items?: LibraryItem[];
}

export interface GroupedQueue {
  strategy: GroupingStrategy;
  groups: QueueGroup[];
  items: LibraryItem[];
}

export const FLAT_KEY = '__flat__';
export const FILE_LOST = '__file_lost__';
export const UNKNOWN_SHOW = '__unknown_show__';

const own = <V>(map: Record<string, V> | undefined, key: string): V | undefined =>
  map && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;

// --- Tab filter -------------------------------------------------------------

/** The kind id a detected query points at, or null for none or an untyped query. */
function queryKindId(item: LibraryItem): string | null {
  const q = item.detected_query;
  if (!q) return null;
  switch (q.kind) {
    case 'movie':
      return 'movie';
    case 'tv':
      return 'tv_episode';
    case 'custom':
      return q.kind_id;
    case 'untyped':
      return null;
    default:
      return String((q as { kind: unknown }).kind);
  }
}

/** Whether an item belongs to the tab of a kind. */
export function itemInTab(item: LibraryItem, kindId: string, mediaKinds: readonly MediaKindInfo[]): boolean {
  if (item.scanned_kind_id) return item.scanned_kind_id === kindId;
  const target = queryKindId(item);
  if (target === null || !mediaKinds.some((k) => k.id === target)) return true;
  return target === kindId;
}

export function tabItems(
  library: readonly LibraryItem[],
  kindId: string | null,
  mediaKinds: readonly MediaKindInfo[],
): LibraryItem[] {
  if (!kindId) return [...library];
  return library.filter((item) => itemInTab(item, kindId, mediaKinds));
}

// --- Strategies ---------------------------------------------------------------

export function itemsLookLikeTv(items: readonly LibraryItem[]): boolean {
  return items.some(
    (item) =>
      (!!item.applied_metadata?.show_title?.trim() && typeof item.applied_metadata.season === 'number') ||
      item.detected_query?.kind === 'tv',
  );
}

const isBuiltInKind = (kindId: string) => kindId === 'movie' || kindId === 'tv_episode';

export function defaultStrategy(
  kindId: string,
  kind: MediaKindInfo | null,
  items: readonly LibraryItem[],
): GroupingStrategy {
  if (!isBuiltInKind(kindId) && itemsLookLikeTv(items)) return 'show-then-season';
  if (kind?.default_grouping_strategy) return kind.default_grouping_strategy;
  return kindId === 'tv_episode' ? 'show-then-season' : 'folder';
}

export function activeStrategy(
  kindId: string | null,
  kind: MediaKindInfo | null,
  state: TabUiState | undefined,
  items: readonly LibraryItem[],
): GroupingStrategy {
  if (!kindId) return 'flat';
  return state?.groupingStrategy ?? defaultStrategy(kindId, kind, items);
}

/** The strategies the view buttons offer, the active one always among them. */
export function offeredStrategies(
  kindId: string | null,
  kindDefault: GroupingStrategy | undefined,
  active: GroupingStrategy,
  items: readonly LibraryItem[],
): GroupingStrategy[] {
  const tvLike =
    kindId === 'tv_episode' ||
    kindDefault === 'show-then-season' ||
    active === 'show-then-season' ||
    itemsLookLikeTv(items);
  const list: GroupingStrategy[] = tvLike ? ['show-then-season', 'folder', 'flat'] : ['folder', 'flat'];
  if (!list.includes(active)) list.push(active);
  return list;
}

/** The state a plugin kind's tab switches to once, when its items look like TV; null when none is due. */
export function tvGroupingMigration(
  kindId: string | null,
  state: TabUiState | undefined,
  items: readonly LibraryItem[],
): TabUiState | null {
  if (!kindId || isBuiltInKind(kindId) || !itemsLookLikeTv(items)) return null;
  if (state?.appliedTvGroupingMigrated) return null;
  if (!state?.groupingStrategy || state.groupingStrategy === 'show-then-season') return null;
  return { ...state, groupingStrategy: 'show-then-season', groupCollapse: {}, appliedTvGroupingMigrated: true };
}

// --- Grouping -----------------------------------------------------------------

type GroupingTexts = Strings['queue']['grouping'];

/** An item's folder relative to the tab folder ("." for the tab folder itself). */
export function relativeFolder(item: LibraryItem, tabFolder: string | null): string {
  const first = item.src_paths[0];
  if (first === undefined || first === '') return FILE_LOST;
  const folder = folderOf(first);
  if (!tabFolder) return folder;
  const trim = (p: string) => p.replace(/\/+$/, '');
  const base = trim(slashes(tabFolder));
  const mine = trim(folder);
  if (mine === base) return '.';
  if (mine.startsWith(`${base}/`)) return mine.slice(base.length + 1);
  return folder;
}

const segmentsOf = (path: string) => path.split('/').filter((s) => s !== '');

/** Folder paths in order: "." first, the rest segment by segment, naturally. */
function compareFolderPaths(a: string, b: string): number {
  if (a === b) return 0;
  if (a === '.') return -1;
  if (b === '.') return 1;
  const sa = segmentsOf(a);
  const sb = segmentsOf(b);
  for (let i = 0; i < Math.min(sa.length, sb.length); i++) {
    const c = naturalCompare(sa[i], sb[i]);
    if (c !== 0) return c;
  }
  return sa.length - sb.length || (a < b ? -1 : 1);
}

function groupByFolder(items: LibraryItem[], tabFolder: string | null, texts: GroupingTexts): QueueGroup[] {
  const groups = new Map<string, QueueGroup>();
  const groupFor = (path: string, label: string, parent?: string): QueueGroup => {
    let group = groups.get(path);
    if (!group) {
      group = { key: `folder:${path}`, label, items: [], direct_items: [] };
      if (parent !== undefined) group.parent_key = `folder:${parent}`;
      groups.set(path, group);
    }
    return group;
  };
  for (const item of items) {
    const rel = relativeFolder(item, tabFolder);
    if (rel === '.' || rel === FILE_LOST) {
      const group = groupFor(rel, rel === '.' ? texts.root : texts.fileLost);
      group.items.push(item);
      group.direct_items!.push(item);
      continue;
    }
    const parts = segmentsOf(rel);
    if (parts.length === 0) {
      // A folder of only slashes: the file system root.
      const group = groupFor('/', '/');
      group.items.push(item);
      group.direct_items!.push(item);
      continue;
    }
    for (let depth = 1; depth <= parts.length; depth++) {
      const path = parts.slice(0, depth).join('/');
      const parent = depth > 1 ? parts.slice(0, depth - 1).join('/') : undefined;
      const group = groupFor(path, parts[depth - 1], parent);
      group.items.push(item);
      if (depth === parts.length) group.direct_items!.push(item);
    }
  }
  return [...groups.entries()].sort(([a], [b]) => compareFolderPaths(a, b)).map(([, g]) => g);
}

const SXXEXX = /^(.+?)[ ._-]+s\d{1,2}e\d{1,3}/i;
const NXNN = /^(.+?)[ ._-]+\d{1,2}x\d{1,3}/i;

/** The show named by a file name such as "Show.Name.S01E02.mkv" or "show name 1x03.mkv". */
export function showFromFileName(fileName: string): string | null {
  const stem = stripExtension(fileName);
  const match = SXXEXX.exec(stem) ?? NXNN.exec(stem);
  if (!match) return null;
  const show = match[1].replace(/[._-]+/g, ' ').replace(/\s+/g, ' ').trim();
  return show || null;
}

function showTitleOf(item: LibraryItem): string | null {
  const applied = item.applied_metadata?.show_title?.trim();
  if (applied) return applied;
  const q = item.detected_query;
  const detected = q?.kind === 'tv' ? q.show?.trim() : '';
  if (detected) return detected;
  return showFromFileName(item.filename || (item.src_paths[0] ? item.src_paths[0] : ''));
}

function seasonOf(item: LibraryItem): number | null {
  const applied = item.applied_metadata?.season;
  if (typeof applied === 'number') return applied;
  const q = item.detected_query;
  return q?.kind === 'tv' && typeof q.season === 'number' ? q.season : null;
}

function seasonKey(season: number | null, texts: GroupingTexts): { key: string; label: string } {
  if (season === null) return { key: 'unknown', label: texts.unknownSeason };
  if (season === 0) return { key: 'specials', label: texts.specials };
  const nn = String(season).padStart(2, '0');
  return { key: `season:${nn}`, label: texts.seasonLabel(nn) };
}

function compareSeasonKeys(a: string, b: string): number {
  const rank = (k: string) => (k === 'specials' ? 0 : k === 'unknown' ? 2 : 1);
  return rank(a) - rank(b) || naturalCompare(a, b);
}

function groupByShow(items: LibraryItem[], texts: GroupingTexts): QueueGroup[] {
  interface Show {
    key: string;
    label: string;
    seasons: Map<string, { label: string; items: LibraryItem[] }>;
  }
  const shows = new Map<string, Show>();
  for (const item of items) {
    const title = showTitleOf(item);
    const key = title ? title.toLowerCase().replace(/\s+/g, ' ').trim() : UNKNOWN_SHOW;
    let show = shows.get(key);
    if (!show) {
      show = { key, label: title ?? texts.unknownShow, seasons: new Map() };
      shows.set(key, show);
    }
    const season = seasonKey(seasonOf(item), texts);
    let bucket = show.seasons.get(season.key);
    if (!bucket) {
      bucket = { label: season.label, items: [] };
      show.seasons.set(season.key, bucket);
    }
    bucket.items.push(item);
  }
  const groups: QueueGroup[] = [];
  for (const show of [...shows.values()].sort((a, b) => naturalCompare(a.label, b.label))) {
    const showKey = `show:${show.key}`;
    const allItems = [...show.seasons.values()].flatMap((s) => s.items);
    if (show.key === UNKNOWN_SHOW && show.seasons.size === 1 && show.seasons.has('unknown')) {
      groups.push({ key: showKey, label: show.label, items: allItems, direct_items: allItems });
      continue;
    }
    groups.push({ key: showKey, label: show.label, items: allItems, direct_items: [] });
    for (const key of [...show.seasons.keys()].sort(compareSeasonKeys)) {
      const season = show.seasons.get(key)!;
      groups.push({
        key: `show-season:${show.key}/${key}`,
        label: season.label,
        parent_key: showKey,
        items: season.items,
      });
    }
  }
  return groups;
}

export function groupQueue(
  items: LibraryItem[],
  strategy: GroupingStrategy,
  tabFolder: string | null,
  texts: GroupingTexts,
): GroupedQueue {
  let groups: QueueGroup[];
  if (strategy === 'folder') groups = groupByFolder(items, tabFolder, texts);
  else if (strategy === 'show-then-season') groups = groupByShow(items, texts);
  else groups = [{ key: FLAT_KEY, label: texts.allItems, items }];
  return { strategy, groups, items };
}

// --- Collapse and visibility -----------------------------------------------------

/** Whether each group is collapsed: its stored entry, else folder groups with sub-groups. */
export function collapsedGroups(grouped: GroupedQueue, groupCollapse: Record<string, boolean> | undefined): Set<string> {
  const parents = new Set(grouped.groups.map((g) => g.parent_key).filter((k): k is string => !!k));
  const collapsed = new Set<string>();
  for (const g of grouped.groups) {
    const entry = own(groupCollapse, g.key);
    const value = entry !== undefined ? entry === true : grouped.strategy === 'folder' && parents.has(g.key);
    if (value) collapsed.add(g.key);
  }
  return collapsed;
}

export const passesFilter = (item: LibraryItem, filter: StatusFilter) => filter === 'all' || item.status === filter;

/** Whether a group's ancestors are all expanded. */
export function ancestorsExpanded(group: QueueGroup, byKey: Map<string, QueueGroup>, collapsed: Set<string>): boolean {
  let parent = group.parent_key;
  const seen = new Set<string>();
  while (parent !== undefined && !seen.has(parent)) {
    if (collapsed.has(parent)) return false;
    seen.add(parent);
    parent = byKey.get(parent)?.parent_key;
  }
  return true;
}

export function depthOf(group: QueueGroup, byKey: Map<string, QueueGroup>): number {
  let depth = 0;
  let parent = group.parent_key;
  while (parent !== undefined && depth < 64) {
    depth++;
    parent = byKey.get(parent)?.parent_key;
  }
  return depth;
}

/** Keys of the groups holding an item whose stored entry collapses them. */
export function storedCollapsedHolding(
  grouped: GroupedQueue,
  groupCollapse: Record<string, boolean> | undefined,
  itemId: string,
): string[] {
  return grouped.groups
    .filter((g) => own(groupCollapse, g.key) === true && g.items.some((i) => i.id === itemId))
    .map((g) => g.key);
}

export { own };
