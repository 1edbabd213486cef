// The single apply: complete the candidate, build the plan, show it for
// confirmation (unless the user chose to skip that for plans without
// conflicts) with its folder changes, then apply and mark the item tagged.

import { useCallback, useEffect, useRef, useState } from 'react';
import * as client from '../client';
import type { ApplyPlan, Candidate, DirDiff } from '../client';
import type { PageState } from '../shell/PageRoot';
import type { LibraryItem, StatusFilter, TypedApply, TypedApplyFn } from '../pageTypes';
import { drawnOrder, passesFilter } from '../queue/grouping';

export type { TypedApply } from '../pageTypes';
import { useMirroredState } from './mirroredState';
import { appliedItem, candidateOf, profileNameForCandidate, withCandidate } from './appliedItem';

/** How one apply runs and what it does when it ends. */
interface ApplyRoad {
  scannedKindId: string | null;
  profileId: string | null;
  updated: (item: LibraryItem, candidate: Candidate, report: client.AppliedReport) => LibraryItem;
  failed: (error: unknown) => void;
  /** Whether the next item of the tab is selected afterwards. */
  selectsNext: boolean;
}

export interface PendingApply {
  plan: ApplyPlan;
  itemId: string;
  /** The id the apply was started with. */
  candidateId: string;
  /** The id of the enriched candidate that took its place (the same unless enrichment changed it). */
  enrichedId: string;
  profileName: string | null;
  /** Set for a typed candidate, which is not among the item's own. */
  typed?: TypedApply;
}

export interface ApplyFlow {
  pendingApply: PendingApply | null;
  diffs: DirDiff[];
  diffsLoading: boolean;
  diffsError: string | null;
  applyBusy: boolean;
  inFlight: { readonly current: boolean };
  apply: (candidateId: string) => Promise<void>;
  /**
   * Plans the typed candidate's apply and asks for confirmation as a match
   * does (or applies at once when the user chose to skip it for plans without
   * conflicts). Resolves "confirming" once the confirmation is shown, else
   * "applied" or "failed"; a plan that cannot be built rejects.
   */
  applyTyped: TypedApplyFn;
  confirmApply: (skipFuture: boolean) => Promise<void>;
  cancelApply: () => void;
}

/** Stores the skip choice: set at once, reverted silently when storing fails. */
export async function storeSkipChoice(page: PageState, skipFuture: boolean): Promise<void> {
  if (!skipFuture || page.skipApplyConfirm) return;
  page.setSkipApplyConfirm(true);
  try {
    await client.setSkipApplyConfirm(true);
  } catch (error) {
    console.warn(`set_skip_apply_confirm failed: ${client.failureText(error)}`);
    page.setSkipApplyConfirm(false);
  }
}

/** The candidate completed by the provider, else as it was. */
export async function enrichOrKeep(candidate: Candidate): Promise<Candidate> {
  try {
    return await client.enrichCandidate(candidate);
  } catch (error) {
    console.warn(`enrich_candidate failed for ${candidate.provider_id}:${candidate.id}: ${client.failureText(error)}`);
    return candidate;
  }
}

/**
 * The item the selection goes on to after an apply: the first after `itemId`
 * in the list's order that the status filter shows and that is neither
 * tagged nor in error.
 */
export function nextToDo(order: readonly LibraryItem[], itemId: string, filter: StatusFilter): LibraryItem | null {
  const at = order.findIndex((i) => i.id === itemId);
  for (let i = at + 1; i < order.length; i++) {
    const candidate = order[i];
    if (candidate.status !== 'tagged' && candidate.status !== 'error' && passesFilter(candidate, filter)) return candidate;
  }
  return null;
}

