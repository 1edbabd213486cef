// A scrolling list that draws only the rows in view plus a margin, with
// spacers standing for the rows above and below. Row heights are known up
// front (as the offsets of every row), so long lists cost what their
// visible part costs. Scrolling changes the drawn rows only once the view
// comes near the edge of the margin, and then draws only the rows that come
// in: the rows already drawn are left as they are, and a row that comes in
// takes over the elements of one that went out (its slot), so a long scroll
// makes no new elements for the web view to hold until its next collection.

import { forwardRef, memo, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState } from 'react';
import type { CSSProperties, FocusEvent, HTMLAttributes, ReactNode } from 'react';

export interface WindowedListHandle {
  /** Scrolls the row at index into view (as little as needed); with focus, focuses it once drawn. */
  scrollToIndex: (index: number, focus?: boolean) => void;
}

export interface WindowedListProps extends Omit<HTMLAttributes<HTMLDivElement>, 'children'> {
  /** The top of every row and, last, the list's whole height (length: rows + 1). */
  tops: readonly number[];
  rowKey: (index: number) => string;
  renderRow: (index: number) => ReactNode;
  /** The row Tab reaches; while it is not drawn, the list itself takes the Tab stop and hands focus on. */
  tabStopIndex?: number;
  /** How far past the visible part rows are drawn, in pixels. */
  overscan?: number;
  style?: CSSProperties;
}

