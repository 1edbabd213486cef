// The blocking rule and the record finder work from an index of the journal
// listing. This compares them, over a few thousand generated journals, with
// the direct reading of the rule (kept here only as the reference): every
// record's block in both forms, every history group's block and the record
// found for an item must be the same, down to the blocking record itself.

import { describe, expect, it } from 'vitest';
import type { UndoRecord } from '../client';
import { en } from '../i18n';
import { blockReason, findRecordForItem, groupRecords, recordSetBlock, singleRecordBlock } from './undoRules';
import type { UndoBlock } from './undoRules';

// The reference: the rule read directly, every set against every newer record.
const reference = (() => {
  const lastSeparator = (path: string) => Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const folderOf = (path: string) => {
    const at = lastSeparator(path);
    return at < 0 ? null : path.slice(0, at);
  };
  function strictlyInside(inner: string, outer: string): boolean {
    const a = inner.toLowerCase();
    const b = outer.toLowerCase();
    if (a.length <= b.length || !a.startsWith(b)) return false;
    if (b.endsWith('/') || b.endsWith('\\')) return true;
    const next = a[b.length];
    return next === '/' || next === '\\';
  }
  function blockOf(set: readonly UndoRecord[], excluded: ReadonlySet<string>, all: readonly UndoRecord[]): UndoBlock | null {
    if (set.length === 0) return null;
    const newest = set.reduce((max, r) => (r.id > max ? r.id : max), set[0].id);
    const newer = all.filter((r) => !excluded.has(r.id) && r.id > newest);
    for (const record of set) {
      for (const sidecar of record.sidecars) {
        const folder = folderOf(sidecar);
        if (folder === null) continue;
        for (const other of newer) {
          for (const [, after] of other.video_renames) {
            const videoFolder = folderOf(after);
            if (videoFolder !== null && strictlyInside(videoFolder, folder)) {
              return { record: other, sidecarName: sidecar.slice(lastSeparator(sidecar) + 1) };
            }
          }
        }
      }
    }
    return null;
  }
  const batchOf = (record: UndoRecord, all: readonly UndoRecord[]) =>
    record.batch_id ? all.filter((r) => r.batch_id === record.batch_id) : [record];
  function recordSet(record: UndoRecord, all: readonly UndoRecord[]) {
    const set = batchOf(record, all);
    return blockOf(set, new Set(set.map((r) => r.id)), all);
  }
  function single(record: UndoRecord, all: readonly UndoRecord[]) {
    const batch = batchOf(record, all);
    const excluded = new Set([record.id]);
    if (record.batch_id && batch.every((r) => r.sidecar_ref_schema_version === 1)) for (const r of batch) excluded.add(r.id);
    return blockOf([record], excluded, all);
  }
  const group = (records: readonly UndoRecord[], all: readonly UndoRecord[]) =>
    records.map((r) => recordSet(r, all)).find((b) => b !== null) ?? null;
  function find(records: readonly UndoRecord[], srcPaths: readonly string[]) {
    if (srcPaths.length === 0) return null;
    const paths = new Set(srcPaths.map((p) => p.normalize('NFC')));
    return records.find((r) => r.video_renames.some(([, after]) => paths.has(after.normalize('NFC')))) ?? null;
  }
  return { recordSet, single, group, find };
})();

function prng(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n: number) => Math.floor(next() * n);
  const pick = <T,>(xs: readonly T[]) => xs[int(xs.length)];
  return { next, int, pick };
}

// Folder names that meet each other often, in different cases, with letters
// whose lower case is longer ("İ"), with both separators, doubled and
// trailing separators, and names with no separator at all.
const SEGMENTS = ['lib', 'Lib', 'LIB', 'Show', 'show', 'Season 01', 'season 01', 'İx', 'i̇x', 'Café', 'Cafe\u0301', 'a', ''];
const FILES = ['tvshow.nfo', 'poster.jpg', 'x.mkv', 'y.mkv', 'Z.MKV'];
const ID_POOL = Array.from({ length: 30 }, (_, i) => `2026-01-01T00-00-${String(i).padStart(2, '0')}-1-0`);

