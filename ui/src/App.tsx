import { PageRoot } from './shell/PageRoot';
import type { PageState } from './shell/PageRoot';
import { mediaKindLabel } from './i18n';
import { QueuePane } from './queue/QueuePane';
import type { GroupItemsAction } from './queue/QueuePane';
import type { QueueAction } from './queue/QueueToolbar';
import { SettingsDialog } from './settings/SettingsDialog';

const NO_JUST_MATCHED: ReadonlySet<string> = new Set();

/**
 * The toolbar actions whose controllers (match all, batch apply, undo) are
 * not part of the page yet: drawn disabled, with the lock's title.
 */
function pendingActions(page: PageState): {
  matchAll: QueueAction;
  applyMatched: QueueAction;
  undoLast: QueueAction;
  undoLastBatch: QueueAction;
  group: GroupItemsAction;
} {
  const app = page.copy.app;
  const busy = page.lock.activeDestructiveOp() || page.lock.pendingDestructiveOp();
  const items = page.filteredItems;
  const toMatch = items.filter(
    (i) => i.status !== 'tagged' && i.candidates.length === 0 && !!i.detected_query && !i.pinned_match,
  ).length;
  const batchable = items.filter(
    (i) => i.status === 'matched' && (i.candidates.length > 0 || !!i.pinned_match),
  ).length;
  const off = (title: string): QueueAction => ({ disabled: true, title, onClick: () => {} });
  return {
    matchAll: off(busy ? app.operationInProgress : toMatch === 0 ? app.nothingToMatch : app.matchAllCount(toMatch)),
    applyMatched: off(
      busy
        ? app.operationInProgress
        : batchable === 0
          ? app.noMatchedItemsTitle
          : batchable > 50
            ? app.tooManyMatchedItemsTitle(batchable)
            : app.applyMatchedCount(batchable),
    ),
    undoLast: off(busy ? app.operationInProgress : app.nothingToUndo),
    undoLastBatch: off(busy ? app.operationInProgress : app.noBatchToUndoTitle),
    group: { disabled: true, run: () => {} },
  };
}

export function renderMain(page: PageState) {
  const kind = page.activeMediaKind;
  // The table's label of the kind id, else the kind's own name.
  const tabName = mediaKindLabel(page.copy.top, { id: page.activeMediaKindId, display_name: kind?.display_name ?? '' });
  const actions = pendingActions(page);
  return (
    <QueuePane
      texts={page.copy.queue}
      items={page.filteredItems}
      selectedId={page.selectedItem?.id ?? null}
      justMatchedIds={NO_JUST_MATCHED}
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
      matchAll={actions.matchAll}
      applyMatched={actions.applyMatched}
      undoLast={actions.undoLast}
      undoLastBatch={actions.undoLastBatch}
      matchGroup={actions.group}
      applyGroup={actions.group}
      refreshGroup={actions.group}
      sidecarRefreshCounter={0}
    />
  );
}

export function renderDialogs(page: PageState) {
  return (
    <SettingsDialog
      open={page.showSettings}
      initialTab={page.settingsInitialTab}
      copy={page.copy}
      copyRef={page.copyRef}
      uiLanguage={page.uiLanguage}
      setUiLanguage={page.setUiLanguage}
      fastUndoPaths={page.fastUndoPaths}
      setFastUndoPaths={page.setFastUndoPaths}
      onClose={page.closeSettings}
    />
  );
}

export function App() {
  return <PageRoot renderMain={renderMain} renderDialogs={renderDialogs} />;
}
