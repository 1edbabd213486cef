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

/** Whether two lists hold the same ids in the same places. */
export function sameIds(a: readonly LibraryItem[], b: readonly LibraryItem[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i] && a[i].id !== b[i].id) return false;
  return true;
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

/**
 * `relativeFolder` for many items of one tab folder: the tab folder is read
 * once, and paths without backslashes or trailing slashes skip the rewrites.
 */
function relativeFolderIn(tabFolder: string | null): (item: LibraryItem) => string {
  if (!tabFolder) return (item) => relativeFolder(item, null);
  const base = slashes(tabFolder).replace(/\/+$/, '');
  return (item) => {
    const first = item.src_paths[0];
    if (first === undefined || first === '' || first.includes('\\')) return relativeFolder(item, tabFolder);
    const cut = first.lastIndexOf('/');
    if (cut <= 0 || first.charCodeAt(cut - 1) === 47) return relativeFolder(item, tabFolder);
    const mine = first.slice(0, cut);
    if (mine === base) return '.';
    if (mine.length > base.length && mine.charCodeAt(base.length) === 47 && mine.startsWith(base)) {
      return mine.slice(base.length + 1);
    }
    return mine;
  };
}

/** The folder groups an item of a relative folder joins, outermost first. */
interface FolderStep {
  path: string;
  label: string;
  parent?: string;
}

function folderSteps(rel: string, texts: GroupingTexts): FolderStep[] {
  if (rel === '.' || rel === FILE_LOST) return [{ path: rel, label: rel === '.' ? texts.root : texts.fileLost }];
  const parts = segmentsOf(rel);
  // A folder of only slashes: the file system root.
  if (parts.length === 0) return [{ path: '/', label: '/' }];
  const steps: FolderStep[] = [];
  for (let depth = 1; depth <= parts.length; depth++) {
    const step: FolderStep = { path: parts.slice(0, depth).join('/'), label: parts[depth - 1] };
    if (depth > 1) step.parent = parts.slice(0, depth - 1).join('/');
    steps.push(step);
  }
  return steps;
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
  // The groups of each relative folder, worked out once per folder.
  const chains = new Map<string, QueueGroup[]>();
  const relative = relativeFolderIn(tabFolder);
  for (const item of items) {
    const rel = relative(item);
    let chain = chains.get(rel);
    if (!chain) {
      chain = folderSteps(rel, texts).map((step) => groupFor(step.path, step.label, step.parent));
      chains.set(rel, chain);
    }
    for (const group of chain) group.items.push(item);
    chain[chain.length - 1].direct_items!.push(item);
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

const sameItems = (a: readonly LibraryItem[] | undefined, b: readonly LibraryItem[] | undefined): boolean => {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
};

const sameGroup = (a: QueueGroup, b: QueueGroup): boolean =>
  a.key === b.key &&
  a.label === b.label &&
  a.parent_key === b.parent_key &&
  sameItems(a.items, b.items) &&
  sameItems(a.direct_items, b.direct_items);

/**
 * Groups the items by a strategy. Given the previous grouping, every group
 * equal to one of it (same key, label, parent and items) is that group's own
 * object, so what is worked out per group can be kept for the groups a
 * change did not touch.
 */
export function groupQueue(
  items: LibraryItem[],
  strategy: GroupingStrategy,
  tabFolder: string | null,
  texts: GroupingTexts,
  previous?: GroupedQueue | null,
): GroupedQueue {
  let groups: QueueGroup[];
  if (strategy === 'folder') groups = groupByFolder(items, tabFolder, texts);
  else if (strategy === 'show-then-season') groups = groupByShow(items, texts);
  else groups = [{ key: FLAT_KEY, label: texts.allItems, items }];
  if (previous && previous.strategy === strategy) {
    const before = new Map(previous.groups.map((g) => [g.key, g]));
    groups = groups.map((g) => {
      const old = before.get(g.key);
      return old && sameGroup(old, g) ? old : g;
    });
  }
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

/**
 * The tab's items in the order the list draws them, with every group open:
 * an item of a collapsed group stands in its group's place.
 */
export function drawnOrder(grouped: GroupedQueue): LibraryItem[] {
  if (grouped.strategy === 'flat') return grouped.items;
  const out: LibraryItem[] = [];
  for (const group of grouped.groups) for (const item of group.direct_items ?? group.items) out.push(item);
  return out;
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

/** The keys of the groups holding the item that are drawn collapsed now (stored or by default). */
export function collapsedHolding(grouped: GroupedQueue, collapsed: ReadonlySet<string>, itemId: string): string[] {
  return grouped.groups.filter((g) => collapsed.has(g.key) && g.items.some((i) => i.id === itemId)).map((g) => g.key);
}

export { own };
