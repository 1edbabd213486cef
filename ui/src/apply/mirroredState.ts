import { useRef, useState } from 'react';

/**
 * State whose current value is also readable at once through a reference:
 * the operation lock asks for it between renders.
 */
export function useMirroredState<T>(initial: T): [T, (next: T) => void, { readonly current: T }] {
  const [value, setValue] = useState<T>(initial);
  const ref = useRef<T>(initial);
  const set = useRef((next: T) => {
    ref.current = next;
    setValue(next);
  }).current;
  return [value, set, ref];
}
