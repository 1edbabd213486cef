// The refresh of a TV group's show and season files (tvshow.nfo, season.nfo
// and their artwork) from the episodes applied in it, after the user
// confirmed the files it rewrites.

import { useCallback, useEffect, useRef, useState } from 'react';
import * as client from '../client';
import type { TvSharedRefreshItem } from '../client';
import { useMirroredState } from '../apply/mirroredState';
import type { PageState } from '../shell/PageRoot';
import type { LibraryItem } from '../pageTypes';

export interface TvSharedRefresh {
  tvSharedRefreshBusy: boolean;
  /** Raised after every refresh that wrote: the queue checks sidecar presence again. */
  sidecarRefreshNonce: number;
  refreshTvSharedSidecars: (items: readonly LibraryItem[], groupKey: string) => Promise<void>;
}

/** The tagged TV episodes among the group's items, in their current versions, as the core takes them. */
export function refreshItems(given: readonly LibraryItem[], current: readonly LibraryItem[]): TvSharedRefreshItem[] {
  const byId = new Map(current.map((i) => [i.id, i] as const));
  const out: TvSharedRefreshItem[] = [];
  for (const g of given) {
    const item = byId.get(g.id) ?? g;
    const applied = item.applied_metadata;
    if (item.status !== 'tagged' || applied?.media_kind !== 'tv_episode' || item.src_paths.length === 0) continue;
    out.push({ src_paths: item.src_paths, candidate: applied });
  }
  return out;
}

export function useTvSharedRefresh(page: PageState): TvSharedRefresh {
  const pageRef = useRef(page);
  pageRef.current = page;
  const [tvSharedRefreshBusy, setBusy, busyRef] = useMirroredState(false);
  const [sidecarRefreshNonce, setNonce] = useState(0);

  useEffect(
    () => page.lockSources.register('tvSharedRefresh', () => ({ tvRefreshBusy: busyRef.current })),
    [page.lockSources, busyRef],
  );

  const refreshTvSharedSidecars = useCallback(async (groupItems: readonly LibraryItem[], groupKey: string) => {
    const p = pageRef.current;
    if (p.lock.refusesNewOperation(p.scanHooks.getMatchAllBusy?.() ?? false)) return;
    const app = () => pageRef.current.copyRef.current.app;
    const items = refreshItems(groupItems, p.libraryRef.current);
    if (items.length === 0) {
      p.showToast(app().noTaggedTvItemsRefresh);
      return;
    }
    const profileId = p.tabView.resolveProfileIdForGroupKey(groupKey);
    setBusy(true);
    try {
      const plan = await client.previewTvSharedSidecars(items, profileId);
      if (plan.targets.length === 0) {
        pageRef.current.showToast(app().noSharedSidecarsRefresh);
        return;
      }
      const ok = await client.confirmWarning(app().refreshSharedConfirm(plan.targets.length, plan.profile_name), {
        title: app().refreshSharedTitle,
        okLabel: app().refreshSharedOk,
      });
      if (!ok) return;
      const report = await client.applyTvSharedSidecars(items, profileId);
      client.bumpImages(report.overwritten);
      setNonce((n) => n + 1);
      pageRef.current.showToast(app().refreshedShared(report.overwritten.length));
    } catch (error) {
      pageRef.current.showToast(app().refreshSharedFailed(client.failureText(error)));
    } finally {
      setBusy(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return { tvSharedRefreshBusy, sidecarRefreshNonce, refreshTvSharedSidecars };
}