function journal(seed: number): UndoRecord[] {
  const r = prng(seed);
  const folder = () => {
    const depth = r.int(4);
    const sep = r.next() < 0.8 ? '/' : '\\';
    let path = r.next() < 0.85 ? sep : '';
    for (let i = 0; i < depth; i++) path += r.pick(SEGMENTS) + (i < depth - 1 || r.next() < 0.1 ? (r.next() < 0.9 ? sep : '\\') : '');
    return path;
  };
  const file = () => {
    if (r.next() < 0.05) return r.pick(FILES);
    const f = folder();
    return `${f}${f.endsWith('/') || f.endsWith('\\') || f === '' ? '' : r.next() < 0.9 ? '/' : '\\'}${r.pick(FILES)}`;
  };
  const count = 1 + r.int(24);
  const batchIds = ['b1', 'b2', 'b3', ''];
  const records: UndoRecord[] = [];
  for (let i = 0; i < count; i++) {
    const renames: [string, string][] = Array.from({ length: r.int(3) }, () => [file(), file()]);
    records.push({
      id: r.pick(ID_POOL),
      applied_at: '2026-01-01T00:00:00Z',
      provider_id: 'tmdb',
      provider_name: 'TMDB',
      candidate_title: `Title ${i}`,
      base_name: `Base ${i}`,
      video_renames: renames,
      sidecars: Array.from({ length: r.int(4) }, file),
      batch_id: r.next() < 0.5 ? r.pick(batchIds) : null,
      scanned_kind_id: 'movie',
      ...(r.next() < 0.6 ? { sidecar_ref_schema_version: r.next() < 0.9 ? 1 : 2 } : {}),
    });
  }
  // The core sends the newest first; now and then a listing comes in another order.
  if (r.next() < 0.85) records.sort((a, b) => (a.id < b.id ? 1 : a.id > b.id ? -1 : 0));
  return records;
}

describe('the indexed blocking rule against its direct reading', () => {
  it('gives the same block per record and per group, and finds the same record, over generated journals', () => {
    const outcomes = { blocked: 0, free: 0 };
    for (let seed = 1; seed <= 3000; seed++) {
      const all = journal(seed);
      const r = prng(seed * 7919);
      // A record outside the listing, too: its set is then looked up in the listing alone.
      const stranger = { ...all[r.int(all.length)], candidate_title: 'stranger' };
      const order = [...all, stranger].sort(() => r.next() - 0.5);
      for (const record of order) {
        const context = `seed ${seed}, record ${record.id} ${record.candidate_title}`;
        const set = recordSetBlock(record, all);
        expect(set, context).toEqual(reference.recordSet(record, all));
        expect(set?.record, context).toBe(reference.recordSet(record, all)?.record);
        expect(blockReason(set, en.app), context).toBe(blockReason(reference.recordSet(record, all), en.app));
        const single = singleRecordBlock(record, all);
        expect(single?.record, context).toBe(reference.single(record, all)?.record);
        expect(single?.sidecarName, context).toBe(reference.single(record, all)?.sidecarName);
        outcomes[set ? 'blocked' : 'free'] += 1;
      }
      // The history shows a group's first unsafe reason among its records; it
      // asks only for its newest record's, since all share one set.
      for (const g of groupRecords(all)) {
        const block = recordSetBlock(g.records[0], all);
        const expected = reference.group(g.records, all);
        expect(block?.record, `seed ${seed}, group ${g.key}`).toBe(expected?.record);
        expect(block?.sidecarName, `seed ${seed}, group ${g.key}`).toBe(expected?.sidecarName);
      }
      for (let k = 0; k < 3; k++) {
        const paths = all.flatMap((x) => x.video_renames.map(([, after]) => after)).filter(() => r.next() < 0.3);
        paths.push(`/nowhere/${k}.mkv`);
        const item = { src_paths: paths.map((p) => (r.next() < 0.5 ? p.normalize('NFD') : p)) };
        expect(findRecordForItem(all, item), `seed ${seed}, find ${k}`).toBe(reference.find(all, item.src_paths));
      }
    }
    // The generated journals meet both outcomes often, so the comparison says something.
    expect(outcomes.blocked).toBeGreaterThan(2000);
    expect(outcomes.free).toBeGreaterThan(2000);
  });
});
