import { Suspense, useState } from 'react';
import { lazyDialog } from './client';
import type { ReactNode } from 'react';
import { PageRoot } from './shell/PageRoot';
import type { PageState } from './shell/PageRoot';
import { mediaKindLabel } from './i18n';
import { QueuePane } from './queue/QueuePane';
import type { GroupItemsAction } from './queue/QueuePane';
import type { QueueAction } from './queue/QueueToolbar';
import { MainLayout } from './candidates/MainLayout';
import { ApplyLayer } from './apply/ApplyLayer';
import type { ApplyControllers } from './apply/ApplyLayer';
import { isBatchable, MAX_BATCH } from './apply';
import { InPlaceEditLayer } from './manualEdit/InPlaceEditLayer';
import type { InPlaceEdits } from './manualEdit/InPlaceEditLayer';
import { CompareLayer } from './compare/CompareLayer';

import { UndoDialogs, undoToolbarActions } from './undo/UndoViews';

// The dialogs the user opens load their code after the page (lazyDialog).
const InfoDialog = lazyDialog(() => import('./about/InfoDialog').then((m) => m.InfoDialog));
const SettingsDialog = lazyDialog(() => import('./settings/SettingsDialog').then((m) => m.SettingsDialog));

/** Draws a dialog from its first opening on (it stays mounted, closed, after). */
function OnceOpened({ open, children }: { open: boolean; children: ReactNode }) {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  return opened || open ? <Suspense fallback={null}>{children}</Suspense> : null;
}

// The batchable count of each items list, worked out once per list: a
// selection draws the toolbar again with the same list.
const batchableCounts = new WeakMap<readonly unknown[], number>();
function batchableCount(items: PageState['filteredItems']): number {
  let count = batchableCounts.get(items);
  if (count === undefined) {
    count = items.filter(isBatchable).length;
    batchableCounts.set(items, count);
  }
  return count;
}

/**
 * The toolbar and group actions that run through the batch controller (the
 * undo actions come from the undo controller).
 */
function pendingActions(page: PageState, apply: ApplyControllers, edits: InPlaceEdits): {
  applyMatched: QueueAction;
  group: GroupItemsAction;
  applyGroup: GroupItemsAction;
} {
  const app = page.copy.app;
  const busy = page.lock.activeDestructiveOp() || page.lock.pendingDestructiveOp();
  const items = page.filteredItems;
  const batchable = batchableCount(items);
  const matchAllBusy = page.scanHooks.getMatchAllBusy?.() ?? false;
  // More than MAX_BATCH items leave the button enabled: the click reports the limit.
  const applyMatchedDisabled = busy || matchAllBusy || batchable === 0;
  return {
    applyMatched: {
      disabled: applyMatchedDisabled,
      onClick: () => void apply.batch.applyMatched(),
      title: apply.batch.batchBusy
        ? app.batchApplyInProgress
        : busy
          ? app.operationInProgress
          : matchAllBusy
            ? app.matchAllInProgress
            : batchable === 0
              ? app.noMatchedItemsTitle
              : batchable > MAX_BATCH
                ? app.tooManyMatchedItemsTitle(batchable)
                : app.applyMatchedCount(batchable),
    },
    group: { disabled: busy || matchAllBusy, run: (groupItems, key) => void edits.tvRefresh.refreshTvSharedSidecars(groupItems, key) },
    applyGroup: { disabled: applyMatchedDisabled, run: (groupItems, key) => void apply.batch.applyMatched(groupItems, key) },
  };
}

export function renderMain(page: PageState) {
  return <CompareLayer page={page}>{() => renderMainArea(page)}</CompareLayer>;
}

function renderMainArea(page: PageState) {
  const kind = page.activeMediaKind;
  // The table's label of the kind id, else the kind's own name.
  const tabName = mediaKindLabel(page.copy.top, { id: page.activeMediaKindId, display_name: kind?.display_name ?? '' });
  const undoActions = undoToolbarActions(page);
  return (
    <ApplyLayer page={page}>
      {(apply) => (
      <InPlaceEditLayer page={page}>
      {(edits) => {
        const actions = pendingActions(page, apply, edits);
        return (
    <MainLayout
      page={page}
      renderQueue={(matching) => (
    <QueuePane
      texts={page.copy.queue}
      items={page.filteredItems}
      selectedId={page.selectedItem?.id ?? null}
      focusRequest={page.queueFocus}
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
      scanning={page.libraryScan.activeScanning}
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
      applyGroup={actions.applyGroup}
      refreshGroup={actions.group}
      sidecarRefreshCounter={edits.tvRefresh.sidecarRefreshNonce}
    />
      )}
    />
        );
      }}
      </InPlaceEditLayer>
      )}
    </ApplyLayer>
  );
}

export function renderDialogs(page: PageState) {
  return (
    <>
      <OnceOpened open={page.showAbout}>
        <InfoDialog
          open={page.showAbout}
          onClose={page.closeAbout}
          providers={page.providers}
          about={page.copy.about}
          privacy={page.copy.privacy}
          feedback={page.copy.feedback}
          closeLabel={page.copy.common.close}
        />
      </OnceOpened>
      <OnceOpened open={page.showSettings}>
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
          onKeySaved={page.clearKeyErrors}
        />
      </OnceOpened>
      <UndoDialogs page={page} />
    </>
  );
}

export function App() {
  return <PageRoot renderMain={renderMain} renderDialogs={renderDialogs} />;
}
