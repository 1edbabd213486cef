// Searching providers for queue items: the automatic search of the selected
// item, the search box, provider overrides, skip and hold, and Match all.
//
// Every search raises its item's request token; a reply is used only while
// the token still has the value the search remembered. Reply handlers read
// the current library and texts through references and replace the item in
// the current library, never in a copy taken when the search started.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import * as client from '../client';
import type { DetectedQuery, ProviderInfo } from '../client';
import type { Strings } from '../i18n';
import type { OperationLock } from '../shell/operationLock';
import type { KeyService, LibraryItem } from '../pageTypes';
import type { QueueAction } from '../queue/QueueToolbar';
import type { GroupItemsAction } from '../queue/QueuePane';
import { sameIds } from '../queue/grouping';
import { needsMatch, queryKindId } from './itemState';
import { pacingFor, runMatchAll } from './matchAllRun';
import type { MatchAllProgress, MatchAllSummary, SearchOutcome } from './matchAllRun';

export const JUST_MATCHED_MS = 2500;

export interface CandidateMatchingOptions {
  library: LibraryItem[];
  libraryRef: { readonly current: LibraryItem[] };
  setLibrary: (update: (items: LibraryItem[]) => LibraryItem[]) => void;
  /** The active tab's items. */
  filteredItems: LibraryItem[];
  selectedItem: LibraryItem | null;
  setSelectedId: (id: string | null) => void;
  activeKindId: string | null;
  defaultProviderForKind: (kindId: string | null | undefined) => string | null;
  providers: ProviderInfo[];
  copyRef: { readonly current: Strings };
  showToast: (text: string) => void;
  lock: OperationLock;
  /** Clears the picked and hovered candidates when they belong to the item. */
  clearCandidatesOf: (itemId: string) => void;
}

export interface CandidateMatching {
  searchQuery: string;
  setSearchQuery: (text: string) => void;
  isSearching: boolean;
  searchingItemId: string | null;
  providerOverrides: Readonly<Record<string, string>>;
  onSearchSubmit: () => void;
  onProviderChange: (providerId: string) => void;
  onSkip: () => void;
  matchAll: (items?: LibraryItem[] | null, isGroup?: boolean) => Promise<void>;
  matchAllBusy: boolean;
  getMatchAllBusy: () => boolean;
  matchAllProgress: MatchAllProgress | null;
  itemsNeedingMatch: LibraryItem[];
  justMatchedIds: ReadonlySet<string>;
  getRequestToken: (itemId: string) => number;
  bumpItemRequestToken: (itemId: string) => void;
  releaseItemRequestToken: (itemId: string) => void;
  onRescan: (kindId: string | null, ids: readonly string[]) => void;
  /** The toolbar's Match all and the group headers' Match group, with the lock's state. */
  matchAllAction: QueueAction;
  matchGroupAction: GroupItemsAction;
}

/** A reference and a state that always agree, for values handlers read after an await. */
function useRefState<T>(initial: T): [T, { readonly current: T }, (next: T) => void] {
  const [value, setValue] = useState<T>(initial);
  const ref = useRef<T>(initial);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(next);
  }, []);
  return [value, ref, set];
}

const without = <T,>(set: ReadonlySet<T>, value: T): Set<T> => {
  const next = new Set(set);
  next.delete(value);
  return next;
};

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The match-all toast of a finished run. */
export function matchAllToast(app: Strings['app'], summary: MatchAllSummary, isGroup: boolean): string {
  const label = isGroup ? app.matchGroupLabel : app.matchAllLabel;
  const p = app.matchAllParts;
  const parts = [p.matched(summary.matchedIds.length)];
  if (summary.errored > 0) parts.push(p.failed(summary.errored));
  if (summary.rateLimited > 0) parts.push(p.rateLimited(summary.rateLimited));
  if (summary.skippedChanged > 0) parts.push(p.skippedChanged(summary.skippedChanged));
  if (summary.superseded > 0) parts.push(p.superseded(summary.superseded));
  return summary.notVisited > 0
    ? app.matchAllStoppedRateLimit(label, summary.notVisited, parts)
    : app.matchAllResult(label, parts);
}

