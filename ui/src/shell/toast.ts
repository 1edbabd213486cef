// The page's toast: one line of text that clears 3,500 ms after it was shown.
// Timers are never cancelled, so a toast shown less than 3,500 ms after an
// earlier one is cleared when the earlier timer fires.

import { useCallback, useEffect, useRef, useState } from 'react';

export const TOAST_MS = 3500;

export interface ToastApi {
  toast: string | null;
  showToast: (text: string) => void;
  /** Sets the toast without starting a clearing timer. */
  setToast: (text: string | null) => void;
}

export function useToast(): ToastApi {
  const [toast, setToast] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const showToast = useCallback((text: string) => {
    setToast(text);
    setTimeout(() => {
      if (mounted.current) setToast(null);
    }, TOAST_MS);
  }, []);
  return { toast, showToast, setToast };
}
