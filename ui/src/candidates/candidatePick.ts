// The candidate the user points at or picks, its completion through
// enrich_candidate (cached by provider and candidate id for the life of the
// page), and matches pinned by an external id.

import { useCallback, useEffect, useRef, useState } from 'react';
import * as client from '../client';
import type { Candidate, ExternalIdKind } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem } from '../pageTypes';
import { activeProviderFor, lookupTargetKind, sameCandidate } from './itemState';

/** A candidate of one item, by candidate and provider id. */
export interface CandidateRef {
  itemId: string;
  candidateId: string;
  providerId: string;
}

export interface CandidatePickOptions {
  selectedItem: LibraryItem | null;
  libraryRef: { readonly current: LibraryItem[] };
  setLibrary: (update: (items: LibraryItem[]) => LibraryItem[]) => void;
  activeKindId: string | null;
  providerOverrides: Readonly<Record<string, string>>;
  defaultProviderForKind: (kindId: string | null | undefined) => string | null;
  getRequestToken: (itemId: string) => number;
  copyRef: { readonly current: Strings };
  showToast: (text: string) => void;
}

export interface CandidatePick {
  selectedCand: CandidateRef | null;
  hoveredCand: CandidateRef | null;
  detailCandidate: Candidate | null;
  stickySelected: Candidate | null;
  lookupByIdLoading: boolean;
  pickCandidate: (candidateId: string) => Promise<void>;
  hoverCandidate: (candidateId: string | null) => void;
  onLookupById: (idKind: ExternalIdKind, id: string) => Promise<void>;
  onUnpin: () => void;
  setSelectedCand: (ref: CandidateRef | null) => void;
  setHoveredCand: (ref: CandidateRef | null) => void;
  /** Clears the picked and the hovered candidate when they are the item's. */
  clearCandidatesOf: (itemId: string) => void;
}

const cacheKey = (c: Pick<Candidate, 'id' | 'provider_id'>) => `${c.provider_id}:${c.id}`;

function findIn(item: LibraryItem, ref: CandidateRef | null): Candidate | null {
  if (!ref || ref.itemId !== item.id) return null;
  return item.candidates.find((c) => c.id === ref.candidateId && c.provider_id === ref.providerId) ?? null;
}

/** What the detail pane shows for an item: hovered, picked, pinned, applied pick, first, applied metadata. */
export function detailCandidateFor(
  item: LibraryItem | null,
  hovered: CandidateRef | null,
  picked: CandidateRef | null,
): Candidate | null {
  if (!item) return null;
  return (
    findIn(item, hovered) ??
    findIn(item, picked) ??
    item.pinned_match?.candidate ??
    (item.picked_id ? item.candidates.find((c) => c.id === item.picked_id) : undefined) ??
    item.candidates[0] ??
    (item.status === 'tagged' ? item.applied_metadata : undefined) ??
    null
  );
}

