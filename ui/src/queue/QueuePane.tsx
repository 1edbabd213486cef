// The queue column: toolbar, then the tab's items drawn by the active
// grouping, with group headers, per-group actions and profile pickers.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { KeyboardEvent } from 'react';
import * as client from '../client';
import type { GroupingStrategy, Profile } from '../client';
import { palette } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem, QueueFocusRequest, StatusFilter } from '../pageTypes';
import type { GroupCompleteness, PresenceMap } from './completeness';
import { expectedPathsOfGroup, groupCompleteness, presencePaths } from './completeness';
import type { QueueGroup } from './grouping';
import { ancestorsExpanded, collapsedHolding, depthOf, offeredStrategies, passesFilter, storedCollapsedHolding } from './grouping';
import { stringHash } from './paths';
import { ProfilePicker } from './ProfilePicker';
import { profileShortName } from './profiles';
import { GROUP_HEADER_HEIGHT, QueueGroupHeader } from './QueueGroupHeader';
import { QUEUE_ROW_HEIGHT, QueueRow } from './QueueRow';
import type { QueueAction } from './QueueToolbar';
import { QueueToolbar } from './QueueToolbar';
import type { TabViewState } from './tabViewState';
import type { WindowedListHandle } from './WindowedList';
import { WindowedList } from './WindowedList';

/** An action the group headers start for some of the group's items. */
export interface GroupItemsAction {
  /** The lock's part of the disabled state (the group's own targets add to it). */
  disabled: boolean;
  run: (items: LibraryItem[], groupKey: string) => void;
}

export interface QueuePaneProps {
  texts: Strings['queue'];
  items: LibraryItem[];
  selectedId: string | null;
  justMatchedIds: ReadonlySet<string>;
  filter: StatusFilter;
  onFilter: (filter: StatusFilter) => void;
  kindId: string | null;
  kindDefaultStrategy?: GroupingStrategy;
  view: TabViewState;
  outputProfiles: Profile[];
  appDefaultProfileId: string | null;
  effectiveProfileId: string | null;
  folderPath: string | null;
  /** The tab's folder is being scanned: an empty list waits for the reply. */
  scanning?: boolean;
  tabName: string;
  onSelect: (id: string) => void;
  onAddFolder: () => void;
  onRescan: () => void;
  matchAll: QueueAction;
  applyMatched: QueueAction;
  undoLast: QueueAction;
  undoLastBatch: QueueAction;
  matchGroup: GroupItemsAction;
  applyGroup: GroupItemsAction;
  refreshGroup: GroupItemsAction;
  /** Raised by the TV shared-sidecar refresh: presence is checked again. */
  sidecarRefreshCounter: number;
  /** A row to take the focus (the item just applied), revealed and scrolled into view. */
  focusRequest?: QueueFocusRequest | null;
}

/** A group's row of the drawn list: its header, or its open profile picker. */
class GroupRow {
  constructor(
    readonly kind: 'header' | 'picker',
    readonly group: QueueGroup,
  ) {}
}

/** One row of the drawn list: a group's row, or an item (the item itself, so long lists make no row objects). */
type ListRow = GroupRow | LibraryItem;

/** What a group's header shows, worked out once per change of the items, profiles or presence. */
interface GroupInfo {
  depth: number;
  profile: Profile | null;
  completeness: GroupCompleteness;
  matchTargets: LibraryItem[];
  applyTargets: LibraryItem[];
  refreshTargets: LibraryItem[];
}

/** What a group's header needs, kept with the group object. */
interface GroupCache {
  paths?: { profile: Profile | null; paths: string[] };
  targets?: Pick<GroupInfo, 'matchTargets' | 'applyTargets' | 'refreshTargets'>;
  completeness?: { profile: Profile | null; presence: PresenceMap; value: GroupCompleteness };
}

function cacheOf(caches: WeakMap<QueueGroup, GroupCache>, group: QueueGroup): GroupCache {
  let cache = caches.get(group);
  if (!cache) {
    cache = {};
    caches.set(group, cache);
  }
  return cache;
}

