// The queue column: toolbar, then the tab's items drawn by the active
// grouping, with group headers, per-group actions and profile pickers.

import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { KeyboardEvent } from 'react';
import * as client from '../client';
import type { GroupingStrategy, Profile } from '../client';
import { palette } from '../client';
import type { Strings } from '../i18n';
import type { LibraryItem, StatusFilter } from '../shell/PageRoot';
import type { PresenceMap } from './completeness';
import { groupCompleteness, presencePaths } from './completeness';
import type { QueueGroup } from './grouping';
import { ancestorsExpanded, depthOf, offeredStrategies, passesFilter, storedCollapsedHolding } from './grouping';
import { stringHash } from './paths';
import { ProfilePicker } from './ProfilePicker';
import { profileShortName } from './profiles';
import { QueueGroupHeader } from './QueueGroupHeader';
import { QueueRow } from './QueueRow';
import type { QueueAction } from './QueueToolbar';
import { QueueToolbar } from './QueueToolbar';
import type { TabViewState } from './tabViewState';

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
}

/** The ids of the rows the list draws, in order: those of expanded groups that pass the filter. */
function drawnRowIds(v: TabViewState, filter: StatusFilter, any: boolean): string[] {
  if (!any) return [];
  const passing = (rows: LibraryItem[]) => rows.filter((i) => passesFilter(i, filter)).map((i) => i.id);
  if (v.grouped.strategy === 'flat') return passing(v.grouped.items);
  return v.grouped.groups.flatMap((g) =>
    ancestorsExpanded(g, v.groupsByKey, v.collapsed) && !v.collapsed.has(g.key) ? passing(g.direct_items ?? g.items) : [],
  );
}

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
  const key = paths.join('\n');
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
  const listRef = useRef<HTMLDivElement | null>(null);
  const profilesOn = v.groupProfilesShown && p.outputProfiles.length > 0;
  const profileById = (id: string | null) => (id ? p.outputProfiles.find((x) => x.id === id) ?? null : null);

  const groupProfiles = useMemo(() => {
    const map = new Map<string, Profile | null>();
    for (const g of v.grouped.groups) map.set(g.key, profileById(v.resolveProfileIdForGroupKey(g.key)));
    return map;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [v.grouped, v.resolveProfileIdForGroupKey, p.outputProfiles]);
  const paths = useMemo(
    () => presencePaths(v.grouped.groups, (g) => groupProfiles.get(g.key) ?? null),
    [v.grouped, groupProfiles],
  );
  const presence = usePresence(paths, p.sidecarRefreshCounter);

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

  const strategies = offeredStrategies(p.kindId, p.kindDefaultStrategy, v.activeGroupingStrategy, p.items);
  const visibleItems = p.items.filter((i) => passesFilter(i, p.filter));

  // The rows in the order they are drawn: the arrow keys move through them,
  // and the selected one (else the first) is the list's Tab stop.
  const drawnIds = drawnRowIds(v, p.filter, p.items.length > 0 && visibleItems.length > 0);
  const tabStopId = p.selectedId && drawnIds.includes(p.selectedId) ? p.selectedId : (drawnIds[0] ?? null);
  const onListKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>('[data-testid="queue-row"]');
    if (!row || drawnIds.length === 0) return;
    const at = drawnIds.indexOf(row.dataset.itemId ?? '');
    let next: number;
    if (e.key === 'ArrowDown') next = Math.min(at + 1, drawnIds.length - 1);
    else if (e.key === 'ArrowUp') next = Math.max(at - 1, 0);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = drawnIds.length - 1;
    else return;
    e.preventDefault();
    const id = drawnIds[next];
    if (id !== p.selectedId) p.onSelect(id);
    const target = [...(listRef.current?.querySelectorAll<HTMLElement>('[data-testid="queue-row"]') ?? [])].find(
      (el) => el.dataset.itemId === id,
    );
    target?.focus();
  };

  const drawRows = (rows: LibraryItem[]) =>
    rows
      .filter((i) => passesFilter(i, p.filter))
      .map((item) => (
        <QueueRow
          key={item.id}
          item={item}
          selected={item.id === p.selectedId}
          tabStop={item.id === tabStopId}
          justMatched={p.justMatchedIds.has(item.id)}
          texts={t}
          onSelect={onSelect}
          onActivate={onActivate}
        />
      ));

  const drawGroup = (group: QueueGroup) => {
    if (!ancestorsExpanded(group, v.groupsByKey, v.collapsed)) return null;
    if (!group.items.some((i) => passesFilter(i, p.filter))) return null;
    const collapsed = v.collapsed.has(group.key);
    const depth = depthOf(group, v.groupsByKey);
    const profile = groupProfiles.get(group.key) ?? null;
    const profileName = profile ? profile.display_name : null;
    const completeness = groupCompleteness(group, profile, presence);
    const id = groupElementId(group.key);
    const matchTargets = group.items.filter(needsMatch);
    const applyTargets = group.items.filter(applicable);
    const refreshTargets = group.items.filter(tvTagged);
    const ownEntry = Object.prototype.hasOwnProperty.call(v.activeGroupProfile, group.key)
      ? v.activeGroupProfile[group.key]
      : null;
    const pickerValue = ownEntry && p.outputProfiles.some((x) => x.id === ownEntry) ? ownEntry : null;
    const chipProfile = profile ?? profileById(p.effectiveProfileId);
    const pickerOpen = profilesOn && openGroupPicker === group.key;
    // What Default means here: the parent's choice, else the tab's.
    const inherited = v.resolveProfileIdForGroupKey(group.parent_key ?? '');
    return (
      <div key={group.key} id={id} data-testid="queue-group" data-group-key={group.key}>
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
        {pickerOpen ? (
          <div style={{ padding: '6px 8px 6px', paddingLeft: 8 + 24 * depth, background: palette.bgPanel }}>
            <ProfilePicker
              id={`${id}-profile`}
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
        ) : null}
        {collapsed ? null : drawRows(group.direct_items ?? group.items)}
      </div>
    );
  };

  let body;
  if (p.items.length === 0 || visibleItems.length === 0) {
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
    body = (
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
  } else if (v.grouped.strategy === 'flat') {
    body = drawRows(v.grouped.items);
  } else {
    body = v.grouped.groups.map((g) => <Fragment key={g.key}>{drawGroup(g)}</Fragment>);
  }

  return (
    <section
      data-testid="queue-pane"
      style={{ width: 320, flex: 'none', display: 'flex', flexDirection: 'column', minHeight: 0, borderRight: `1px solid ${palette.border}`, background: palette.bg }}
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
      <div
        ref={listRef}
        role="listbox"
        aria-label={p.tabName || undefined}
        data-testid="queue-list"
        onKeyDown={onListKeyDown}
        style={{ flex: 1, minHeight: 0, overflowY: 'auto' }}
      >
        {body}
      </div>
    </section>
  );
}