export function useCandidatePick(options: CandidatePickOptions): CandidatePick {
  const opts = useRef(options);
  opts.current = options;
  const [selectedCand, setSelectedCand] = useState<CandidateRef | null>(null);
  const [hoveredCand, setHoveredCand] = useState<CandidateRef | null>(null);
  const [lookupByIdLoading, setLookupLoading] = useState(false);
  const cache = useRef(new Map<string, Candidate>());

  const selectedId = options.selectedItem?.id ?? null;
  useEffect(() => {
    setSelectedCand(null);
    setHoveredCand(null);
  }, [selectedId]);

  /** The selected item as the current library has it. */
  const currentSelected = (): LibraryItem | null => {
    const id = opts.current.selectedItem?.id;
    return id ? (opts.current.libraryRef.current.find((i) => i.id === id) ?? null) : null;
  };

  const replaceCandidate = (itemId: string, enriched: Candidate) => {
    opts.current.setLibrary((items) =>
      items.map((item) =>
        item.id === itemId && item.candidates.some((c) => sameCandidate(c, enriched))
          ? { ...item, candidates: item.candidates.map((c) => (sameCandidate(c, enriched) ? enriched : c)) }
          : item,
      ),
    );
  };

  const enrich = useCallback(async (itemId: string, candidate: Candidate) => {
    const key = cacheKey(candidate);
    const cached = cache.current.get(key);
    if (cached) {
      replaceCandidate(itemId, cached);
      return;
    }
    const token = opts.current.getRequestToken(itemId);
    let enriched: Candidate;
    try {
      enriched = await client.enrichCandidate(candidate);
    } catch (error) {
      console.warn(`enrich_candidate failed for ${key}: ${client.failureText(error)}`);
      return;
    }
    if (opts.current.getRequestToken(itemId) !== token) return;
    cache.current.set(key, enriched);
    replaceCandidate(itemId, enriched);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const pickCandidate = useCallback(
    async (candidateId: string) => {
      const item = currentSelected();
      const candidate = item?.candidates.find((c) => c.id === candidateId);
      if (!item || !candidate) return;
      const pin = item.pinned_match;
      if (pin && !sameCandidate(pin.candidate, candidate)) {
        const app = opts.current.copyRef.current.app;
        const replace = await client
          .confirmWarning(app.replacePinnedMatchConfirm, {
            title: app.replacePinnedMatchTitle,
            okLabel: app.replacePinnedMatchOk,
          })
          .catch(() => false);
        if (!replace) return;
        opts.current.setLibrary((items) =>
          items.map((i) => (i.id === item.id ? { ...i, pinned_match: undefined } : i)),
        );
      }
      setSelectedCand({ itemId: item.id, candidateId: candidate.id, providerId: candidate.provider_id });
      void enrich(item.id, candidate);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [enrich],
  );

  const hoverCandidate = useCallback(
    (candidateId: string | null) => {
      const item = currentSelected();
      const candidate = candidateId === null ? undefined : item?.candidates.find((c) => c.id === candidateId);
      if (!item || !candidate) {
        setHoveredCand(null);
        return;
      }
      setHoveredCand({ itemId: item.id, candidateId: candidate.id, providerId: candidate.provider_id });
      void enrich(item.id, candidate);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [enrich],
  );

  const onLookupById = useCallback(async (idKind: ExternalIdKind, id: string) => {
    const o = opts.current;
    const item = currentSelected();
    if (!item) return;
    const providerId = activeProviderFor(item, o.providerOverrides, o.activeKindId, o.defaultProviderForKind);
    if (!providerId) {
      o.showToast(o.copyRef.current.app.noActiveProvider);
      return;
    }
    const request: client.IdLookupRequest = {
      id_kind: idKind,
      id: id.trim(),
      target_kind: lookupTargetKind(o.activeKindId),
      detected_query: item.detected_query ?? null,
      active_tab_kind_id: o.activeKindId ?? '',
    };
    const token = o.getRequestToken(item.id);
    setLookupLoading(true);
    try {
      const found = await client.lookupProviderById(providerId, request);
      if (opts.current.getRequestToken(item.id) !== token) return;
      opts.current.setLibrary((items) =>
        items.map((i) =>
          i.id === item.id
            ? {
                ...i,
                pinned_match: {
                  id_kind: idKind,
                  id: request.id,
                  candidate: found,
                  resolved_via_provider_id: providerId,
                  pinned_at: new Date().toISOString(),
                },
                candidates: [],
                picked_id: null,
                error: undefined,
                status: 'matched',
              }
            : i,
        ),
      );
      opts.current.showToast(opts.current.copyRef.current.app.pinned(found.title || found.external_id));
    } catch (error) {
      if (opts.current.getRequestToken(item.id) !== token) return;
      const c = opts.current.copyRef.current;
      opts.current.showToast(client.providerFailureText(error, c.providerError));
    } finally {
      setLookupLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onUnpin = useCallback(() => {
    const item = currentSelected();
    if (!item) return;
    opts.current.setLibrary((items) =>
      items.map((i) =>
        i.id === item.id
          ? { ...i, pinned_match: undefined, candidates: [], picked_id: null, error: undefined, status: 'untagged' }
          : i,
      ),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const clearCandidatesOf = useCallback((itemId: string) => {
    setSelectedCand((ref) => (ref?.itemId === itemId ? null : ref));
    setHoveredCand((ref) => (ref?.itemId === itemId ? null : ref));
  }, []);

  const item = options.selectedItem;
  const stickySelected = item ? findIn(item, selectedCand) : null;
  return {
    selectedCand,
    hoveredCand,
    detailCandidate: detailCandidateFor(item, hoveredCand, selectedCand),
    stickySelected,
    lookupByIdLoading,
    pickCandidate,
    hoverCandidate,
    onLookupById,
    onUnpin,
    setSelectedCand,
    setHoveredCand,
    clearCandidatesOf,
  };
}
