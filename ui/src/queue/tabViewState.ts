// The view state of each kind's tab (grouping, collapsed groups, output
// profiles), saved whole through the core, and what follows from it: the
// tab's items, its grouped queue and the profile of a group or an item.

import { useCallback, useEffect, useMemo, useRef } from 'react';
import * as client from '../client';
import type { GroupingStrategy, MediaKindInfo, Profile } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem, Tab } from '../pageTypes';
import type { GroupedQueue, QueueGroup, TabUiState } from './grouping';
import { activeStrategy, collapsedGroups, groupQueue, tabItems, tvGroupingMigration } from './grouping';
import { groupProfileFor, profileGroupForItem, resolveProfileId } from './profiles';

export interface TabViewStateOptions {
  library: LibraryItem[];
  tab: Tab;
  mediaKinds: MediaKindInfo[];
  tabUiState: Record<string, TabUiState>;
  setTabUiState: (next: Record<string, TabUiState>) => void;
  outputProfiles: Profile[];
  appDefaultProfileId: string | null;
  activeFolderPath: string | null;
  copy: Strings;
  appTextsRef: { readonly current: Strings['app'] };
  showToast: (text: string) => void;
}

export interface TabViewState {
  filteredItems: LibraryItem[];
  activeTabUiState: TabUiState;
  activeGroupingStrategy: GroupingStrategy;
  activeGroupCollapse: Record<string, boolean>;
  activeGroupProfile: Record<string, string>;
  grouped: GroupedQueue;
  groupsByKey: Map<string, QueueGroup>;
  collapsed: Set<string>;
  /** Whether the tab offers group profiles (the movie and TV tabs). */
  groupProfilesShown: boolean;
  resolveProfileIdForGroupKey: (groupKey: string) => string | null;
  resolveProfileIdForItem: (itemId: string) => string | null;
  persistTabUiState: (kindId: string, state: TabUiState) => Promise<void>;
  setTabProfile: (profileId: string | null) => void;
  setGroupProfile: (groupKey: string, profileId: string | null) => void;
  setStrategy: (strategy: GroupingStrategy) => void;
  toggleCollapse: (groupKey: string, collapsed: boolean) => void;
  expandGroups: (groupKeys: string[]) => void;
}

const EMPTY: TabUiState = {};

