// The rules behind undo in the page, as pure functions: which record moved an
// item's video, whether undoing a set of records would strip metadata a newer
// apply relies on, the recovery state of a set, how the library is repaired
// after an undo, the history's groups and the progress formatters.

import type { UndoRecord, UndoRecoveryStatus, UndoReport } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem } from '../pageTypes';

const nfc = (path: string) => path.normalize('NFC');

// What the rules read from a journal listing, worked out once per listing.
// A listing is a value: the page replaces the array on every read of the
// journal and never changes one in place, so whatever is derived from an
// array holds for as long as the array lives.
interface JournalIndex {
  /** True when the ids descend (non-strictly) in list order, as the core sends them. */
  sorted: boolean;
  /** Each batch's records, in list order. */
  batches: Map<string, UndoRecord[]>;
  /**
   * For every folder (lower-cased) that strictly contains the folder of some
   * record's moved video: those records, each once, in list order.
   */
  under: Map<string, UndoRecord[]> | null;
  /** NFC path after the apply → list position of the first record that moved a video there. */
  movedTo: Map<string, number> | null;
  setBlocks: Map<string | UndoRecord, UndoBlock | null>;
  singleBlocks: Map<UndoRecord, UndoBlock | null>;
}

const indexes = new WeakMap<readonly UndoRecord[], JournalIndex>();

function indexOf(all: readonly UndoRecord[]): JournalIndex {
  let index = indexes.get(all);
  if (index) return index;
  let sorted = true;
  const batches = new Map<string, UndoRecord[]>();
  all.forEach((r, i) => {
    if (i > 0 && all[i - 1].id < r.id) sorted = false;
    if (!r.batch_id) return;
    const batch = batches.get(r.batch_id);
    if (batch) batch.push(r);
    else batches.set(r.batch_id, [r]);
  });
  index = { sorted, batches, under: null, movedTo: null, setBlocks: new Map(), singleBlocks: new Map() };
  indexes.set(all, index);
  return index;
}

const isSeparator = (c: string) => c === '/' || c === '\\';

// Every folder F that the lower-cased video folder v lies strictly inside
// (compared without regard to case): v is longer than F, starts with F, and either F ends
// with a separator or v has one right after F. Those are exactly the prefixes
// of v that end just before one of its separators, and the prefixes that end
// with a separator and are shorter than v.
function foldersAround(v: string, visit: (folder: string) => void): void {
  for (let i = 0; i < v.length; i++) {
    if (!isSeparator(v[i])) continue;
    visit(v.slice(0, i));
    if (i + 1 < v.length) visit(v.slice(0, i + 1));
  }
}

function underIndex(all: readonly UndoRecord[], index: JournalIndex): Map<string, UndoRecord[]> {
  if (index.under) return index.under;
  const under = new Map<string, UndoRecord[]>();
  for (const record of all) {
    const add = (folder: string) => {
      const list = under.get(folder);
      if (!list) under.set(folder, [record]);
      else if (list[list.length - 1] !== record) list.push(record);
    };
    for (const [, after] of record.video_renames) {
      const videoFolder = folderOf(after);
      if (videoFolder !== null) foldersAround(videoFolder.toLowerCase(), add);
    }
  }
  index.under = under;
  return under;
}

/**
 * The journal's records after a reading of what changed since the records
 * held (`tags` naming each held record's text, as the reading that brought
 * it gave them): the reading's newer records and the held ones whose tag
 * still stands, in the journal's order. Null when the journal holds a record
 * that is neither, which only a reading of every record can bring.
 */
export function mergeHistory(
  held: readonly UndoRecord[],
  tags: ReadonlyMap<string, string>,
  changes: { records: readonly UndoRecord[]; order: ReadonlyArray<readonly [string, string]> },
): UndoRecord[] | null {
  const fresh = new Map(changes.records.map((r) => [r.id, r] as const));
  const known = new Map(held.map((r) => [r.id, r] as const));
  const out: UndoRecord[] = [];
  for (const [id, tag] of changes.order) {
    const record = fresh.get(id) ?? (tags.get(id) === tag ? known.get(id) : undefined);
    if (!record) return null;
    out.push(record);
  }
  return out;
}