/** The rows in drawing order: the headers of shown groups and the items of expanded groups that pass the filter. */
function listRows(v: TabViewState, filter: StatusFilter, pickerKey: string | null): ListRow[] {
  const rows: ListRow[] = [];
  const pushItems = (items: LibraryItem[]) => {
    for (const item of items) if (passesFilter(item, filter)) rows.push(item);
  };
  if (v.grouped.strategy === 'flat') {
    pushItems(v.grouped.items);
    return rows;
  }
  for (const group of v.grouped.groups) {
    if (!ancestorsExpanded(group, v.groupsByKey, v.collapsed)) continue;
    if (!group.items.some((i) => passesFilter(i, filter))) continue;
    rows.push(new GroupRow('header', group));
    if (pickerKey === group.key) rows.push(new GroupRow('picker', group));
    if (!v.collapsed.has(group.key)) pushItems(group.direct_items ?? group.items);
  }
  return rows;
}

/** The height of an open group picker: its compact cards wrap in the pane's width. */
function pickerHeight(cards: number, depth: number): number {
  const width = PANE_WIDTH - 1 - 8 - (8 + 24 * depth);
  const perLine = Math.max(1, Math.floor((width + 6) / 30));
  const lines = Math.max(1, Math.ceil(cards / perLine));
  return 12 + lines * 24 + (lines - 1) * 6;
}

const PANE_WIDTH = 320;

/** Moves focus to the candidate list's Tab stop, when it is drawn. */
function focusCandidateList(): void {
  document.querySelector<HTMLElement>('[data-testid="candidates-list"] [tabindex="0"]')?.focus();
}

export const groupElementId = (key: string) => `queue-group-${stringHash(key)}`;

const needsMatch = (i: LibraryItem) =>
  i.status === 'untagged' && i.candidates.length === 0 && !!i.detected_query && !i.pinned_match;
const applicable = (i: LibraryItem) => i.status !== 'tagged' && (i.candidates.length > 0 || !!i.pinned_match);
const tvTagged = (i: LibraryItem) => i.status === 'tagged' && i.applied_metadata?.media_kind === 'tv_episode';

