// State for the plugin controllers' asynchronous actions: each update lands
// in a ref at once (so the next step of an action reads it) and redraws.

import { useCallback, useRef, useState } from 'react';

export type Update<T> = T | ((previous: T) => T);

export function useStore<T>(initial: T): [{ readonly current: T }, (update: Update<T>) => void] {
  const ref = useRef(initial);
  const [, redraw] = useState(0);
  const set = useCallback((update: Update<T>) => {
    ref.current = typeof update === 'function' ? (update as (previous: T) => T)(ref.current) : update;
    redraw((n) => n + 1);
  }, []);
  return [ref, set];
}

/** A record with one key changed, or the same record when the key is not in it. */
export function patchExisting<V>(record: Record<string, V>, key: string, value: V): Record<string, V> {
  return Object.prototype.hasOwnProperty.call(record, key) ? { ...record, [key]: value } : record;
}

/** A record without one key. */
export function without<V>(record: Record<string, V>, key: string): Record<string, V> {
  if (!Object.prototype.hasOwnProperty.call(record, key)) return record;
  const next = { ...record };
  delete next[key];
  return next;
}