/** The first record (in list order) that moved a video to one of the item's paths. */
export function findRecordForItem(
  records: readonly UndoRecord[],
  item: { src_paths: readonly string[] } | null | undefined,
): UndoRecord | null {
  if (!item || item.src_paths.length === 0) return null;
  const index = indexOf(records);
  if (!index.movedTo) {
    const movedTo = new Map<string, number>();
    records.forEach((r, i) => {
      for (const [, after] of r.video_renames) {
        const key = nfc(after);
        if (!movedTo.has(key)) movedTo.set(key, i);
      }
    });
    index.movedTo = movedTo;
  }
  let first = -1;
  for (const path of item.src_paths) {
    const at = index.movedTo.get(nfc(path));
    if (at !== undefined && (first < 0 || at < first)) first = at;
  }
  return first < 0 ? null : records[first];
}

/** A newer record whose video lies under a sidecar folder of the set, with that sidecar's file name. */
export interface UndoBlock {
  record: UndoRecord;
  sidecarName: string;
}

const lastSeparator = (path: string) => Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));

/** The text before the last separator, or null for a path without one. */
function folderOf(path: string): string | null {
  const at = lastSeparator(path);
  return at < 0 ? null : path.slice(0, at);
}

// The first sidecar of the set (in order) under whose folder a newer record
// that is not excluded moved a video, with the first such record in list
// order. A newer record's video folder lies strictly inside the sidecar's
// folder when compared without regard to case; the index lists, per folder,
// the records with a video inside it.
function blockOf(
  set: readonly UndoRecord[],
  excluded: ReadonlySet<string>,
  all: readonly UndoRecord[],
  index: JournalIndex,
): UndoBlock | null {
  if (set.length === 0) return null;
  const newest = set.reduce((max, r) => (r.id > max ? r.id : max), set[0].id);
  if (all.length === 0 || (index.sorted && !(all[0].id > newest))) return null;
  const under = underIndex(all, index);
  const seen = new Set<string>();
  for (const record of set) {
    for (const sidecar of record.sidecars) {
      const folder = folderOf(sidecar);
      if (folder === null) continue;
      const key = folder.toLowerCase();
      // A folder already looked up for this set found nothing then either.
      if (seen.has(key)) continue;
      seen.add(key);
      for (const other of under.get(key) ?? []) {
        if (other.id > newest) {
          if (!excluded.has(other.id)) return { record: other, sidecarName: sidecar.slice(lastSeparator(sidecar) + 1) };
        } else if (index.sorted) {
          // Ids descend in list order: no later record is newer.
          break;
        }
      }
    }
  }
  return null;
}

const batchOf = (record: UndoRecord, index: JournalIndex): readonly UndoRecord[] =>
  record.batch_id ? (index.batches.get(record.batch_id) ?? []) : [record];

/** Undoing the record together with its whole batch (toolbar, history). */
export function recordSetBlock(record: UndoRecord, all: readonly UndoRecord[]): UndoBlock | null {
  const index = indexOf(all);
  const key = record.batch_id ? record.batch_id : record;
  const known = index.setBlocks.get(key);
  if (known !== undefined) return known;
  const set = batchOf(record, index);
  const block = blockOf(set, new Set(set.map((r) => r.id)), all, index);
  index.setBlocks.set(key, block);
  return block;
}

/** Undoing the record alone (the detail pane, the manual edit). */
export function singleRecordBlock(record: UndoRecord, all: readonly UndoRecord[]): UndoBlock | null {
  const index = indexOf(all);
  const known = index.singleBlocks.get(record);
  if (known !== undefined) return known;
  const batch = batchOf(record, index);
  const excluded = new Set([record.id]);
  if (record.batch_id && batch.every((r) => r.sidecar_ref_schema_version === 1)) {
    for (const r of batch) excluded.add(r.id);
  }
  const block = blockOf([record], excluded, all, index);
  index.singleBlocks.set(record, block);
  return block;
}