/** The presence of the expected sidecars; a reply overtaken by a newer check is dropped. */
function usePresence(paths: string[], counter: number): PresenceMap {
  const [presence, setPresence] = useState<PresenceMap>({});
  const token = useRef(0);
  const key = useMemo(() => paths.join('\n'), [paths]);
  useEffect(() => {
    const mine = ++token.current;
    if (paths.length === 0) {
      setPresence({});
      return;
    }
    client.checkSidecarPresence(paths).then(
      (reply) => {
        if (token.current === mine) setPresence(reply && typeof reply.present === 'object' ? reply.present : {});
      },
      () => {
        if (token.current === mine) setPresence({});
      },
    );
    // `key` stands for the list's content.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, counter]);
  return presence;
}

export function QueuePane(p: QueuePaneProps) {
  const t = p.texts;
  const v = p.view;
  const [openGroupPicker, setOpenGroupPicker] = useState<string | null>(null);
  const [tabPickerOpen, setTabPickerOpen] = useState(false);
  const lastExpanded = useRef<string | null>(null);
  // One handler for every row, so a selection change redraws only the two rows it touches.
  const selectRef = useRef(p.onSelect);
  selectRef.current = p.onSelect;
  const onSelect = useCallback((id: string) => selectRef.current(id), []);
  const onActivate = useCallback((id: string) => {
    selectRef.current(id);
    // Focus goes on to the candidate list once the item's candidates are drawn.
    requestAnimationFrame(() => focusCandidateList());
  }, []);
  const listRef = useRef<WindowedListHandle | null>(null);
  const profilesOn = v.groupProfilesShown && p.outputProfiles.length > 0;
  const profileById = (id: string | null) => (id ? p.outputProfiles.find((x) => x.id === id) ?? null : null);

  const groupProfiles = useMemo(() => {
    const map = new Map<string, Profile | null>();
    for (const g of v.grouped.groups) map.set(g.key, profileById(v.resolveProfileIdForGroupKey(g.key)));
    return map;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [v.grouped, v.resolveProfileIdForGroupKey, p.outputProfiles]);
  // What is worked out per group is kept with the group: a change of a few
  // items gives new objects only to the groups holding them.
  const perGroup = useRef(new WeakMap<QueueGroup, GroupCache>());
  const paths = useMemo(
    () =>
      presencePaths(
        v.grouped.groups,
        (g) => groupProfiles.get(g.key) ?? null,
        (group, profile) => {
          const cache = cacheOf(perGroup.current, group);
          if (!cache.paths || cache.paths.profile !== profile) {
            cache.paths = { profile, paths: expectedPathsOfGroup(group, profile) };
          }
          return cache.paths.paths;
        },
      ),
    [v.grouped, groupProfiles],
  );
  const presence = usePresence(paths, p.sidecarRefreshCounter);

  const groupInfo = useMemo(() => {
    const map = new Map<string, GroupInfo>();
    if (v.grouped.strategy === 'flat') return map;
    for (const group of v.grouped.groups) {
      const profile = groupProfiles.get(group.key) ?? null;
      const cache = cacheOf(perGroup.current, group);
      if (!cache.targets) {
        const matchTargets: LibraryItem[] = [];
        const applyTargets: LibraryItem[] = [];
        const refreshTargets: LibraryItem[] = [];
        for (const item of group.items) {
          if (needsMatch(item)) matchTargets.push(item);
          if (applicable(item)) applyTargets.push(item);
          if (tvTagged(item)) refreshTargets.push(item);
        }
        cache.targets = { matchTargets, applyTargets, refreshTargets };
      }
      if (!cache.completeness || cache.completeness.profile !== profile || cache.completeness.presence !== presence) {
        cache.completeness = { profile, presence, value: groupCompleteness(group, profile, presence) };
      }
      map.set(group.key, {
        depth: depthOf(group, v.groupsByKey),
        profile,
        completeness: cache.completeness.value,
        ...cache.targets,
      });
    }
    return map;
  }, [v.grouped, v.groupsByKey, groupProfiles, presence]);

  // A selection inside a group the user collapsed opens that group (once per selection and strategy).
  useEffect(() => {
    if (!p.selectedId) return;
    const pair = `${v.activeGroupingStrategy}\n${p.selectedId}`;
    if (lastExpanded.current === pair) return;
    lastExpanded.current = pair;
    const keys = storedCollapsedHolding(v.grouped, v.activeGroupCollapse, p.selectedId);
    if (keys.length > 0) v.expandGroups(keys);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.selectedId, v.activeGroupingStrategy, p.items]);

  const strategies = useMemo(
    () => offeredStrategies(p.kindId, p.kindDefaultStrategy, v.activeGroupingStrategy, p.items),
    [p.kindId, p.kindDefaultStrategy, v.activeGroupingStrategy, p.items],
  );
  const anyVisible = useMemo(() => p.items.some((i) => passesFilter(i, p.filter)), [p.items, p.filter]);

  // The rows in the order they are drawn: the arrow keys move through the items,
  // and the selected one (else the first) is the list's Tab stop.
  const pickerKey = profilesOn ? openGroupPicker : null;
  const model = useMemo(() => {
    const rows = anyVisible ? listRows(v, p.filter, pickerKey) : [];
    const tops = new Array<number>(rows.length + 1);
    const itemIds: string[] = [];
    const rowOfItem = new Map<string, number>();
    let y = 0;
    rows.forEach((row, i) => {
      tops[i] = y;
      if (!(row instanceof GroupRow)) {
        rowOfItem.set(row.id, i);
        itemIds.push(row.id);
        y += QUEUE_ROW_HEIGHT;
      } else if (row.kind === 'header') {
        y += GROUP_HEADER_HEIGHT;
      } else {
        y += pickerHeight(p.outputProfiles.length + 1, depthOf(row.group, v.groupsByKey));
      }
    });
    tops[rows.length] = y;
    return { rows, tops, itemIds, rowOfItem };
    // `v`'s parts that shape the rows are listed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [anyVisible, v.grouped, v.groupsByKey, v.collapsed, p.filter, pickerKey, p.outputProfiles.length]);

  const tabStopId = p.selectedId && model.rowOfItem.has(p.selectedId) ? p.selectedId : (model.itemIds[0] ?? null);
  const tabStopIndex = tabStopId !== null ? (model.rowOfItem.get(tabStopId) ?? -1) : -1;

  // A focus request opens the collapsed groups holding the item (once), then
  // focuses its row once drawn. An item that is not drawn (the filter hides
  // it) hands the focus to the detail pane's "Undo this apply", else to the
  // list's Tab stop. A request for the queue itself goes to the selected row
  // when it is drawn, else to the Tab stop, else to the (empty) list.
  const emptyList = useRef<HTMLDivElement | null>(null);
  const focusHandled = useRef({ serial: 0, expanded: 0 });
  useEffect(() => {
    const request = p.focusRequest;
    const handled = focusHandled.current;
    if (!request || handled.serial === request.serial) return;
    if (request.itemId === null) {
      handled.serial = request.serial;
      if (tabStopIndex >= 0) listRef.current?.scrollToIndex(tabStopIndex, true);
      else emptyList.current?.focus();
      return;
    }
    const at = model.rowOfItem.get(request.itemId);
    if (at === undefined && handled.expanded !== request.serial) {
      handled.expanded = request.serial;
      const keys = collapsedHolding(v.grouped, v.collapsed, request.itemId);
      if (keys.length > 0) {
        v.expandGroups(keys);
        return;
      }
    }
    handled.serial = request.serial;
    if (at !== undefined) {
      listRef.current?.scrollToIndex(at, true);
      return;
    }
    const undo = document.querySelector<HTMLButtonElement>('[data-testid="detail-undo"]:not(:disabled)');
    if (undo) undo.focus();
    else if (tabStopIndex >= 0) listRef.current?.scrollToIndex(tabStopIndex, true);
    else emptyList.current?.focus();
    // `v`'s parts read here change with `model`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.focusRequest, model]);
  const onListKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>('[data-testid="queue-row"]');
    const ids = model.itemIds;
    if (!row || ids.length === 0) return;
    const at = ids.indexOf(row.dataset.itemId ?? '');
    let next: number;
    if (e.key === 'ArrowDown') next = Math.min(at + 1, ids.length - 1);
    else if (e.key === 'ArrowUp') next = Math.max(at - 1, 0);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = ids.length - 1;
    else return;
    e.preventDefault();
    const id = ids[next];
    if (id !== p.selectedId) p.onSelect(id);
    listRef.current?.scrollToIndex(model.rowOfItem.get(id) ?? -1, true);
  };

  const drawHeader = (group: QueueGroup, info: GroupInfo) => {
    const collapsed = v.collapsed.has(group.key);
    const { depth, profile, completeness, matchTargets, applyTargets, refreshTargets } = info;
    const profileName = profile ? profile.display_name : null;
    const chipProfile = profile ?? profileById(p.effectiveProfileId);
    const pickerOpen = pickerKey === group.key;
    return (
      <div id={groupElementId(group.key)} data-testid="queue-group" data-group-key={group.key}>
        <QueueGroupHeader
          groupKey={group.key}
          label={group.label}
          depth={depth}
          collapsed={collapsed}
          onToggle={() => v.toggleCollapse(group.key, !collapsed)}
          matchGroup={{
            disabled: p.matchGroup.disabled || matchTargets.length === 0,
            title: matchTargets.length === 0 ? t.noUntaggedInGroup : t.matchAllInGroup(matchTargets.length),
            onClick: () => p.matchGroup.run(matchTargets, group.key),
          }}
          applyGroup={{
            disabled: p.applyGroup.disabled || applyTargets.length === 0,
            title: applyTargets.length === 0 ? t.noMatchedInGroup : t.applyMatchedInGroup(applyTargets.length),
            onClick: () => p.applyGroup.run(applyTargets, group.key),
          }}
          refreshGroup={
            p.kindId === 'tv_episode'
              ? {
                  disabled: p.refreshGroup.disabled || refreshTargets.length === 0,
                  title: refreshTargets.length === 0 ? t.noTaggedTvInGroup : t.refreshSharedSidecars(refreshTargets.length),
                  ariaLabel: t.refreshSharedSidecarsAria,
                  onClick: () => p.refreshGroup.run(refreshTargets, group.key),
                }
              : undefined
          }
          profileChip={
            profilesOn
              ? {
                  name: profileShortName(chipProfile, t.profileNames),
                  title: t.outputProfileFor(group.label),
                  open: pickerOpen,
                  onClick: () => setOpenGroupPicker(pickerOpen ? null : group.key),
                }
              : undefined
          }
          fixedProfile={
            !v.groupProfilesShown && profile
              ? { name: profileShortName(profile, t.profileNames), title: t.expectedSidecarsUse(profileShortName(profile, t.profileNames)) }
              : undefined
          }
          completeness={completeness}
          profileName={profileName}
          texts={t}
        />
      </div>
    );
  };

  const drawPicker = (group: QueueGroup, info: GroupInfo) => {
    const ownEntry = Object.prototype.hasOwnProperty.call(v.activeGroupProfile, group.key)
      ? v.activeGroupProfile[group.key]
      : null;
    const pickerValue = ownEntry && p.outputProfiles.some((x) => x.id === ownEntry) ? ownEntry : null;
    // What Default means here: the parent's choice, else the tab's.
    const inherited = v.resolveProfileIdForGroupKey(group.parent_key ?? '');
    return (
      <div
        style={{
          boxSizing: 'border-box',
          height: pickerHeight(p.outputProfiles.length + 1, info.depth),
          padding: '6px 8px 6px',
          paddingLeft: 8 + 24 * info.depth,
          background: palette.bgPanel,
        }}
      >
        <ProfilePicker
          id={`${groupElementId(group.key)}-profile`}
          profiles={p.outputProfiles}
          value={pickerValue}
          onChange={(profileId) => v.setGroupProfile(group.key, profileId)}
          names={t.profileNames}
          showDefault
          inheritedProfileId={inherited}
          ariaLabel={t.outputProfileFor(group.label)}
          size="compact"
        />
      </div>
    );
  };

  const renderRow = (index: number) => {
    const row = model.rows[index];
    if (!(row instanceof GroupRow)) {
      const item = row;
      return (
        <QueueRow
          item={item}
          selected={item.id === p.selectedId}
          tabStop={item.id === tabStopId}
          justMatched={p.justMatchedIds.has(item.id)}
          texts={t}
          onSelect={onSelect}
          onActivate={onActivate}
        />
      );
    }
    const info = groupInfo.get(row.group.key);
    if (!info) return null;
    return row.kind === 'header' ? drawHeader(row.group, info) : drawPicker(row.group, info);
  };
  const rowKey = (index: number) => {
    const row = model.rows[index];
    return !(row instanceof GroupRow) ? `i:${row.id}` : `${row.kind === 'header' ? 'h' : 'p'}:${row.group.key}`;
  };

  let empty = null;
  if (p.items.length === 0 || !anyVisible) {
    const message =
      p.items.length > 0
        ? t.noItemsMatchFilter
        : p.folderPath && p.scanning
          ? t.scanningFolder
          : p.folderPath
          ? t.noVideoFiles
          : p.tabName
            ? t.noFolderFor(p.tabName)
            : t.dropOrClick;
    empty = (
      <div data-testid="queue-empty" style={{ padding: 20, textAlign: 'center', color: palette.fg3, fontSize: 12 }}>
        <div data-testid="queue-empty-message">{message}</div>
        {!p.folderPath ? (
          <button
            type="button"
            data-testid="queue-set-folder"
            onClick={p.onAddFolder}
            style={{ marginTop: 10, padding: '4px 12px', borderRadius: 4, border: `1px solid ${palette.border}`, background: palette.bgPanel, color: palette.fg, cursor: 'pointer' }}
          >
            {t.setFolder}
          </button>
        ) : null}
      </div>
    );
  }

  return (
    <section
      data-testid="queue-pane"
      style={{ width: PANE_WIDTH, flex: 'none', display: 'flex', flexDirection: 'column', minHeight: 0, borderRight: `1px solid ${palette.border}`, background: palette.bg }}
    >
      <QueueToolbar
        texts={t}
        tabName={p.tabName}
        folderPath={p.folderPath}
        onAddFolder={p.onAddFolder}
        onRescan={p.onRescan}
        matchAll={p.matchAll}
        applyMatched={p.applyMatched}
        undoLast={p.undoLast}
        undoLastBatch={p.undoLastBatch}
        strategies={strategies}
        activeStrategy={v.activeGroupingStrategy}
        onSetStrategy={v.setStrategy}
        tabProfile={
          profilesOn
            ? {
                profiles: p.outputProfiles,
                appDefaultProfileId: p.appDefaultProfileId,
                profileId: v.activeTabUiState.profileId ?? null,
                effectiveProfileId: p.effectiveProfileId,
                open: tabPickerOpen,
                onToggle: () => setTabPickerOpen((o) => !o),
                onChange: v.setTabProfile,
              }
            : undefined
        }
        items={p.items}
        filter={p.filter}
        onFilter={p.onFilter}
      />
      {empty ? (
        <div
          ref={emptyList}
          role="listbox"
          aria-label={p.tabName || undefined}
          tabIndex={-1}
          data-testid="queue-list"
          data-item-count={0}
          style={{ flex: 1, minHeight: 0, overflowY: 'auto', outline: 'none' }}
        >
          {empty}
        </div>
      ) : (
        <WindowedList
          ref={listRef}
          role="listbox"
          aria-label={p.tabName || undefined}
          data-testid="queue-list"
          data-item-count={model.itemIds.length}
          onKeyDown={onListKeyDown}
          tops={model.tops}
          rowKey={rowKey}
          renderRow={renderRow}
          tabStopIndex={tabStopIndex}
          style={{ flex: 1, minHeight: 0, overflowY: 'auto' }}
        />
      )}
    </section>
  );
}
