// The media folder of each kind and the scans that fill the library from it.
// Every scan of a kind raises that kind's token; a reply (or failure) whose
// token is no longer current is dropped, so only the newest scan counts.

import { useCallback, useEffect, useRef, useState } from 'react';
import * as client from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem, Tab } from '../pageTypes';

export interface LibraryScanOptions {
  tabRef: { readonly current: Tab };
  libraryRef: { readonly current: LibraryItem[] };
  setLibrary: (update: LibraryItem[] | ((items: LibraryItem[]) => LibraryItem[])) => void;
  setSelectedId: (id: string | null) => void;
  /** Clears the hovered candidate (the candidates pane registers it). */
  clearHoveredCandidate: () => void;
  /** The candidates controller's clean-up for the ids a rescan replaced. */
  afterRescan: (replacedIds: string[]) => void;
  showToast: (text: string) => void;
  appTextsRef: { readonly current: Strings['app'] };
}

export interface LibraryScan {
  mediaFolders: Record<string, string>;
  activeFolderPath: string | null;
  /** A scan of the active tab's kind is on its way. */
  activeScanning: boolean;
  scanForKind: (kindId: string, path: string, selectFirst: boolean) => Promise<void>;
  onAddFolder: () => Promise<void>;
  onRescan: () => Promise<void>;
  /** After an undo: each kind of the records that has a folder is scanned once, one after the other. */
  rescan: (records: readonly { scanned_kind_id?: string | null }[]) => Promise<void>;
}

const pathsKey = (paths: readonly string[]) => JSON.stringify([...paths].sort());

/** A kind's folder: only the map's own entries count (kind ids are chosen by plugins). */
const folderFor = (folders: Record<string, string>, kindId: string): string | null => {
  const path = Object.prototype.hasOwnProperty.call(folders, kindId) ? folders[kindId] : null;
  return typeof path === 'string' && path !== '' ? path : null;
};

