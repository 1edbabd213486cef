// The undo history: the journal's records grouped by batch, with their
// health, retention, recovery state and the undo and clear actions.

import { useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { fontMono, palette, useDialogFocus } from '../client';
import type { UndoRecord } from '../client';
import { dateTimeText } from '../i18n';
import type { Strings } from '../i18n';
import { WindowedList } from '../queue/WindowedList';
import type { UndoController } from './undoController';
import {
  clearCount,
  groupCategory,
  groupMatches,
  groupRecords,
  KIND_TABS,
  kindCounts,
  nearRetentionCap,
} from './undoRules';
import type { KindTab, UndoGroup } from './undoRules';

export interface UndoHistoryDialogProps {
  undo: UndoController;
  texts: Strings['undoHistory'];
  common: Strings['common'];
  /** The page's name of a media kind id. */
  kindLabel: (kindId: string) => string;
  closeLabel: string;
  busy: boolean;
  onClose: () => void;
}

const oneLine = { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' } as const;

function Renames({ record, t }: { record: UndoRecord; t: Strings['undoHistory'] }) {
  const [from, to] = record.video_renames[0] ?? ['-', '-'];
  return (
    <div style={{ fontFamily: fontMono, fontSize: 11, color: palette.fg2 }}>
      <div style={oneLine} title={from}>{`${t.from}: ${from}`}</div>
      <div style={oneLine} title={to}>{`${t.to}: ${to}`}</div>
    </div>
  );
}

const summaryOf = (records: readonly UndoRecord[], t: Strings['undoHistory']) =>
  t.summary(
    Math.max(1, records.reduce((n, r) => n + r.video_renames.length, 0)),
    records.reduce((n, r) => n + r.sidecars.length, 0),
  );

interface GroupCardProps {
  group: UndoGroup;
  undo: UndoController;
  t: Strings['undoHistory'];
  common: Strings['common'];
  kindLabel: (kindId: string) => string;
  busy: boolean;
  expanded: boolean;
  onExpand: (key: string, expanded: boolean) => void;
  /** Whether the whole journal is read: until then a batch may have more records than are held. */
  whole: boolean;
}

function GroupCard({ group, undo, t, common, kindLabel, busy, expanded, onExpand, whole }: GroupCardProps) {
  const newest = group.records[0];
  const recovery = undo.undoHistoryGetRecoveryStatus(group.records);
  // Every record of a group has the same set to undo (the whole batch, or the
  // record alone), so the group's first unsafe reason is its newest record's.
  const unsafe = undo.undoHistoryGetUnsafeReason(newest);
  const block = unsafe ?? (recovery.state === 'blocked' ? (recovery.reason ?? recovery.label) : null);
  const isBatch = group.batchId !== null;
  const label = !isBatch ? t.undoRecord : whole ? t.undoBatch(group.records.length) : t.undoBatchReading;
  const badge = recovery.state === 'blocked' ? palette.err : recovery.state === 'partial' ? palette.warn : palette.accent;
  return (
    <div role="listitem" data-testid="undo-group" data-key={group.key} style={{ border: `1px solid ${palette.border}`, borderRadius: 6, padding: 10 }}>
      <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
        <strong data-testid="undo-group-title" style={{ flex: 1, ...oneLine }}>
          {!isBatch ? newest.candidate_title : whole ? t.batchTitle(group.records.length) : t.batchTitleReading}
        </strong>
        <span style={{ fontSize: 11, color: palette.fg3 }}>{newest.scanned_kind_id != null ? kindLabel(newest.scanned_kind_id) : t.legacyKind}</span>
        <span data-testid="undo-recovery" title={recovery.reason ?? recovery.label} style={{ fontSize: 11, color: badge, border: `1px solid ${badge}`, borderRadius: 4, padding: '0 4px' }}>
          {recovery.label}
        </span>
        {isBatch && whole ? (
          <button type="button" onClick={() => onExpand(group.key, !expanded)}>
            {expanded ? t.hideBatchDetails : t.showBatchDetails}
          </button>
        ) : null}
        <button
          type="button"
          data-testid="undo-group-undo"
          disabled={busy || block !== null}
          title={block ?? label}
          onClick={() => void (isBatch ? undo.undoHistoryUndoBatch(group.batchId as string) : undo.undoHistoryUndoRecord(newest))}
        >
          {busy ? t.busy : label}
        </button>
      </div>
      <div style={{ fontSize: 12, color: palette.fg2, margin: '4px 0' }}>
        {isBatch ? group.records.slice(0, 3).map((r) => r.candidate_title).join(', ') : newest.provider_name}
        {' · '}
        {dateTimeText(newest.applied_at, common)}
      </div>
      <Renames record={newest} t={t} />
      {!isBatch || whole ? (
        <div data-testid="undo-group-summary" style={{ fontSize: 11, color: palette.fg3, marginTop: 4 }}>{summaryOf(group.records, t)}</div>
      ) : null}
      {block !== null ? (
        <div data-testid="undo-blocked" style={{ fontSize: 11, color: palette.err, marginTop: 4 }}>{t.blocked(block)}</div>
      ) : recovery.state === 'partial' && recovery.reason ? (
        <div style={{ fontSize: 11, color: palette.warn, marginTop: 4 }}>{recovery.reason}</div>
      ) : null}
      {isBatch && whole && expanded ? (
        <div data-testid="undo-batch-details" style={{ marginTop: 8 }}>
          <div style={{ fontSize: 12, fontWeight: 600 }}>{t.batchDetails}</div>
          {group.records.map((r, i) => (
            <div key={r.id} style={{ marginTop: 6 }}>
              <div style={{ fontSize: 12 }}>{t.batchDetailTitle(i + 1, r.candidate_title)}</div>
              <Renames record={r} t={t} />
              <div style={{ fontSize: 11, color: palette.fg3 }}>{summaryOf([r], t)}</div>
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}

// The list draws only the cards in view. A card's height is known once it has
// been drawn; until then it counts as an estimate of its usual height.
const CARD_GAP = 8;
const CARD_ESTIMATE = 132;
const DETAIL_ESTIMATE = 52;
const heightKey = (group: UndoGroup, expanded: boolean) => (expanded ? `${group.key}\n+` : group.key);
const estimatedHeight = (group: UndoGroup, expanded: boolean) =>
  CARD_ESTIMATE + CARD_GAP + (expanded ? 24 + group.records.length * DETAIL_ESTIMATE : 0);

export function UndoHistoryDialog({ undo, texts: t, common, kindLabel, closeLabel, busy, onClose }: UndoHistoryDialogProps) {
  const titleId = useId();
  const [kindTab, setKindTab] = useState<KindTab>('all');
  const [search, setSearch] = useState('');
  const groups = useMemo(() => groupRecords(undo.undoRecords), [undo.undoRecords]);
  const counts = kindCounts(groups);
  // Until the whole journal is read, the records held are only the newest
  // few: no count is drawn, and no tab is shut for having none of them.
  const whole = undo.undoRecordsWhole;
  useEffect(() => {
    if (whole && kindTab !== 'all' && counts[kindTab] === 0) setKindTab('all');
  }, [whole, kindTab, counts]);
  const root = useDialogFocus<HTMLDivElement>(onClose);

  const shown = useMemo(
    () => groups.filter((g) => (kindTab === 'all' || groupCategory(g) === kindTab) && groupMatches(g, search)),
    [groups, kindTab, search],
  );
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const onExpand = useCallback((key: string, open: boolean) => {
    setExpanded((previous) => {
      const next = new Set(previous);
      if (open) next.add(key);
      else next.delete(key);
      return next;
    });
  }, []);
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const tops = useMemo(() => {
    const out = new Array<number>(shown.length + 1);
    let y = 0;
    shown.forEach((g, i) => {
      out[i] = y;
      const open = expanded.has(g.key);
      y += heights.current.get(heightKey(g, open)) ?? estimatedHeight(g, open);
    });
    out[shown.length] = y;
    return out;
    // `measured` counts the heights learnt from drawn cards.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown, expanded, measured]);
  const listRef = useRef<HTMLDivElement | null>(null);
  // After each drawing, the drawn cards' real heights replace their estimates.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    let changed = false;
    for (const row of list.querySelectorAll<HTMLElement>('[data-testid="undo-groups"] > [data-row-index]')) {
      const g = shown[Number(row.dataset.rowIndex)];
      const height = row.offsetHeight;
      if (!g || height <= 0) continue;
      const key = heightKey(g, expanded.has(g.key));
      if (heights.current.get(key) !== height) {
        heights.current.set(key, height);
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
  });
  const toClear = clearCount(undo.undoRecords, undo.undoHealth);
  const health = undo.undoHealth;
  const unreadable = health ? health.unreadable_entries + health.unreadable_records + health.corrupt_records : 0;
  const interrupted = health?.interrupted_operations ?? 0;
  const interruptedProblems = health?.interrupted_problems ?? [];
  const stats = undo.undoStats;
  const nearCap = stats ? nearRetentionCap(stats) : false;

  return (
    <div
      data-testid="undo-history-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
      style={{ position: 'fixed', inset: 0, background: 'rgba(0,0,0,0.5)', display: 'flex', justifyContent: 'center', alignItems: 'flex-start', paddingTop: '4vh', zIndex: 1200 }}
    >
      <div
        ref={root}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid="undo-history-dialog"
        style={{ width: 860, maxWidth: '94vw', maxHeight: '88vh', display: 'flex', flexDirection: 'column', padding: 16, borderRadius: 8, background: palette.bgRaised, border: `1px solid ${palette.border}`, color: palette.fg }}
      >
        <div role="toolbar" aria-label={t.toolbar} style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <h2 id={titleId} style={{ margin: 0, fontSize: 15, flex: 1 }}>{t.title}</h2>
          <button type="button" data-testid="undo-clear-history" disabled={busy || toClear === 0} onClick={() => void undo.undoHistoryClear()}>
            {t.clearHistory}
          </button>
          <button type="button" aria-label={closeLabel} onClick={onClose}>x</button>
        </div>
        <p style={{ fontSize: 12, color: palette.fg2 }}>{t.intro}</p>
        {stats ? (
          <div data-testid="undo-stats" style={{ fontSize: 12, color: nearCap ? palette.warn : palette.fg3 }}>
            {t.stats(stats.journal_entry_count, stats.max_records)}
            {nearCap ? <div data-testid="undo-retention-warning">{t.retentionWarning(stats.journal_entry_count, stats.max_records)}</div> : null}
          </div>
        ) : null}
        {unreadable > 0 ? (
          <div data-testid="undo-health-warning" style={{ fontSize: 12, color: palette.warn }}>{t.healthWarning(unreadable)}</div>
        ) : null}
        {interrupted > 0 || interruptedProblems.length > 0 ? (
          <div data-testid="undo-interrupted-warning" style={{ fontSize: 12, color: palette.warn }}>
            {interrupted > 0 ? <div data-testid="undo-interrupted-count">{t.interruptedWarning(interrupted)}</div> : null}
            {interruptedProblems.length > 0 ? (
              <ul data-testid="undo-interrupted-problems" style={{ margin: '4px 0', paddingLeft: 18, overflowWrap: 'anywhere' }}>
                {interruptedProblems.map((line, i) => (
                  <li key={i}>{line}</li>
                ))}
              </ul>
            ) : null}
          </div>
        ) : null}
        {!whole ? (
          <div data-testid="undo-reading-rest" role="status" style={{ fontSize: 12, color: palette.fg3 }}>{t.readingRest}</div>
        ) : null}
        <div role="tablist" aria-label={t.kindTabsLabel} style={{ display: 'flex', gap: 4, margin: '8px 0' }}>
          {KIND_TABS.map((k) => (
            <button
              key={k}
              type="button"
              role="tab"
              data-testid={`undo-kind-tab-${k}`}
              aria-selected={kindTab === k}
              disabled={whole && k !== 'all' && counts[k] === 0}
              onClick={() => setKindTab(k)}
            >
              {whole ? `${t.kindTabs[k]} (${counts[k]})` : t.kindTabs[k]}
            </button>
          ))}
        </div>
        <input
          type="search"
          data-testid="undo-search"
          aria-label={t.searchPlaceholder}
          placeholder={t.searchPlaceholder}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <div ref={listRef} style={{ display: 'contents' }}>
          <WindowedList
            role="list"
            data-testid="undo-groups"
            tops={tops}
            rowKey={(i) => shown[i].key}
            renderRow={(i) => (
              <div style={{ paddingBottom: CARD_GAP }}>
                <GroupCard
                  group={shown[i]}
                  undo={undo}
                  t={t}
                  common={common}
                  kindLabel={kindLabel}
                  busy={busy}
                  expanded={expanded.has(shown[i].key)}
                  onExpand={onExpand}
                  whole={whole}
                />
              </div>
            )}
            style={{ flex: '1 1 auto', minHeight: 0, overflowY: 'auto', margin: '8px 0 0' }}
          />
        </div>
        {shown.length === 0 ? (
          <div data-testid="undo-empty" style={{ fontSize: 12, color: palette.fg3 }}>
            {undo.undoRecords.length === 0 ? t.empty : t.noMatches}
          </div>
        ) : null}
      </div>
    </div>
  );
}