export function blockReason(block: UndoBlock | null, app: Strings['app']): string | null {
  return block ? app.newerApplyDependencyReason(block.record.candidate_title, block.sidecarName) : null;
}

export interface RecoveryOfSet {
  state: 'ready' | 'partial' | 'blocked';
  label: string;
  reason: string | null;
}

/** The recovery state of a set of records; records without a status are passed over. */
export function recoveryOfSet(
  records: readonly UndoRecord[],
  statuses: ReadonlyMap<string, UndoRecoveryStatus>,
  t: Strings['undoHistory'],
): RecoveryOfSet {
  const known = records.map((r) => statuses.get(r.id)).filter((s): s is UndoRecoveryStatus => !!s);
  const blocked = known.find((s) => s.state === 'blocked');
  if (blocked) {
    const reason = t.recoveryUnavailableReason(blocked.missing_known_locations, blocked.occupied_original_paths);
    return { state: 'blocked', label: t.recoveryUnavailable, reason: reason === '' ? null : reason };
  }
  const partial = known.find((s) => s.state === 'partial');
  if (partial) {
    return { state: 'partial', label: t.recoveryPartial, reason: t.recoveryPartialReason(partial.already_restored_paths) };
  }
  return { state: 'ready', label: t.recoveryReady, reason: null };
}

/**
 * The library after an undo: items whose videos the record had moved take the
 * restored paths back and lose their match until the next scan replaces them.
 */
export function moveBack(items: readonly LibraryItem[], record: UndoRecord, report: UndoReport): LibraryItem[] {
  const restored = new Set(report.restored_videos.map(nfc));
  const mapped = new Map<string, string>();
  for (const [before, after] of record.video_renames) {
    const moved = nfc(after);
    if (!mapped.has(moved)) mapped.set(moved, restored.has(nfc(before)) ? before : after);
  }
  return items.map((item) => {
    if (!item.src_paths.some((p) => mapped.has(nfc(p)))) return item;
    const paths = item.src_paths.map((p) => mapped.get(nfc(p)) ?? p);
    if (paths.every((p, i) => p === item.src_paths[i])) return item;
    const first = paths[0] ?? '';
    const next: LibraryItem = {
      ...item,
      src_paths: paths,
      status: item.candidates.length > 0 ? 'matched' : 'untagged',
      picked_id: null,
      filename: first.split(/[/\\]/).pop() ?? first,
    };
    delete next.error;
    return next;
  });
}

/** The toast after a single undo. */
export function undoReportToast(record: UndoRecord, report: UndoReport, app: Strings['app']): string {
  if (report.fully_undone) {
    const kept = report.kept_non_empty_dirs.length;
    return kept > 0 ? app.undoneKeptFolders(record.candidate_title, kept) : app.undone(record.candidate_title);
  }
  const parts: string[] = [];
  if (report.restore_failures.length > 0) parts.push(app.undoRestoreFailed(report.restore_failures.length));
  if (report.sidecar_failures.length > 0) parts.push(app.undoSidecarFailed(report.sidecar_failures.length));
  return app.undoPartial(parts);
}

/** Records plus the unreadable and corrupt journal files. */
export function clearCount(
  records: readonly UndoRecord[],
  health: { unreadable_entries: number; unreadable_records: number; corrupt_records: number } | null,
): number {
  return records.length + (health ? health.unreadable_entries + health.unreadable_records + health.corrupt_records : 0);
}

// The history's groups.

export type KindCategory = 'movie' | 'tv' | 'jav' | 'h_anime' | 'other';
export const KIND_TABS = ['all', 'movie', 'tv', 'jav', 'h_anime', 'other'] as const;
export type KindTab = (typeof KIND_TABS)[number];

export interface UndoGroup {
  key: string;
  batchId: string | null;
  /** Newest first. */
  records: UndoRecord[];
}

