// The main area: the queue on the left, the candidates of the selected item
// in the middle and, when there is one, the detail candidate on the right.
// It owns the two candidates controllers and hands them to the queue and to
// the page's hooks.

import type { ReactNode } from 'react';
import { palette } from '../client';
import type { PageState } from '../shell/PageRoot';
import { useCandidateMatching } from './candidateMatching';
import type { CandidateMatching } from './candidateMatching';
import { useCandidatePick } from './candidatePick';
import { CandidatesPane } from './CandidatesPane';
import { DetailPane } from './DetailPane';
import { activeProviderFor } from './itemState';
import { MatchAllProgressDialog } from './MatchAllProgressDialog';
import { detailUndoAction } from '../undo/UndoViews';

export interface MainLayoutProps {
  page: PageState;
  /** Draws the queue column with the matching controller's actions. */
  renderQueue: (matching: CandidateMatching) => ReactNode;
}

export function MainLayout({ page, renderQueue }: MainLayoutProps) {
  const activeKindId = page.activeMediaKindId || null;
  const pickClear: { current: (itemId: string) => void } = { current: () => {} };
  const matching = useCandidateMatching({
    library: page.library,
    libraryRef: page.libraryRef,
    setLibrary: page.setLibrary,
    filteredItems: page.filteredItems,
    selectedItem: page.selectedItem,
    setSelectedId: page.setSelectedId,
    activeKindId,
    defaultProviderForKind: page.defaultProviderForKind,
    providers: page.providers,
    copyRef: page.copyRef,
    showToast: page.showToast,
    lock: page.lock,
    clearCandidatesOf: (itemId) => pickClear.current(itemId),
  });
  const pick = useCandidatePick({
    selectedItem: page.selectedItem,
    libraryRef: page.libraryRef,
    setLibrary: page.setLibrary,
    activeKindId,
    providerOverrides: matching.providerOverrides,
    defaultProviderForKind: page.defaultProviderForKind,
    getRequestToken: matching.getRequestToken,
    copyRef: page.copyRef,
    showToast: page.showToast,
  });
  pickClear.current = pick.clearCandidatesOf;

  // The hooks through which the scan, the row clicks and the write
  // controllers reach the candidates controllers.
  const hooks = page.scanHooks;
  hooks.clearHoveredCandidate = () => pick.setHoveredCand(null);
  hooks.clearSearchText = () => matching.setSearchQuery('');
  hooks.afterRescan = (ids) => matching.onRescan(activeKindId, ids);
  hooks.getMatchAllBusy = matching.getMatchAllBusy;
  hooks.bumpItemRequestToken = matching.bumpItemRequestToken;
  hooks.releaseItemRequestToken = matching.releaseItemRequestToken;
  hooks.getProviderOverrides = () => matching.providerOverrides;

  const item = page.selectedItem;
  const activeProviderId = activeProviderFor(item, matching.providerOverrides, activeKindId, page.defaultProviderForKind);
  const detail = pick.detailCandidate;
  const lockBusy = page.lock.activeDestructiveOp() || page.lock.pendingDestructiveOp();
  const progress = matching.matchAllProgress;

  return (
    <>
      {renderQueue(matching)}
      {item ? (
        <CandidatesPane
          item={item}
          texts={page.copy.candidates}
          common={page.copy.common}
          searchQuery={matching.searchQuery}
          setSearchQuery={matching.setSearchQuery}
          isSearching={matching.isSearching}
          onSearchSubmit={matching.onSearchSubmit}
          onProviderChange={matching.onProviderChange}
          onSkip={matching.onSkip}
          providers={page.providers}
          visibleProviders={page.visibleProviders}
          providersLoaded={page.providersLoaded}
          pluginProviderIds={page.pluginProviderIds}
          activeProviderId={activeProviderId}
          stickySelected={pick.stickySelected}
          lookupByIdLoading={pick.lookupByIdLoading}
          pickCandidate={(id) => void pick.pickCandidate(id)}
          hoverCandidate={pick.hoverCandidate}
          onLookupById={(kind, id) => void pick.onLookupById(kind, id)}
          onUnpin={pick.onUnpin}
          onEditManually={hooks.openManualEdit}
        />
      ) : (
        <div
          data-testid="main-empty"
          style={{ flex: 1, display: 'flex', alignItems: 'center', justifyContent: 'center', color: palette.fg3, fontSize: 13 }}
        >
          {page.copy.app.addFolderHint}
        </div>
      )}
      {item && detail ? (
        <DetailPane
          item={item}
          candidate={detail}
          texts={page.copy.detail}
          onApply={hooks.applyCandidate}
          applyDisabled={matching.matchAllBusy || lockBusy}
          onCompare={hooks.openCompare}
          undo={detailUndoAction(page)}
        />
      ) : null}
      {matching.matchAllBusy && progress && progress.total > 0 ? (
        <MatchAllProgressDialog progress={progress} texts={page.copy.matchAllProgress} />
      ) : null}
      {hooks.drawCompareDialogs?.(page)}
    </>
  );
}