export function useApplyFlow(page: PageState): ApplyFlow {
  const pageRef = useRef(page);
  pageRef.current = page;
  const [pendingApply, setPending, pendingRef] = useMirroredState<PendingApply | null>(null);
  const [diffs, setDiffs] = useState<DirDiff[]>([]);
  const [diffsLoading, setDiffsLoading] = useState(false);
  const [diffsError, setDiffsError] = useState<string | null>(null);
  const [applyBusy, setBusy, busyRef] = useMirroredState(false);
  const inFlight = useRef(false);
  const diffRequest = useRef(0);

  useEffect(
    () =>
      page.lockSources.register('applyFlow', () => ({
        applyBusy: busyRef.current,
        applyInFlight: inFlight.current,
        pendingApply: pendingRef.current !== null,
      })),
    [page.lockSources],
  );

  /** The road of an apply of one of the item's own candidates. */
  const matchRoad = (item: LibraryItem): ApplyRoad => ({
    scannedKindId: item.scanned_kind_id,
    profileId: pageRef.current.tabView.resolveProfileIdForItem(item.id),
    updated: appliedItem,
    failed: (error) => pageRef.current.showToast(pageRef.current.copyRef.current.app.applyFailed(client.failureText(error))),
    selectsNext: true,
  });
  const typedRoad = (typed: TypedApply): ApplyRoad => ({ ...typed, selectsNext: false });

  /** Runs one apply; resolves whether it succeeded. */
  const runApply = async (item: LibraryItem, candidate: Candidate, road: ApplyRoad): Promise<boolean> => {
    const p = pageRef.current;
    const hooks = p.scanHooks;
    hooks.bumpItemRequestToken?.(item.id);
    setBusy(true);
    try {
      const kindId = p.tabRef.current.mediaKindId;
      const next = nextToDo(drawnOrder(p.tabView.grouped), item.id, p.filter);
      let report: client.AppliedReport;
      try {
        report = await client.applyMatch(item.src_paths, candidate, road.scannedKindId, road.profileId);
      } catch (error) {
        road.failed(error);
        return false;
      }
      const now = pageRef.current;
      now.setLibrary((items) => items.map((i) => (i.id === item.id ? road.updated(i, candidate, report) : i)));
      const app = now.copyRef.current.app;
      now.showToast(
        report.journal_warning
          ? app.taggedWithWarning(report.base_name, report.journal_warning)
          : app.tagged(report.base_name),
      );
      try {
        await now.scanHooks.refreshUndoHistory?.();
      } catch (error) {
        console.warn(`undo history refresh failed: ${client.failureText(error)}`);
      }
      if (pageRef.current.tabRef.current.mediaKindId === kindId) {
        // The keyboard goes on from the row the page selected (the next
        // item, else the applied one), not from the page body.
        const selected = road.selectsNext && next ? next.id : item.id;
        if (selected !== item.id) pageRef.current.setSelectedId(selected);
        pageRef.current.focusQueueItem(selected);
      }
      return true;
    } finally {
      setBusy(false);
      pageRef.current.scanHooks.releaseItemRequestToken?.(item.id);
    }
  };

  /** Shows the plan for confirmation and loads its folder changes. */
  const stage = (pending: PendingApply) => {
    setPending(pending);
    setDiffs([]);
    setDiffsError(null);
    setDiffsLoading(true);
    const request = ++diffRequest.current;
    client
      .diffApply(pending.plan)
      .then((reply) => {
        if (request === diffRequest.current) setDiffs(reply);
      })
      .catch((error: unknown) => {
        if (request === diffRequest.current) setDiffsError(client.failureText(error));
      })
      .finally(() => {
        if (request === diffRequest.current) setDiffsLoading(false);
      });
  };

  const apply = useCallback(async (candidateId: string) => {
    const p = pageRef.current;
    const selected = p.selectedItem;
    if (!selected || p.lock.refusesNewOperation(p.scanHooks.getMatchAllBusy?.() ?? false)) return;
    const item = p.libraryRef.current.find((i) => i.id === selected.id) ?? selected;
    const candidate = candidateOf(item, candidateId);
    if (!candidate) return;
    inFlight.current = true;
    try {
      const enriched = await enrichOrKeep(candidate);
      try {
        pageRef.current.setLibrary((items) => items.map((i) => (i.id === item.id ? withCandidate(i, candidate.id, enriched) : i)));
        const profileId = pageRef.current.tabView.resolveProfileIdForItem(item.id);
        const plan = await client.previewApply(item.src_paths, enriched, profileId);
        const now = pageRef.current;
        if (now.skipApplyConfirm && plan.conflicts.length === 0) {
          const current = now.libraryRef.current.find((i) => i.id === item.id) ?? item;
          await runApply(current, enriched, matchRoad(current));
          return;
        }
        stage({
          plan,
          itemId: item.id,
          candidateId: candidate.id,
          enrichedId: enriched.id,
          profileName: profileNameForCandidate(now.outputProfiles, profileId, enriched, now.copyRef.current.queue.profileNames),
        });
      } catch (error) {
        pageRef.current.showToast(pageRef.current.copyRef.current.app.buildApplyPlanFailed(client.failureText(error)));
      }
    } finally {
      inFlight.current = false;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const confirmApply = useCallback(async (skipFuture: boolean) => {
    const pending = pendingRef.current;
    const p = pageRef.current;
    if (!pending || p.lock.refusesConfirm()) return;
    inFlight.current = true;
    try {
      const item = p.libraryRef.current.find((i) => i.id === pending.itemId) ?? null;
      // The enriched candidate stands where the original was; a typed one is
      // not among the item's own.
      const candidate = pending.typed
        ? pending.typed.candidate
        : item
          ? (candidateOf(item, pending.enrichedId) ?? candidateOf(item, pending.candidateId))
          : null;
      setPending(null);
      await storeSkipChoice(p, skipFuture);
      if (!item || !candidate) return;
      await runApply(item, candidate, pending.typed ? typedRoad(pending.typed) : matchRoad(item));
    } finally {
      inFlight.current = false;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const applyTyped = useCallback(async (itemId: string, typed: TypedApply) => {
    const p = pageRef.current;
    const item = p.libraryRef.current.find((i) => i.id === itemId);
    if (!item) return 'failed' as const;
    inFlight.current = true;
    try {
      const plan = await client.previewApply(item.src_paths, typed.candidate, typed.profileId);
      const now = pageRef.current;
      if (now.skipApplyConfirm && plan.conflicts.length === 0) {
        const current = now.libraryRef.current.find((i) => i.id === item.id) ?? item;
        return (await runApply(current, typed.candidate, typedRoad(typed))) ? ('applied' as const) : ('failed' as const);
      }
      stage({
        plan,
        itemId: item.id,
        candidateId: typed.candidate.id,
        enrichedId: typed.candidate.id,
        profileName: profileNameForCandidate(now.outputProfiles, typed.profileId, typed.candidate, now.copyRef.current.queue.profileNames),
        typed,
      });
      return 'confirming' as const;
    } finally {
      inFlight.current = false;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const cancelApply = useCallback(() => {
    if (busyRef.current) return;
    setPending(null);
  }, []);

  return { pendingApply, diffs, diffsLoading, diffsError, applyBusy, inFlight, apply, applyTyped, confirmApply, cancelApply };
}
