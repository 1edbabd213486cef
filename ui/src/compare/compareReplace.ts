// Compare and Replace for an applied item: search a fresh match, show it
// beside the applied metadata, preview the sidecars a Replace would rewrite
// with the user's choice, and after the confirmation rewrite them in place.
// The video never moves.
//
// A compare search is made stale by the compare generation (raised by every
// open, close and reset); a confirmed Replace is made single by a run guard
// taken before its first request.

import { useCallback, useEffect, useRef, useState } from 'react';
import * as client from '../client';
import type { Candidate, ReplacePlan, SelectionPolicy } from '../client';
import { useMirroredState } from '../apply/mirroredState';
import { profileNameForCandidate } from '../apply/appliedItem';
import { queryKindId } from '../candidates/itemState';
import { own } from '../queue/grouping';
import type { PageState } from '../shell/PageRoot';
import { compareQuery, freshHit, mergeAfterReplace } from './compareModel';

/** Texts of this road that the page shows in English whatever the language. */
export const replaceTexts = {
  replaced: (title: string) => `Sidecars replaced for ${title}`,
  replacedRemoved: (title: string, n: number) => `Sidecars replaced for ${title}; removed ${n} stale`,
  previewFailed: (message: string) => `Replace preview failed: ${message}`,
  failed: (message: string) => `Replace failed: ${message}`,
};

export interface CompareLive {
  itemId: string;
  cand: Candidate;
}

export interface PendingReplace {
  itemId: string;
  live: Candidate;
  plan: ReplacePlan;
  policy: SelectionPolicy;
  profileName: string | null;
}

export interface CompareReplace {
  compareForItemId: string | null;
  compareLive: CompareLive | null;
  compareSearchingForId: string | null;
  compareReplacePlan: ReplacePlan | null;
  compareReplaceError: string | null;
  compareReplacingForId: string | null;
  pendingReplace: PendingReplace | null;
  replaceInFlightRef: { readonly current: boolean };
  openCompare: () => void;
  compareSearch: () => Promise<void>;
  stageReplaceWithLive: (policy: SelectionPolicy) => Promise<void>;
  confirmReplace: () => Promise<void>;
  cancelPendingReplace: () => void;
  closeCompare: () => void;
}

