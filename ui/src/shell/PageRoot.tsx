// The top component of the page: the state several views share, the start-up
// loads, the operation lock, and the window frame. Views and controllers reach
// the shared state through `PageContext`; they register their lock flags with
// `lockSources` and draw into the main area and dialog slots.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import type { ReactNode } from 'react';
import type { Candidate, MediaKindInfo, ProviderInfo, UndoRecord, UndoReport } from '../client';
import { AppShell } from './AppShell';
import { defaultProviderForKind, fallbackTabKind, useAppBootstrap } from './appBootstrap';
import type { BootstrapState } from './appBootstrap';
import { createOperationLock, LockSources } from './operationLock';
import type { OperationLock } from './operationLock';
import { useToast } from './toast';
import type {
  KeyService,
  LibraryItem,
  QueueFocusRequest,
  Tab,
  StatusFilter,
  SettingsTab,
  TypedApplyFn,
} from '../pageTypes';
import type { TabUiState } from '../queue/grouping';
import { sameIds } from '../queue/grouping';
import { useLibraryScan } from '../queue/libraryScan';
import type { LibraryScan } from '../queue/libraryScan';
import { useTabViewState } from '../queue/tabViewState';
import type { TabViewState } from '../queue/tabViewState';
import { resolveProfileId } from '../queue/profiles';
import { useUndo } from '../undo/undoController';
import { moveBack } from '../undo/undoRules';
import type { UndoController } from '../undo/undoController';

/** Providers whose lookup by external id is not offered (plugin providers are all others). */
const NON_PLUGIN_PROVIDER_IDS = new Set(['fixture', 'tmdb', 'javbus', 'magnet']);

/**
 * Hooks that controllers built later register (as they register lock flags):
 * the candidates pane clears its hovered candidate and search text and cleans
 * up after a rescan through them.
 */
export interface ScanHooks {
  clearHoveredCandidate?: () => void;
  clearSearchText?: () => void;
  afterRescan?: (replacedIds: string[]) => void;
  /** Match all runs (the write controllers refuse to start meanwhile). */
  getMatchAllBusy?: () => boolean;
  /** Holds an item around an apply or a manual edit: its searches in flight are superseded. */
  bumpItemRequestToken?: (itemId: string) => void;
  releaseItemRequestToken?: (itemId: string) => void;
  /** The detail pane's "Apply this match" and the candidates pane's "Edit manually". */
  applyCandidate?: (candidate: Candidate) => void;
  openManualEdit?: () => void;
  /** The apply controller's confirmed apply of a typed candidate (the hand edit of an untagged item). */
  applyTypedCandidate?: TypedApplyFn;
  /** The undo controller's refreshers, read again after every apply. */
  refreshUndoHistory?: () => void | Promise<void>;
  refreshLastBatchId?: () => void | Promise<void>;
  /** The undo controller's move-back rule for one undone record. */
  applyUndoToLibrary?: (record: UndoRecord, report: UndoReport) => void;
  /** The batch controller's undo of a whole batch (after the undo controller's checks). */
  runBatchUndo?: (batchId: string) => Promise<void>;
  /** The provider each item was switched to in the candidates pane (the manual edit's provider). */
  getProviderOverrides?: () => Readonly<Record<string, string>>;
  /** The detail pane's "Compare with applied", and the compare and Replace dialogs. */
  openCompare?: () => void;
  drawCompareDialogs?: (page: PageState) => ReactNode;
}

export interface PageState extends BootstrapState<TabUiState> {
  tab: Tab;
  setTab: (tab: Tab) => void;
  selectTab: (kindId: string) => void;
  library: LibraryItem[];
  setLibrary: (update: LibraryItem[] | ((items: LibraryItem[]) => LibraryItem[])) => void;
  /** Always the current library, for handlers that finish after an await. */
  libraryRef: { readonly current: LibraryItem[] };
  selectedId: string | null;
  setSelectedId: (id: string | null) => void;
  /** The queue row that should take the focus next (the item an operation left selected); a new request has a new serial. */
  queueFocus: QueueFocusRequest | null;
  /** Focuses the item's row, or with null the queue (its selected row, else the list). */
  focusQueueItem: (itemId: string | null) => void;
  filter: StatusFilter;
  setFilter: (filter: StatusFilter) => void;
  /**
   * A key of the service was saved: the errors that searches got for want
   * of it are no longer true, and those items can be searched again.
   */
  clearKeyErrors: (service: KeyService) => void;
  toast: string | null;
  showToast: (text: string) => void;
  setToast: (text: string | null) => void;
  showAbout: boolean;
  showUndoHistory: boolean;
  showSettings: boolean;
  settingsInitialTab: SettingsTab;
  openAbout: () => void;
  closeAbout: () => void;
  openUndoHistory: () => void;
  closeUndoHistory: () => void;
  openSettings: (tab?: SettingsTab) => void;
  closeSettings: () => void;
  // Derived.
  activeMediaKindId: string;
  activeMediaKind: MediaKindInfo | null;
  visibleProviders: ProviderInfo[];
  pluginProviderIds: string[];
  defaultProviderForKind: (kindId: string | null | undefined) => string | null;
  /** Items of the active tab. */
  filteredItems: LibraryItem[];
  /** The selected item, else the first filtered item. */
  selectedItem: LibraryItem | null;
  activeTabUiState: TabUiState;
  /** The tab's output profile (app default and tab choice, no group). */
  activeProfileId: string | null;
  /** Always the current tab, for handlers that finish after an await. */
  tabRef: { readonly current: Tab };
  libraryScan: LibraryScan;
  tabView: TabViewState;
  scanHooks: ScanHooks;
  undo: UndoController;
  // The lock.
  lock: OperationLock;
  lockSources: LockSources;
}