export function kindCategory(kindId: string | null | undefined): KindCategory {
  const k = (kindId ?? '').trim().toLowerCase();
  if (k === 'movie') return 'movie';
  if (k === 'tv_episode' || k === 'tv' || k === 'series' || k === 'episode') return 'tv';
  if (k === 'jav') return 'jav';
  if (k === 'h_anime') return 'h_anime';
  return 'other';
}

export function groupCategory(group: UndoGroup): KindCategory {
  const first = kindCategory(group.records[0]?.scanned_kind_id);
  for (let i = 1; i < group.records.length; i++) {
    if (kindCategory(group.records[i].scanned_kind_id) !== first) return 'other';
  }
  return first;
}

// A listing's groups and their counts per tab, worked out once per listing
// (a listing is a value, see JournalIndex) and shared by every opening of
// the history; nothing changes the arrays once they are made.
const groupsOf = new WeakMap<readonly UndoRecord[], UndoGroup[]>();
const countsOf = new WeakMap<readonly UndoGroup[], Readonly<Record<KindTab, number>>>();

export function groupRecords(records: readonly UndoRecord[]): UndoGroup[] {
  const known = groupsOf.get(records);
  if (known) return known;
  const groups = groupsIn(records);
  groupsOf.set(records, groups);
  return groups;
}

/** How many groups each tab of the history shows. */
export function kindCounts(groups: readonly UndoGroup[]): Readonly<Record<KindTab, number>> {
  let counts = countsOf.get(groups);
  if (!counts) {
    const c: Record<KindTab, number> = { all: groups.length, movie: 0, tv: 0, jav: 0, h_anime: 0, other: 0 };
    for (const g of groups) c[groupCategory(g)] += 1;
    counts = c;
    countsOf.set(groups, counts);
  }
  return counts;
}

/**
 * What the history works out from a listing before it can draw it, in steps
 * small enough to run while the page is idle: its groups, their counts per
 * tab and the folders the block checks look up. Opening the history after
 * they ran draws only the cards in view.
 */
export function historyPreparationSteps(records: readonly UndoRecord[]): Array<() => void> {
  return [
    () => void groupRecords(records),
    () => void kindCounts(groupRecords(records)),
    () => void underIndex(records, indexOf(records)),
  ];
}

function groupsIn(records: readonly UndoRecord[]): UndoGroup[] {
  const groups: UndoGroup[] = [];
  const batches = new Map<string, UndoGroup>();
  for (const r of records) {
    if (r.batch_id) {
      const known = batches.get(r.batch_id);
      if (known) {
        known.records.push(r);
        continue;
      }
      const group: UndoGroup = { key: `batch:${r.batch_id}`, batchId: r.batch_id, records: [r] };
      batches.set(r.batch_id, group);
      groups.push(group);
    } else {
      groups.push({ key: `single:${r.id}`, batchId: null, records: [r] });
    }
  }
  return groups;
}

// The lower-cased text a group is searched in, kept with the group.
const searchTexts = new WeakMap<UndoGroup, string[]>();

function searchTextsOf(group: UndoGroup): string[] {
  let texts = searchTexts.get(group);
  if (!texts) {
    texts = group.records.map((r) =>
      [
        r.id,
        r.batch_id ?? '',
        r.candidate_title,
        r.base_name,
        r.provider_name,
        r.scanned_kind_id ?? '',
        ...r.video_renames.flat(),
        ...r.sidecars,
      ]
        .join('\n')
        .toLowerCase(),
    );
    searchTexts.set(group, texts);
  }
  return texts;
}

export function groupMatches(group: UndoGroup, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === '') return true;
  return searchTextsOf(group).some((text) => text.includes(needle));
}

/** True when the journal holds at least 80 % of its cap. */
export function nearRetentionCap(stats: { journal_entry_count: number; max_records: number }): boolean {
  return stats.max_records > 0 && stats.journal_entry_count / stats.max_records >= 0.8;
}

// Progress formatters.

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

/** The words a duration is written with, from the page's language table. */
export type DurationWords = Pick<Strings['undoProgress'], 'durationSeconds' | 'durationMinutes' | 'durationHours'>;

