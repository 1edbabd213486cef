// Dialogs whose code is fetched apart from the page's, so the page starts
// without them.
//
// A component made with React's lazy() suspends the first time it is drawn,
// even when its code has already arrived, and React shows the content of a
// boundary that suspended no sooner than some 300 ms after it did: a dialog
// drawn that way opens a third of a second late on its first opening. A
// dialog made here is drawn through lazy() only until its code is in; from
// then on (after its first opening, or once `preloadDialogs` has fetched it)
// it is the dialog's own component, drawn at once.

import { createElement, lazy } from 'react';
import type { ComponentType, FunctionComponent } from 'react';

export interface LazyDialog<P extends object> extends FunctionComponent<P> {
  /** Fetches the dialog's code (once; again after a failed fetch). */
  preload: () => Promise<unknown>;
}

const registered: Array<() => Promise<unknown>> = [];

export function lazyDialog<P extends object>(load: () => Promise<ComponentType<P>>): LazyDialog<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const fetchCode = () =>
    (pending ??= load().then(
      (component) => (loaded = component),
      (error: unknown) => {
        pending = null;
        throw error;
      },
    ));
  const Suspending = lazy(() => fetchCode().then((component) => ({ default: component })));
  const Dialog = ((props: P) => createElement((loaded ?? Suspending) as ComponentType<P>, props)) as LazyDialog<P>;
  Dialog.preload = fetchCode;
  registered.push(fetchCode);
  return Dialog;
}

/**
 * Fetches the code of every dialog made with `lazyDialog`, one after the
 * other, so none waits for its code when first opened. A fetch that fails
 * is left for the dialog's first opening to try again.
 */
export async function preloadDialogs(): Promise<void> {
  for (const fetchCode of registered) {
    try {
      await fetchCode();
    } catch {
      // The first opening fetches it again and shows what went wrong.
    }
  }
}