export function useCompareReplace(page: PageState): CompareReplace {
  const pageRef = useRef(page);
  pageRef.current = page;
  const [compareForItemId, setCompareFor] = useState<string | null>(null);
  const [compareLive, setLive, liveRef] = useMirroredState<CompareLive | null>(null);
  const [compareSearchingForId, setSearching, searchingRef] = useMirroredState<string | null>(null);
  const [compareReplacePlan, setPlan] = useState<ReplacePlan | null>(null);
  const [compareReplaceError, setError] = useState<string | null>(null);
  const [compareReplacingForId, setReplacing, replacingRef] = useMirroredState<string | null>(null);
  const [pendingReplace, setPending, pendingRef] = useMirroredState<PendingReplace | null>(null);
  const replaceInFlightRef = useRef(false);
  const generation = useRef(0);

  useEffect(
    () =>
      page.lockSources.register('compareReplace', () => ({
        replaceRunning: replacingRef.current !== null,
        replaceInFlight: replaceInFlightRef.current,
        pendingReplace: pendingRef.current !== null,
      })),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [page.lockSources],
  );

  const reset = useCallback(() => {
    generation.current += 1;
    setCompareFor(null);
    setLive(null);
    setPlan(null);
    setError(null);
    setSearching(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const openCompare = useCallback(() => {
    const item = pageRef.current.selectedItem;
    if (!item) return;
    generation.current += 1;
    setLive(null);
    setPlan(null);
    setError(null);
    setSearching(null);
    setCompareFor(item.id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const compareSearch = useCallback(async () => {
    const p = pageRef.current;
    const item = p.selectedItem;
    const applied = item?.applied_metadata;
    if (!item || !applied) return;
    const app = () => pageRef.current.copyRef.current.app;
    const query = compareQuery(applied, item.scanned_kind_id);
    if (!query) {
      p.setToast(app().cannotSearchAppliedMetadata);
      return;
    }
    const gen = generation.current;
    const stale = () => generation.current !== gen;
    setLive(null);
    setError(null);
    setSearching(item.id);
    try {
      let providerId: string | null =
        own(p.scanHooks.getProviderOverrides?.(), item.id) ?? p.defaultProviderForKind(queryKindId(query, null)) ?? null;
      if (!providerId) {
        const suggested = await client.suggestProvider(query);
        if (stale()) return;
        providerId = suggested?.id ?? null;
      }
      if (!providerId) {
        pageRef.current.setToast(app().noProviderCompareSearch);
        return;
      }
      const hits = await client.searchProvider(providerId, query);
      if (stale()) return;
      const hit = freshHit(hits, applied);
      if (!hit) {
        pageRef.current.setToast(app().noFreshMatchesFound);
        return;
      }
      let cand = hit;
      try {
        cand = await client.enrichCandidate(hit);
      } catch (error) {
        console.warn('compareSearch: enrich failed, falling back to raw hit', client.failureText(error));
        if (client.normaliseProviderError(error).kind === 'Forbidden') {
          pageRef.current.setToast(client.providerFailureText(error, pageRef.current.copyRef.current.providerError));
        }
      }
      if (stale()) return;
      setLive({ itemId: item.id, cand });
      const profileId = pageRef.current.tabView.resolveProfileIdForItem(item.id);
      try {
        const plan = await client.previewReplaceSidecars(item.src_paths, cand, undefined, profileId);
        if (stale()) return;
        setPlan(plan);
        setError(null);
      } catch (error) {
        if (stale()) return;
        console.warn('previewReplaceSidecars failed', client.failureText(error));
        const message = client.providerFailureText(error, pageRef.current.copyRef.current.providerError);
        // A plan of an earlier search must not keep Replace enabled.
        setPlan(null);
        setError(message);
        pageRef.current.setToast(app().checkReplaceTargetsFailed(message));
      }
    } catch (error) {
      if (!stale()) pageRef.current.setToast(client.providerFailureText(error, pageRef.current.copyRef.current.providerError));
    } finally {
      if (!stale() && searchingRef.current === item.id) setSearching(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const stageReplaceWithLive = useCallback(async (policy: SelectionPolicy) => {
    const p = pageRef.current;
    const item = p.selectedItem;
    const live = liveRef.current;
    if (!item?.applied_metadata || !live || live.itemId !== item.id || p.lock.refusesPrepareReplace()) return;
    const gen = generation.current;
    const profileId = p.tabView.resolveProfileIdForItem(item.id);
    let plan: ReplacePlan;
    try {
      plan = await client.previewReplaceSidecars(item.src_paths, live.cand, policy, profileId);
    } catch (error) {
      pageRef.current.setToast(replaceTexts.previewFailed(client.failureText(error)));
      return;
    }
    // The compare was closed or moved to another item meanwhile.
    if (generation.current !== gen) return;
    if (plan.gate.kind !== 'allowed' || plan.effective_targets.length === 0) {
      setPlan(plan);
      setError(null);
      return;
    }
    setPending({
      itemId: item.id,
      live: live.cand,
      plan,
      policy,
      profileName: profileNameForCandidate(pageRef.current.outputProfiles, profileId, live.cand, pageRef.current.copyRef.current.queue.profileNames),
    });
    // The compare stays under the confirmation: cancelling it goes back to
    // the choice as it was, with the focus on Replace.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const confirmReplace = useCallback(async () => {
    const pending = pendingRef.current;
    const p = pageRef.current;
    if (!pending || p.lock.refusesConfirmReplace()) return;
    replaceInFlightRef.current = true;
    let itemId: string | null = null;
    try {
      const item = p.libraryRef.current.find((i) => i.id === pending.itemId);
      if (!item?.applied_metadata) return;
      itemId = item.id;
      setReplacing(item.id);
      const profileId = p.tabView.resolveProfileIdForItem(item.id);
      let report: client.ReplaceReport;
      try {
        report = await client.applyReplaceSidecars(item.src_paths, pending.live, pending.policy, profileId);
      } catch (error) {
        pageRef.current.setToast(replaceTexts.failed(client.failureText(error)));
        return;
      }
      const now = pageRef.current;
      client.bumpImages(report.overwritten);
      const title = item.applied_metadata.title || item.id;
      const removed = report.removed_stale_sidecars.length;
      now.setToast(removed > 0 ? replaceTexts.replacedRemoved(title, removed) : replaceTexts.replaced(title));
      now.setLibrary((items) =>
        items.map((i) =>
          i.id === item.id && i.applied_metadata
            ? { ...i, applied_metadata: mergeAfterReplace(i.applied_metadata, pending.live, pending.policy, report.overwritten) }
            : i,
        ),
      );
      setPending(null);
      reset();
      // The dialogs close: the keyboard goes on from the item's row.
      now.focusQueueItem(item.id);
    } finally {
      replaceInFlightRef.current = false;
      if (itemId !== null && replacingRef.current === itemId) setReplacing(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const cancelPendingReplace = useCallback(() => {
    if (replacingRef.current !== null || replaceInFlightRef.current) return;
    setPending(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Selecting another item closes its compare and drops a Replace that
  // awaits confirmation for another item (unless that Replace runs).
  const selectedId = page.selectedItem?.id ?? null;
  useEffect(() => {
    if (compareForItemId !== null && compareForItemId !== selectedId) reset();
  }, [selectedId, compareForItemId, reset]);
  useEffect(() => {
    if (pendingReplace && pendingReplace.itemId !== selectedId && compareReplacingForId !== pendingReplace.itemId) {
      setPending(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedId, pendingReplace, compareReplacingForId]);

  return {
    compareForItemId,
    compareLive,
    compareSearchingForId,
    compareReplacePlan,
    compareReplaceError,
    compareReplacingForId,
    pendingReplace,
    replaceInFlightRef,
    openCompare,
    compareSearch,
    stageReplaceWithLive,
    confirmReplace,
    cancelPendingReplace,
    closeCompare: reset,
  };
}
