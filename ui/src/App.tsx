import { PageRoot } from './shell/PageRoot';
import type { PageState } from './shell/PageRoot';
import { mediaKindLabel } from './i18n';
import { QueuePane } from './queue/QueuePane';
import type { GroupItemsAction } from './queue/QueuePane';
import type { QueueAction } from './queue/QueueToolbar';
import { MainLayout } from './candidates/MainLayout';
import { UndoDialogs, undoToolbarActions } from './undo/UndoViews';

/**
 * The toolbar actions whose controllers (batch apply) are
 * not part of the page yet: drawn disabled, with the lock's title.
 */
function pendingActions(page: PageState): {
  applyMatched: QueueAction;
  group: GroupItemsAction;
} {
  const app = page.copy.app;
  const busy = page.lock.activeDestructiveOp() || page.lock.pendingDestructiveOp();
  const items = page.filteredItems;
  const batchable = items.filter(
    (i) => i.status === 'matched' && (i.candidates.length > 0 || !!i.pinned_match),
  ).length;
  const off = (title: string): QueueAction => ({ disabled: true, title, onClick: () => {} });
  return {
    applyMatched: off(
      busy
        ? app.operationInProgress
        : batchable === 0
          ? app.noMatchedItemsTitle
          : batchable > 50
            ? app.tooManyMatchedItemsTitle(batchable)
            : app.applyMatchedCount(batchable),
    ),
    group: { disabled: true, run: () => {} },
  };
}

export function renderMain(page: PageState) {
  const kind = page.activeMediaKind;
  // The table's label of the kind id, else the kind's own name.
  const tabName = mediaKindLabel(page.copy.top, { id: page.activeMediaKindId, display_name: kind?.display_name ?? '' });
  const actions = pendingActions(page);
  const undoActions = undoToolbarActions(page);
  return (
    <MainLayout
      page={page}
      renderQueue={(matching) => (
    <QueuePane
      texts={page.copy.queue}
      items={page.filteredItems}
      selectedId={page.selectedItem?.id ?? null}
      justMatchedIds={matching.justMatchedIds}
      filter={page.filter}
      onFilter={page.setFilter}
      kindId={page.activeMediaKindId || null}
      kindDefaultStrategy={kind?.default_grouping_strategy}
      view={page.tabView}
      outputProfiles={page.outputProfiles}
      appDefaultProfileId={page.appDefaultProfileId}
      effectiveProfileId={page.activeProfileId}
      folderPath={page.libraryScan.activeFolderPath}
      tabName={tabName}
      onSelect={(id) => {
        page.setSelectedId(id);
        page.scanHooks.clearHoveredCandidate?.();
        page.scanHooks.clearSearchText?.();
      }}
      onAddFolder={() => void page.libraryScan.onAddFolder()}
      onRescan={() => void page.libraryScan.onRescan()}
      matchAll={matching.matchAllAction}
      applyMatched={actions.applyMatched}
      undoLast={undoActions.undoLast}
      undoLastBatch={undoActions.undoLastBatch}
      matchGroup={matching.matchGroupAction}
      applyGroup={actions.group}
      refreshGroup={actions.group}
      sidecarRefreshCounter={0}
    />
      )}
    />
  );
}

export function App() {
  return <PageRoot renderMain={renderMain} renderDialogs={(page) => <UndoDialogs page={page} />} />;
}