export function useTabViewState(o: TabViewStateOptions): TabViewState {
  const kindId = o.tab.mediaKindId || null;
  const kind = o.mediaKinds.find((k) => k.id === kindId) ?? null;
  const stateRef = useRef(o.tabUiState);
  stateRef.current = o.tabUiState;
  const opts = useRef(o);
  opts.current = o;

  const filteredItems = useMemo(() => tabItems(o.library, kindId, o.mediaKinds), [o.library, kindId, o.mediaKinds]);
  const activeTabUiState = (kindId && Object.prototype.hasOwnProperty.call(o.tabUiState, kindId)
    ? o.tabUiState[kindId]
    : null) ?? EMPTY;
  const strategy = activeStrategy(kindId, kind, activeTabUiState, filteredItems);
  // The previous grouping lends its groups to the next where they are unchanged.
  const lastGrouped = useRef<GroupedQueue | null>(null);
  const grouped = useMemo(() => {
    const next = groupQueue(filteredItems, strategy, o.activeFolderPath, o.copy.queue.grouping, lastGrouped.current);
    lastGrouped.current = next;
    return next;
  }, [filteredItems, strategy, o.activeFolderPath, o.copy.queue.grouping]);
  const groupsByKey = useMemo(() => new Map(grouped.groups.map((g) => [g.key, g])), [grouped]);
  const groupCollapse = activeTabUiState.groupCollapse ?? EMPTY_MAP;
  const groupProfile = activeTabUiState.groupProfile ?? EMPTY_PROFILES;
  const collapsed = useMemo(() => collapsedGroups(grouped, groupCollapse), [grouped, groupCollapse]);
  const groupProfilesShown = kindId === 'movie' || kindId === 'tv_episode';

  const persistTabUiState = useCallback(async (target: string, state: TabUiState) => {
    const local = { ...stateRef.current, [target]: state };
    stateRef.current = local;
    opts.current.setTabUiState(local);
    try {
      const stored = await client.setTabUiState<TabUiState>(target, state);
      if (stored && typeof stored === 'object') {
        stateRef.current = stored;
        opts.current.setTabUiState(stored);
      }
    } catch (error) {
      opts.current.showToast(opts.current.appTextsRef.current.saveQueueViewSettingsFailed(client.failureText(error)));
    }
  }, []);

  /** Saves the active tab's whole state with one change; nothing without an active kind. */
  const change = useCallback(
    (edit: (state: TabUiState) => TabUiState) => {
      if (!kindId) return;
      const map = stateRef.current;
      const current = (Object.prototype.hasOwnProperty.call(map, kindId) ? map[kindId] : null) ?? EMPTY;
      void persistTabUiState(kindId, edit({ ...current }));
    },
    [kindId, persistTabUiState],
  );

  const setTabProfile = useCallback(
    (profileId: string | null) =>
      change((s) => {
        if (profileId) s.profileId = profileId;
        else delete s.profileId;
        return s;
      }),
    [change],
  );
  const setGroupProfile = useCallback(
    (groupKey: string, profileId: string | null) =>
      change((s) => {
        const map: Record<string, string> = { ...(s.groupProfile ?? {}) };
        if (profileId) map[groupKey] = profileId;
        else delete map[groupKey];
        if (Object.keys(map).length > 0) s.groupProfile = map;
        else delete s.groupProfile;
        return s;
      }),
    [change],
  );
  const setStrategy = useCallback(
    (next: GroupingStrategy) =>
      change((s) => ({ ...s, groupingStrategy: next, groupCollapse: {}, appliedTvGroupingMigrated: true })),
    [change],
  );
  const toggleCollapse = useCallback(
    (groupKey: string, isCollapsed: boolean) =>
      change((s) => ({ ...s, groupCollapse: { ...(s.groupCollapse ?? {}), [groupKey]: isCollapsed } })),
    [change],
  );
  const expandGroups = useCallback(
    (keys: string[]) =>
      change((s) => {
        const map = { ...(s.groupCollapse ?? {}) };
        for (const key of keys) map[key] = false;
        return { ...s, groupCollapse: map };
      }),
    [change],
  );

  // A plugin kind whose items look like TV switches once to show-then-season.
  useEffect(() => {
    if (!kindId) return;
    const migrated = tvGroupingMigration(kindId, activeTabUiState, filteredItems);
    if (migrated) void persistTabUiState(kindId, migrated);
  }, [kindId, filteredItems, activeTabUiState, persistTabUiState]);

  const tabProfileId = activeTabUiState.profileId ?? null;
  const resolveProfileIdForGroupKey = useCallback(
    (groupKey: string) =>
      resolveProfileId(
        o.outputProfiles,
        groupProfilesShown ? groupProfileFor(groupKey, groupsByKey, groupProfile) : null,
        tabProfileId,
        o.appDefaultProfileId,
      ),
    [o.outputProfiles, o.appDefaultProfileId, groupProfilesShown, groupsByKey, groupProfile, tabProfileId],
  );
  const resolveProfileIdForItem = useCallback(
    (itemId: string) => {
      let fromGroup: string | null = null;
      if (groupProfilesShown) {
        const group = profileGroupForItem(grouped, groupsByKey, collapsed, itemId);
        if (group) {
          fromGroup =
            groupProfileFor(group.key, groupsByKey, groupProfile) ??
            (group.parent_key ? groupProfileFor(group.parent_key, groupsByKey, groupProfile) : null);
        }
      }
      return resolveProfileId(o.outputProfiles, fromGroup, tabProfileId, o.appDefaultProfileId);
    },
    [o.outputProfiles, o.appDefaultProfileId, groupProfilesShown, grouped, groupsByKey, collapsed, groupProfile, tabProfileId],
  );

  return {
    filteredItems,
    activeTabUiState,
    activeGroupingStrategy: strategy,
    activeGroupCollapse: groupCollapse,
    activeGroupProfile: groupProfile,
    grouped,
    groupsByKey,
    collapsed,
    groupProfilesShown,
    resolveProfileIdForGroupKey,
    resolveProfileIdForItem,
    persistTabUiState,
    setTabProfile,
    setGroupProfile,
    setStrategy,
    toggleCollapse,
    expandGroups,
  };
}

const EMPTY_MAP: Record<string, boolean> = {};
const EMPTY_PROFILES: Record<string, string> = {};