const PageContext = createContext<PageState | null>(null);

/** The shared page state, for views drawn inside `PageRoot`. */
export function usePage(): PageState {
  const page = useContext(PageContext);
  if (!page) throw new Error('usePage outside PageRoot');
  return page;
}

export interface PageRootProps {
  /** The main area; later views draw the queue, candidates and detail panes here. */
  renderMain?: (page: PageState) => ReactNode;
  /** The dialogs and overlays, in stacking order. */
  renderDialogs?: (page: PageState) => ReactNode;
}

export function PageRoot({ renderMain, renderDialogs }: PageRootProps) {
  const { toast, showToast, setToast } = useToast();
  const boot = useAppBootstrap<TabUiState>({ showToast });

  const [tab, setTab] = useState<Tab>({ kind: 'media', mediaKindId: 'movie' });
  const tabRef = useRef<Tab>(tab);
  tabRef.current = tab;
  const [library, setLibraryState] = useState<LibraryItem[]>([]);
  const libraryRef = useRef<LibraryItem[]>(library);
  const setLibrary = useCallback((update: LibraryItem[] | ((items: LibraryItem[]) => LibraryItem[])) => {
    const next = typeof update === 'function' ? update(libraryRef.current) : update;
    libraryRef.current = next;
    setLibraryState(next);
  }, []);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [queueFocus, setQueueFocus] = useState<QueueFocusRequest | null>(null);
  const focusQueueItem = useCallback(
    (itemId: string | null) => setQueueFocus((prev) => ({ itemId, serial: (prev?.serial ?? 0) + 1 })),
    [],
  );
  const [filter, setFilter] = useState<StatusFilter>('all');
  const clearKeyErrors = useCallback(
    (service: KeyService) =>
      setLibrary((items) => {
        const stale = (i: LibraryItem) => i.key_error?.service === service && i.error === i.key_error.error;
        if (!items.some(stale)) return items;
        return items.map((i) =>
          stale(i)
            ? {
                ...i,
                status: i.status === 'error' ? (i.candidates.length > 0 ? 'matched' : 'untagged') : i.status,
                error: undefined,
                key_error: undefined,
              }
            : i,
        );
      }),
    [setLibrary],
  );
  const [showAbout, setShowAbout] = useState(false);
  const [showUndoHistory, setShowUndoHistory] = useState(false);
  const [showSettings, setShowSettings] = useState(false);
  const [settingsInitialTab, setSettingsInitialTab] = useState<SettingsTab>('general');

  // Whenever the kinds or the tab change, an unlisted tab falls back to "movie", else the first kind.
  const { mediaKinds } = boot;
  useEffect(() => {
    const kindId = fallbackTabKind(mediaKinds, tab.mediaKindId);
    if (kindId !== tab.mediaKindId) setTab({ kind: 'media', mediaKindId: kindId });
  }, [mediaKinds, tab.mediaKindId]);

  useEffect(() => {
    document.documentElement.lang = boot.uiLanguage;
  }, [boot.uiLanguage]);

  const lockSourcesRef = useRef<LockSources | null>(null);
  if (!lockSourcesRef.current) lockSourcesRef.current = new LockSources();
  const lockSources = lockSourcesRef.current;
  const lock = useMemo(() => createOperationLock(() => lockSources.read()), [lockSources]);

  const { refreshAfterSettings, pluginDefaultProvidersByKind, providers } = boot;
  const activeMediaKindId = tab.mediaKindId;
  const activeMediaKind = mediaKinds.find((k) => k.id === activeMediaKindId) ?? null;
  const visibleProviders = useMemo(
    () => providers.filter((p) => p.supported_kinds.includes(activeMediaKindId)),
    [providers, activeMediaKindId],
  );
  const pluginProviderIds = useMemo(
    () => providers.filter((p) => !NON_PLUGIN_PROVIDER_IDS.has(p.id)).map((p) => p.id),
    [providers],
  );
  const defaultProvider = useCallback(
    (kindId: string | null | undefined) => defaultProviderForKind(kindId, pluginDefaultProvidersByKind, mediaKinds),
    [pluginDefaultProvidersByKind, mediaKinds],
  );

  const scanHooksRef = useRef<ScanHooks>({});
  const { copyRef } = boot;
  const appTextsRef = useMemo(
    () => ({
      get current() {
        return copyRef.current.app;
      },
    }),
    [copyRef],
  );
  const libraryScan = useLibraryScan({
    tabRef,
    libraryRef,
    setLibrary,
    setSelectedId,
    clearHoveredCandidate: () => scanHooksRef.current.clearHoveredCandidate?.(),
    afterRescan: (ids) => scanHooksRef.current.afterRescan?.(ids),
    showToast,
    appTextsRef,
  });
  const tabView = useTabViewState({
    library,
    tab,
    mediaKinds,
    tabUiState: boot.tabUiState,
    setTabUiState: boot.setTabUiState,
    outputProfiles: boot.outputProfiles,
    appDefaultProfileId: boot.appDefaultProfileId,
    activeFolderPath: libraryScan.activeFolderPath,
    copy: boot.copy,
    appTextsRef,
    showToast,
  });
  const { filteredItems, activeTabUiState } = tabView;

  // Selection upkeep: a selection outside the tab moves to the tab's first item.
  // Raised only when the tab's ids change, not when items are replaced in place.
  const idsSeen = useRef<{ items: readonly LibraryItem[]; version: number }>({ items: [], version: 0 });
  const filteredIds = useMemo(() => {
    const seen = idsSeen.current;
    if (!sameIds(seen.items, filteredItems)) seen.version++;
    seen.items = filteredItems;
    return seen.version;
  }, [filteredItems]);
  useEffect(() => {
    if (selectedId !== null && filteredItems.some((item) => item.id === selectedId)) return;
    const first = filteredItems[0]?.id ?? null;
    if (first !== selectedId) setSelectedId(first);
    // Only a change of the kind or of the tab's ids re-checks, never the status filter.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeMediaKindId, filteredIds]);
  const selectedItem =
    library.find((item) => item.id === selectedId) ?? filteredItems[0] ?? null;
  const activeProfileId = resolveProfileId(
    boot.outputProfiles,
    null,
    activeTabUiState.profileId ?? null,
    boot.appDefaultProfileId,
  );

  const undo = useUndo({
    setLibrary,
    selectedItem,
    activeKindId: activeMediaKindId,
    tabRef,
    copyRef,
    showToast,
    lock,
    lockSources,
    getMatchAllBusy: () => scanHooksRef.current.getMatchAllBusy?.() ?? false,
    // The batch controller (drawn with the main area) undoes batches.
    runBatchUndo: async (batchId) => {
      await scanHooksRef.current.runBatchUndo?.(batchId);
    },
    rescan: libraryScan.rescan,
    focusRestored: (paths) => {
      const restored = new Set(paths.map((path) => path.normalize('NFC')));
      const kindId = tabRef.current.mediaKindId;
      const item = libraryRef.current.find(
        (i) => i.scanned_kind_id === kindId && i.src_paths.some((path) => restored.has(path.normalize('NFC'))),
      );
      if (!item) return;
      setSelectedId(item.id);
      focusQueueItem(item.id);
    },
  });
  // The apply and batch controllers read the journal again after every apply
  // and repair the queue after a batch undo through the undo controller.
  scanHooksRef.current.refreshUndoHistory = () => undo.refreshUndoRecords();
  scanHooksRef.current.refreshLastBatchId = () => undo.refreshLastBatchId();
  scanHooksRef.current.applyUndoToLibrary = (record, report) =>
    setLibrary((items) => moveBack(items, record, report));

  const page: PageState = {
    ...boot,
    tab,
    setTab,
    selectTab: (kindId) => setTab({ kind: 'media', mediaKindId: kindId }),
    library,
    setLibrary,
    libraryRef,
    selectedId,
    setSelectedId,
    queueFocus,
    focusQueueItem,
    filter,
    setFilter,
    clearKeyErrors,
    toast,
    showToast,
    setToast,
    showAbout,
    showUndoHistory,
    showSettings,
    settingsInitialTab,
    openAbout: () => setShowAbout(true),
    closeAbout: () => setShowAbout(false),
    openUndoHistory: () => setShowUndoHistory(true),
    closeUndoHistory: () => setShowUndoHistory(false),
    openSettings: (initial = 'general') => {
      setSettingsInitialTab(initial);
      setShowSettings(true);
    },
    closeSettings: () => {
      setShowSettings(false);
      refreshAfterSettings();
    },
    activeMediaKindId,
    activeMediaKind,
    visibleProviders,
    pluginProviderIds,
    defaultProviderForKind: defaultProvider,
    filteredItems,
    selectedItem,
    activeTabUiState,
    activeProfileId,
    tabRef,
    libraryScan,
    tabView,
    scanHooks: scanHooksRef.current,
    undo,
    lock,
    lockSources,
  };

  return (
    <PageContext.Provider value={page}>
      <AppShell
        tabs={{
          mediaKinds,
          activeKindId: activeMediaKindId,
          top: boot.copy.top,
          undoHistoryTitle: boot.copy.undoHistory.title,
          onSelectKind: page.selectTab,
          onOpenUndoHistory: page.openUndoHistory,
          onOpenSettings: () => page.openSettings('general'),
          onOpenAbout: page.openAbout,
        }}
        main={renderMain?.(page)}
        dialogs={renderDialogs?.(page)}
        toast={toast}
      />
    </PageContext.Provider>
  );
}