export function useCandidateMatching(options: CandidateMatchingOptions): CandidateMatching {
  const opts = useRef(options);
  opts.current = options;

  const [searchQuery, setSearchQuery] = useState('');
  const [providerOverrides, overridesRef, setOverrides] = useRefState<Record<string, string>>({});
  const [skipped, skippedRef, setSkipped] = useRefState<ReadonlySet<string>>(new Set());
  const [held, heldRef, setHeld] = useRefState<ReadonlySet<string>>(new Set());
  const [searchingItemId, searchingRef, setSearching] = useRefState<string | null>(null);
  const [matchAllBusy, busyRef, setBusy] = useRefState(false);
  const [matchAllProgress, setProgress] = useState<MatchAllProgress | null>(null);
  const [justMatchedIds, setJustMatched] = useState<ReadonlySet<string>>(new Set());
  const justMatchedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const tokens = useRef(new Map<string, number>());
  // Raised whenever a current search ends, so the automatic search looks
  // again even when the search left nothing else changed (a rate limit).
  const [searchesEnded, setSearchesEnded] = useState(0);

  const getRequestToken = useCallback((itemId: string) => tokens.current.get(itemId) ?? 0, []);
  const raiseToken = useCallback((itemId: string) => {
    const next = (tokens.current.get(itemId) ?? 0) + 1;
    tokens.current.set(itemId, next);
    return next;
  }, []);
  const clearSearchingIf = useCallback(
    (itemId: string) => {
      if (searchingRef.current === itemId) setSearching(null);
    },
    [searchingRef, setSearching],
  );
  const updateItem = useCallback((itemId: string, change: (item: LibraryItem) => LibraryItem) => {
    opts.current.setLibrary((items) => items.map((item) => (item.id === itemId ? change(item) : item)));
  }, []);
  const setItemError = useCallback(
    (itemId: string, status: 'error' | 'untagged', error: string, keyService: KeyService | null = null) =>
      updateItem(itemId, (item) => ({
        ...item,
        status,
        error,
        key_error: keyService ? { service: keyService, error } : undefined,
      })),
    [updateItem],
  );
  const overrideOf = (itemId: string): string | undefined =>
    Object.prototype.hasOwnProperty.call(overridesRef.current, itemId) ? overridesRef.current[itemId] : undefined;

  /**
   * One search of an item. From the search box (`fromBox`) its failures are
   * also shown as toast.
   */
  const searchItem = useCallback(
    async (itemId: string, query: DetectedQuery, fromBox: boolean): Promise<SearchOutcome> => {
      const token = raiseToken(itemId);
      const stale = () => tokens.current.get(itemId) !== token;
      setSearching(itemId);
      const texts = () => opts.current.copyRef.current;
      const toast = (text: string) => {
        if (fromBox) opts.current.showToast(text);
      };
      const fail = (error: unknown): SearchOutcome => {
        const normalised = client.normaliseProviderError(error);
        const text = client.providerErrorText(normalised, texts().providerError);
        const limited = normalised.kind === 'RateLimited';
        setItemError(itemId, limited ? 'untagged' : 'error', text, client.keyServiceOfFailure(normalised));
        toast(text);
        return limited ? 'rate_limited' : 'error';
      };
      try {
        let providerId: string | null =
          overrideOf(itemId) ?? opts.current.defaultProviderForKind(queryKindId(query, opts.current.activeKindId));
        if (!providerId) {
          let suggested: ProviderInfo | null;
          try {
            suggested = await client.suggestProvider(query);
          } catch (error) {
            return stale() ? 'superseded' : fail(error);
          }
          if (stale()) return 'superseded';
          providerId = suggested?.id ?? null;
        }
        if (!providerId) {
          setItemError(itemId, 'error', texts().app.noProviderAutoItem);
          toast(texts().app.noProviderAuto);
          return 'no_provider';
        }
        let found: client.Candidate[];
        try {
          found = await client.searchProvider(providerId, query);
        } catch (error) {
          return stale() ? 'superseded' : fail(error);
        }
        if (stale()) return 'superseded';
        if (!Array.isArray(found) || found.length === 0) {
          setItemError(itemId, 'error', texts().app.noMatchesFound);
          toast(texts().app.noMatchesFound);
          return 'no_results';
        }
        updateItem(itemId, (item) => ({ ...item, candidates: found, status: 'matched', error: undefined, key_error: undefined }));
        return 'matched';
      } finally {
        if (!stale()) {
          clearSearchingIf(itemId);
          setSearchesEnded((n) => n + 1);
        }
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // The automatic search of the selected item.
  const selected = options.selectedItem;
  const selectedOverride = selected ? providerOverrides[selected.id] : undefined;
  useEffect(() => {
    if (!selected) return;
    if (!selected.detected_query || selected.candidates.length > 0) return;
    if (selected.status === 'error' || selected.status === 'tagged' || selected.pinned_match) return;
    if (held.has(selected.id) || searchingItemId === selected.id) return;
    if (matchAllBusy || skipped.has(selected.id)) return;
    void searchItem(selected.id, selected.detected_query, false);
  }, [
    selected?.id,
    selected?.detected_label,
    selected?.candidates.length,
    selected?.status,
    selected?.pinned_match,
    held,
    searchingItemId,
    selectedOverride,
    options.providers,
    matchAllBusy,
    skipped,
    searchItem,
    searchesEnded,
  ]);

  const onSearchSubmit = useCallback(() => {
    const item = opts.current.selectedItem;
    if (!item) return;
    const typed = searchQueryRef.current.trim();
    const query: DetectedQuery | undefined = typed ? { kind: 'untyped', query: typed } : item.detected_query;
    if (!query) return;
    setSkipped(without(skippedRef.current, item.id));
    void searchItem(item.id, query, true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const searchQueryRef = useRef(searchQuery);
  searchQueryRef.current = searchQuery;

  const onProviderChange = useCallback(
    (providerId: string) => {
      const item = opts.current.selectedItem;
      if (!item) return;
      if (item.status === 'tagged') {
        opts.current.showToast(opts.current.copyRef.current.app.itemAlreadyTaggedSwitchProvider);
        return;
      }
      raiseToken(item.id);
      setOverrides({ ...overridesRef.current, [item.id]: providerId });
      clearSearchingIf(item.id);
      setSkipped(without(skippedRef.current, item.id));
      updateItem(item.id, (i) => ({ ...i, status: 'untagged', candidates: [], picked_id: null, error: undefined }));
    },
    [raiseToken, setOverrides, overridesRef, clearSearchingIf, setSkipped, skippedRef, updateItem],
  );

  const onSkip = useCallback(() => {
    const o = opts.current;
    const item = o.selectedItem;
    if (!item || item.status === 'tagged') return;
    raiseToken(item.id);
    clearSearchingIf(item.id);
    updateItem(item.id, (i) => ({
      ...i,
      status: 'untagged',
      candidates: [],
      picked_id: null,
      pinned_match: undefined,
      applied_metadata: undefined,
      error: undefined,
    }));
    o.clearCandidatesOf(item.id);
    setJustMatched((ids) => (ids.has(item.id) ? without(ids, item.id) : ids));
    const next = new Set(skippedRef.current);
    next.add(item.id);
    setSkipped(next);
    const list = o.filteredItems;
    const at = list.findIndex((i) => i.id === item.id);
    const after = at >= 0 && at + 1 < list.length ? list[at + 1] : list[0];
    if (after) o.setSelectedId(after.id);
  }, [raiseToken, clearSearchingIf, updateItem, skippedRef, setSkipped]);

  const bumpItemRequestToken = useCallback(
    (itemId: string) => {
      raiseToken(itemId);
      clearSearchingIf(itemId);
      if (!heldRef.current.has(itemId)) setHeld(new Set(heldRef.current).add(itemId));
    },
    [raiseToken, clearSearchingIf, heldRef, setHeld],
  );
  const releaseItemRequestToken = useCallback(
    (itemId: string) => {
      if (heldRef.current.has(itemId)) setHeld(without(heldRef.current, itemId));
    },
    [heldRef, setHeld],
  );

  const onRescan = useCallback(
    (_kindId: string | null, ids: readonly string[]) => {
      if (ids.length === 0) return;
      const gone = new Set(ids);
      for (const id of ids) raiseToken(id);
      if (searchingRef.current !== null && gone.has(searchingRef.current)) setSearching(null);
      const keep = (set: ReadonlySet<string>) => new Set([...set].filter((id) => !gone.has(id)));
      setHeld(keep(heldRef.current));
      setSkipped(keep(skippedRef.current));
      setJustMatched((current) => keep(current));
    },
    [raiseToken, searchingRef, setSearching, heldRef, setHeld, skippedRef, setSkipped],
  );

  // Library clean-up: items that left the library lose everything kept for them.
  const knownIds = useRef<Set<string>>(new Set());
  const knownLibrary = useRef<readonly LibraryItem[]>([]);
  const library = options.library;
  useEffect(() => {
    // A change that kept every id in its place (an item's search, pick or
    // apply) leaves nothing to clean up.
    const before = knownLibrary.current;
    knownLibrary.current = library;
    if (sameIds(before, library)) return;
    const now = new Set(library.map((item) => item.id));
    const gone = [...knownIds.current].filter((id) => !now.has(id));
    knownIds.current = now;
    if (gone.length === 0) return;
    for (const id of gone) {
      raiseToken(id);
      opts.current.clearCandidatesOf(id);
    }
    const goneSet = new Set(gone);
    if (searchingRef.current !== null && goneSet.has(searchingRef.current)) setSearching(null);
    if (gone.some((id) => Object.prototype.hasOwnProperty.call(overridesRef.current, id))) {
      const next = { ...overridesRef.current };
      for (const id of gone) delete next[id];
      setOverrides(next);
    }
    if (gone.some((id) => skippedRef.current.has(id))) {
      setSkipped(new Set([...skippedRef.current].filter((id) => !goneSet.has(id))));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [library]);

  const matchAll = useCallback(
    async (items?: LibraryItem[] | null, isGroup = false) => {
      const o = opts.current;
      if (busyRef.current || o.lock.activeDestructiveOp() || o.lock.pendingDestructiveOp()) return;
      const ids = (items ?? o.filteredItems).filter(needsMatch).map((item) => item.id);
      if (ids.length === 0) return;
      const providerId = o.defaultProviderForKind(o.activeKindId);
      setBusy(true);
      setSkipped(new Set());
      let summary: MatchAllSummary;
      try {
        summary = await runMatchAll({
          ids,
          pacingMs: pacingFor(providerId),
          providerId,
          lookup: (id) => {
            const item = opts.current.libraryRef.current.find((i) => i.id === id);
            return item && needsMatch(item) && item.detected_query ? item : null;
          },
          search: (item) => searchItem(item.id, item.detected_query as DetectedQuery, false),
          report: setProgress,
          now: () => Date.now(),
          sleep,
        });
      } finally {
        setBusy(false);
        setProgress(null);
      }
      const done: MatchAllSummary = summary;
      opts.current.showToast(matchAllToast(opts.current.copyRef.current.app, done, isGroup));
      if (done.matchedIds.length > 0) {
        if (justMatchedTimer.current !== null) clearTimeout(justMatchedTimer.current);
        setJustMatched(new Set(done.matchedIds));
        justMatchedTimer.current = setTimeout(() => {
          justMatchedTimer.current = null;
          setJustMatched(new Set());
        }, JUST_MATCHED_MS);
      }
    },
    [busyRef, setBusy, setSkipped, searchItem],
  );

  useEffect(
    () => () => {
      if (justMatchedTimer.current !== null) clearTimeout(justMatchedTimer.current);
    },
    [],
  );

  const itemsNeedingMatch = useMemo(() => options.filteredItems.filter(needsMatch), [options.filteredItems]);
  // Items in error are skipped, yet they are not done: the button names them.
  const erroredCount = useMemo(() => options.filteredItems.filter((i) => i.status === 'error').length, [options.filteredItems]);
  const app = options.copyRef.current.app;
  const lockBusy = options.lock.activeDestructiveOp() || options.lock.pendingDestructiveOp();
  const matchAllAction: QueueAction = {
    disabled: matchAllBusy || lockBusy || itemsNeedingMatch.length === 0,
    title: matchAllBusy
      ? app.matchAllInProgress
      : lockBusy
        ? app.operationInProgress
        : itemsNeedingMatch.length === 0
          ? erroredCount > 0
            ? app.matchAllErrored(erroredCount)
            : app.nothingToMatch
          : app.matchAllCount(itemsNeedingMatch.length),
    onClick: () => void matchAll(null, false),
  };
  const matchGroupAction: GroupItemsAction = {
    disabled: matchAllBusy || lockBusy,
    run: (groupItems) => void matchAll(groupItems, true),
  };

  return {
    searchQuery,
    setSearchQuery,
    isSearching: selected !== null && searchingItemId === selected.id,
    searchingItemId,
    providerOverrides,
    onSearchSubmit,
    onProviderChange,
    onSkip,
    matchAll,
    matchAllBusy,
    getMatchAllBusy: () => busyRef.current,
    matchAllProgress,
    itemsNeedingMatch,
    justMatchedIds,
    getRequestToken,
    bumpItemRequestToken,
    releaseItemRequestToken,
    onRescan,
    matchAllAction,
    matchGroupAction,
  };
}
