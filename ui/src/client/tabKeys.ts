// The keys of a row of tabs: the row is one Tab stop (the selected tab), the
// left and right arrows move to the tab before or after (wrapping round), Home
// and End to the first and last; the tab reached is selected and focused.

import type { KeyboardEvent } from 'react';

/** The attribute that names a tab's id for the keys of its tab list. */
export const TAB_ID_ATTRIBUTE = 'data-tab-id';

/** The id the key moves to from `current`, or null for a key that moves nothing. */
export function tabKeyTarget<T extends string>(key: string, ids: readonly T[], current: T): T | null {
  const at = ids.indexOf(current);
  if (at < 0) return null;
  const last = ids.length - 1;
  if (key === 'ArrowRight') return ids[at === last ? 0 : at + 1];
  if (key === 'ArrowLeft') return ids[at === 0 ? last : at - 1];
  if (key === 'Home') return ids[0];
  if (key === 'End') return ids[last];
  return null;
}

/** A tab list's key handler: the tabs carry their id in `data-tab-id`. */
export function onTabListKeyDown<T extends string>(
  e: KeyboardEvent<HTMLElement>,
  ids: readonly T[],
  select: (id: T) => void,
): void {
  const current = (e.target as HTMLElement).getAttribute(TAB_ID_ATTRIBUTE) as T | null;
  if (current === null) return;
  const next = tabKeyTarget(e.key, ids, current);
  if (next === null) return;
  e.preventDefault();
  select(next);
  [...e.currentTarget.querySelectorAll<HTMLElement>(`[${TAB_ID_ATTRIBUTE}]`)]
    .find((el) => el.getAttribute(TAB_ID_ATTRIBUTE) === next)
    ?.focus();
}