export function useLibraryScan(options: LibraryScanOptions): LibraryScan {
  const opts = useRef(options);
  opts.current = options;
  const [mediaFolders, setMediaFoldersState] = useState<Record<string, string>>({});
  const foldersRef = useRef<Record<string, string>>({});
  const setMediaFolders = (next: Record<string, string>) => {
    foldersRef.current = next;
    setMediaFoldersState(next);
  };
  const tokens = useRef(new Map<string, number>());
  // The kinds whose newest scan has not answered yet.
  const [scanning, setScanning] = useState<ReadonlySet<string>>(new Set());
  const markScanning = (kindId: string, on: boolean) =>
    setScanning((current) => {
      if (current.has(kindId) === on) return current;
      const next = new Set(current);
      if (on) next.add(kindId);
      else next.delete(kindId);
      return next;
    });
  const chosen = useRef(new Set<string>());

  const raiseToken = (kindId: string) => {
    const token = (tokens.current.get(kindId) ?? 0) + 1;
    tokens.current.set(kindId, token);
    return token;
  };

  const scanForKind = useCallback(async (kindId: string, path: string, selectFirst: boolean) => {
    const token = raiseToken(kindId);
    markScanning(kindId, true);
    let reply: client.QueueItem[];
    try {
      reply = await client.scanFolder(path);
    } catch (error) {
      if (tokens.current.get(kindId) === token) {
        markScanning(kindId, false);
        const o = opts.current;
        o.showToast(o.appTextsRef.current.scanFailed(client.failureText(error)));
      }
      return;
    }
    if (tokens.current.get(kindId) !== token) return;
    markScanning(kindId, false);
    const o = opts.current;
    const current = o.libraryRef.current;
    const mine = current.filter((item) => item.scanned_kind_id === kindId);
    const pins = new Map<string, LibraryItem['pinned_match']>();
    for (const item of mine) if (item.pinned_match) pins.set(pathsKey(item.src_paths), item.pinned_match);
    // One pass over the reply: each row becomes its library item in place
    // (the reply was parsed for this call and nothing else holds it, so a
    // long scan is not copied), and the source paths are keyed only when
    // there are pins to carry over.
    const rows = Array.isArray(reply) ? reply : [];
    const fresh = new Array<LibraryItem>(rows.length);
    for (let i = 0; i < rows.length; i++) {
      const row = rows[i];
      const item = row as LibraryItem;
      item.id = `${kindId}:${row.id}`;
      item.scanned_kind_id = kindId;
      const pin = pins.size > 0 ? pins.get(pathsKey(row.src_paths ?? [])) : undefined;
      if (pin) item.pinned_match = pin;
      fresh[i] = item;
    }
    o.setLibrary((items) => {
      const others = items.some((item) => item.scanned_kind_id !== kindId)
        ? items.filter((item) => item.scanned_kind_id !== kindId)
        : [];
      return others.length > 0 ? others.concat(fresh) : fresh;
    });
    o.afterRescan(mine.map((item) => item.id));
    if (selectFirst && o.tabRef.current.mediaKindId === kindId && fresh.length > 0) {
      const first = fresh.find((item) => item.status !== 'tagged') ?? fresh[0];
      o.setSelectedId(first.id);
      o.clearHoveredCandidate();
    }
  }, []);

  const onAddFolder = useCallback(async () => {
    const kindId = opts.current.tabRef.current.mediaKindId;
    let path: string | null;
    try {
      path = await client.pickFolder();
    } catch (error) {
      const o = opts.current;
      o.showToast(o.appTextsRef.current.setFolderFailed(client.failureText(error)));
      return;
    }
    if (path === null) return;
    let folders: Record<string, string>;
    try {
      folders = await client.setMediaFolder(kindId, path);
    } catch (error) {
      const o = opts.current;
      o.showToast(o.appTextsRef.current.setFolderFailed(client.failureText(error)));
      return;
    }
    chosen.current.add(kindId);
    setMediaFolders(folders && typeof folders === 'object' ? folders : {});
    // A scan of the old folder still on its way must not refill the tab.
    raiseToken(kindId);
    markScanning(kindId, false);
    opts.current.setLibrary((items) => items.filter((item) => item.scanned_kind_id !== kindId));
    const folder = folderFor(foldersRef.current, kindId);
    if (folder) await scanForKind(kindId, folder, true);
  }, [scanForKind]);

  const onRescan = useCallback(async () => {
    const kindId = opts.current.tabRef.current.mediaKindId;
    const folder = folderFor(foldersRef.current, kindId);
    if (folder) await scanForKind(kindId, folder, true);
    else await onAddFolder();
  }, [scanForKind, onAddFolder]);

  const rescan = useCallback(
    async (records: readonly { scanned_kind_id?: string | null }[]) => {
      const kinds: string[] = [];
      for (const record of records) {
        const kind = record.scanned_kind_id || opts.current.tabRef.current.mediaKindId;
        if (!kinds.includes(kind)) kinds.push(kind);
      }
      for (const kind of kinds) {
        const folder = folderFor(foldersRef.current, kind);
        if (folder) await scanForKind(kind, folder, false);
      }
    },
    [scanForKind],
  );

  // The stored folders, once: each is scanned (kinds without a tab too) unless
  // the user chose a folder for that kind in the meantime.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    client.listMediaFolders().then(
      (stored) => {
        const merged = { ...foldersRef.current };
        const toScan: [string, string][] = [];
        for (const [kind, path] of Object.entries(stored && typeof stored === 'object' ? stored : {})) {
          if (chosen.current.has(kind)) continue;
          merged[kind] = path;
          if (typeof path === 'string' && path) toScan.push([kind, path]);
        }
        setMediaFolders(merged);
        for (const [kind, path] of toScan) void scanForKind(kind, path, false);
      },
      (error: unknown) => {
        const o = opts.current;
        o.showToast(o.appTextsRef.current.loadMediaFoldersFailed(client.failureText(error)));
      },
    );
  }, [scanForKind]);

  const activeKind = options.tabRef.current.mediaKindId;
  const activeFolderPath = folderFor(mediaFolders, activeKind);
  return { mediaFolders, activeFolderPath, activeScanning: scanning.has(activeKind), scanForKind, onAddFolder, onRescan, rescan };
}