/** The first index whose row ends after y. */
function rowAt(tops: readonly number[], y: number): number {
  let lo = 0;
  let hi = tops.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Before the list has a size (or where nothing is laid out) it draws as if it were this tall.
const FALLBACK_HEIGHT = 800;

function rangeFor(tops: readonly number[], scrollTop: number, height: number, overscan: number): [number, number] {
  const count = tops.length - 1;
  if (count <= 0) return [0, 0];
  const start = rowAt(tops, Math.max(0, scrollTop - overscan));
  const end = Math.min(count, rowAt(tops, scrollTop + height + overscan) + 1);
  return [start, end];
}

/**
 * Whether the drawn rows still cover the view with a third of the margin to
 * spare on each side (or reach the list's end on that side).
 */
function covers(range: [number, number], tops: readonly number[], scrollTop: number, height: number, overscan: number): boolean {
  const count = tops.length - 1;
  const [start, end] = range;
  if (start > end || end > count) return false;
  const spare = overscan / 3;
  return (start === 0 || tops[start] <= scrollTop - spare) && (end === count || tops[end] >= scrollTop + height + spare);
}

interface RowProps {
  slot: number;
  index: number;
  renderRow: (index: number) => ReactNode;
}

/** One drawn row: drawn again only when the list's rows are drawn anew or its slot takes another row. */
const Row = memo(function Row({ slot, index, renderRow }: RowProps) {
  return (
    <div data-row-index={index} data-slot={slot}>
      {renderRow(index)}
    </div>
  );
});

/**
 * The slot of each row to draw: a row drawn before keeps its own; a new row
 * takes the slot of a row no longer drawn, but never the one holding the
 * focus (that row's elements go, and the focus with them, rather than pass to
 * another row's content).
 */
function assignSlots(previous: ReadonlyMap<string, number>, keys: readonly string[], focusedSlot: number | null): Map<string, number> {
  const next = new Map<string, number>();
  const taken = new Set<number>();
  for (const key of keys) {
    const slot = previous.get(key);
    if (slot !== undefined && !next.has(key)) {
      next.set(key, slot);
      taken.add(slot);
    }
  }
  const free: number[] = [];
  let highest = -1;
  for (const slot of previous.values()) {
    highest = Math.max(highest, slot);
    if (!taken.has(slot) && slot !== focusedSlot) free.push(slot);
  }
  for (const key of keys) {
    if (next.has(key)) continue;
    const slot = free.pop() ?? ++highest;
    next.set(key, slot);
  }
  return next;
}

export const WindowedList = forwardRef<WindowedListHandle, WindowedListProps>(function WindowedList(
  { tops, rowKey, renderRow, tabStopIndex = -1, overscan = 600, style, onFocus, ...rest },
  ref,
) {
  const el = useRef<HTMLDivElement | null>(null);
  const scrollTop = useRef(0);
  const height = useRef(FALLBACK_HEIGHT);
  const pendingFocus = useRef<number | null>(null);
  const [range, setRange] = useState<[number, number]>(() => rangeFor(tops, 0, FALLBACK_HEIGHT, overscan));
  const topsRef = useRef(tops);
  topsRef.current = tops;
  const slots = useRef<ReadonlyMap<string, number>>(new Map());

  // A scroll keeps the drawn rows while they cover the view; a new model or
  // size (`exact`) works them out again.
  const update = useCallback(
    (exact = true) => {
      setRange((r) => {
        const t = topsRef.current;
        if (!exact && covers(r, t, scrollTop.current, height.current, overscan)) return r;
        const next = rangeFor(t, scrollTop.current, height.current, overscan);
        return r[0] === next[0] && r[1] === next[1] ? r : next;
      });
    },
    [overscan],
  );

  // A new model (items, grouping, collapse) keeps the scroll position and redraws what it shows.
  useLayoutEffect(() => {
    const node = el.current;
    if (node) {
      scrollTop.current = node.scrollTop;
      height.current = node.clientHeight || FALLBACK_HEIGHT;
    }
    update();
  }, [tops, update]);

  useEffect(() => {
    const node = el.current;
    if (!node || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      height.current = node.clientHeight || FALLBACK_HEIGHT;
      update();
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, [update]);

  const focusDrawn = useCallback((index: number): boolean => {
    const row = el.current?.querySelector<HTMLElement>(`[data-row-index="${index}"] > *`);
    if (!row) return false;
    row.focus({ preventScroll: true });
    return true;
  }, []);

  // Focus asked for a row that was not drawn yet goes to it once it is.
  useLayoutEffect(() => {
    if (pendingFocus.current !== null && focusDrawn(pendingFocus.current)) pendingFocus.current = null;
  });

  const scrollToIndex = useCallback(
    (index: number, focus = false) => {
      const t = topsRef.current;
      if (index < 0 || index >= t.length - 1) return;
      const node = el.current;
      const view = height.current;
      let top = scrollTop.current;
      if (t[index] < top) top = t[index];
      else if (t[index + 1] > top + view) top = t[index + 1] - view;
      if (node && node.scrollTop !== top) node.scrollTop = top;
      scrollTop.current = top;
      if (focus && !focusDrawn(index)) pendingFocus.current = index;
      update();
    },
    [focusDrawn, update],
  );
  useImperativeHandle(ref, () => ({ scrollToIndex }), [scrollToIndex]);

  const [start, end] = range;
  const count = tops.length - 1;
  const first = Math.min(start, count);
  const last = Math.min(end, count);
  const stopDrawn = tabStopIndex < 0 || (tabStopIndex >= first && tabStopIndex < last);
  const keys: string[] = [];
  for (let i = first; i < last; i++) keys.push(rowKey(i));
  const active = typeof document !== 'undefined' ? document.activeElement : null;
  const holder = active && el.current?.contains(active) ? active.closest<HTMLElement>('[data-slot]') : null;
  slots.current = assignSlots(slots.current, keys, holder ? Number(holder.dataset.slot) : null);
  const rows: ReactNode[] = [];
  for (let i = first; i < last; i++) {
    const slot = slots.current.get(keys[i - first])!;
    rows.push(<Row key={slot} slot={slot} index={i} renderRow={renderRow} />);
  }

  return (
    <div
      {...rest}
      ref={el}
      tabIndex={stopDrawn ? undefined : 0}
      onFocus={(e: FocusEvent<HTMLDivElement>) => {
        if (e.target === e.currentTarget && !stopDrawn) scrollToIndex(tabStopIndex, true);
        onFocus?.(e);
      }}
      onScroll={(e) => {
        scrollTop.current = e.currentTarget.scrollTop;
        update(false);
      }}
      style={style}
    >
      <div data-spacer="above" style={{ height: count > 0 ? tops[first] : 0 }} />
      {rows}
      <div data-spacer="below" style={{ height: count > 0 ? tops[count] - tops[last] : 0 }} />
    </div>
  );
});