export function formatDuration(seconds: number, words: DurationWords): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '—';
  if (seconds < 60) return words.durationSeconds(Math.ceil(seconds));
  const whole = Math.floor(seconds);
  if (seconds < 3600) return words.durationMinutes(Math.floor(whole / 60), String(whole % 60).padStart(2, '0'));
  return words.durationHours(Math.floor(whole / 3600), String(Math.floor((whole % 3600) / 60)).padStart(2, '0'));
}

export interface UndoProgress {
  copied: number;
  total: number;
  /** Milliseconds (Date.now) of the first event of this undo. */
  startedAt: number;
  startCopied: number;
}

export interface ProgressFigures {
  fraction: number;
  /** "1.0 MB / 2.0 MB (50.0%)" */
  amounts: string;
  /** Bytes per second, never below 0. */
  speed: number;
  remainingSeconds: number;
}

export function progressFigures(p: UndoProgress, now: number): ProgressFigures {
  const fraction = p.total > 0 ? p.copied / p.total : 0;
  const seconds = Math.max((now - p.startedAt) / 1000, 0.001);
  const speed = Math.max((p.copied - p.startCopied) / seconds, 0);
  const remainingSeconds = speed === 0 ? Infinity : (p.total - p.copied) / speed;
  return {
    fraction,
    amounts: `${formatBytes(p.copied)} / ${formatBytes(p.total)} (${(fraction * 100).toFixed(1)}%)`,
    speed,
    remainingSeconds,
  };
}

// The toolbar's undo buttons.

export interface UndoButtonState {
  disabled: boolean;
  title: string;
}

interface BusyFlags {
  undoBusy: boolean;
  applyBusy: boolean;
  applyInFlight: boolean;
  batchBusy: boolean;
  batchInFlight: boolean;
  replaceRunning: boolean;
  replaceInFlight: boolean;
  tvRefreshBusy: boolean;
}

/** Undo last apply: the first reason that refuses it, else the record's title. */
export function undoLastButton(
  flags: BusyFlags,
  pending: boolean,
  matchAllBusy: boolean,
  newest: UndoRecord | null,
  all: readonly UndoRecord[],
  app: Strings['app'],
): UndoButtonState {
  const off = (title: string) => ({ disabled: true, title });
  if (flags.undoBusy) return off(app.undoInProgress);
  if (flags.applyBusy || flags.applyInFlight || flags.batchBusy || flags.batchInFlight) return off(app.applyInProgress);
  if (flags.replaceRunning || flags.replaceInFlight) return off(app.replaceInProgress);
  if (flags.tvRefreshBusy) return off(app.sidecarRefreshInProgress);
  if (pending) return off(app.operationAwaitingConfirmation);
  if (matchAllBusy) return off(app.matchAllInProgress);
  if (!newest) return off(app.nothingToUndo);
  const reason = blockReason(recordSetBlock(newest, all), app);
  if (reason) return off(app.cannotUndo(reason));
  return { disabled: false, title: app.undoLastApplyTitle(newest.candidate_title) };
}

/** Undo last batch: the first reason that refuses it, else its plain title. */
export function undoLastBatchButton(
  flags: BusyFlags,
  pending: boolean,
  matchAllBusy: boolean,
  batchId: string | null,
  all: readonly UndoRecord[],
  app: Strings['app'],
): UndoButtonState {
  const off = (title: string) => ({ disabled: true, title });
  if (flags.batchBusy || flags.batchInFlight) return off(app.batchOperationInProgress);
  const active =
    flags.undoBusy || flags.applyBusy || flags.applyInFlight || flags.replaceRunning || flags.replaceInFlight || flags.tvRefreshBusy;
  if (active || pending) return off(app.operationInProgress);
  if (matchAllBusy) return off(app.matchAllInProgress);
  if (!batchId) return off(app.noBatchToUndoTitle);
  const first = all.find((r) => r.batch_id === batchId);
  const reason = first ? blockReason(recordSetBlock(first, all), app) : null;
  if (reason) return off(app.cannotUndoBatch(reason));
  return { disabled: false, title: app.undoLastBatchTitle };
}
