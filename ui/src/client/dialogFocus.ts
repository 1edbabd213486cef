// Keyboard behaviour every modal dialog of the page shares. Open dialogs form
// a stack, the last opened on top; only the top one answers the keyboard:
// - opening moves focus into it: an element marked data-autofocus, else its
//   first field, else its primary button (data-primary), else its first
//   control, else the dialog box itself;
// - Tab and Shift+Tab go round its own controls and never reach the page
//   behind the backdrop, and focus that lands outside it is brought back;
// - Escape runs its onEscape and goes no further, so one key press closes one
//   dialog and the dialogs under it stay open;
// - closing it gives focus back to the element that had it when it opened
//   (or, when that is gone, to the dialog now on top).

import { useLayoutEffect, useRef } from 'react';
import type { RefObject } from 'react';

interface Entry {
  root: RefObject<HTMLElement | null>;
  escape: RefObject<(() => void) | undefined>;
}

const stack: Entry[] = [];

const CONTROLS = [
  'a[href]',
  'button:not(:disabled)',
  'input:not(:disabled):not([type="hidden"])',
  'select:not(:disabled)',
  'textarea:not(:disabled)',
  '[tabindex]',
  '[contenteditable="true"]',
].join(',');

const FIELDS = [
  'input:not(:disabled):not([type="hidden"]):not([type="checkbox"]):not([type="radio"]):not([type="button"]):not([type="submit"])',
  'select:not(:disabled)',
  'textarea:not(:disabled)',
].join(',');

function shown(el: HTMLElement): boolean {
  if (el.closest('[hidden],[inert]')) return false;
  for (let n: HTMLElement | null = el; n; n = n.parentElement) {
    const style = getComputedStyle(n);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
  }
  return true;
}

/** The controls of `root` that Tab reaches, in document order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter(
    (el) => el.tabIndex >= 0 && !el.matches(':disabled') && shown(el),
  );
}

function firstMatch(root: HTMLElement, css: string): HTMLElement | null {
  return [...root.querySelectorAll<HTMLElement>(css)].find((el) => !el.matches(':disabled') && shown(el)) ?? null;
}

function focusInto(root: HTMLElement): void {
  const target =
    firstMatch(root, '[data-autofocus]') ??
    firstMatch(root, FIELDS) ??
    firstMatch(root, '[data-primary]') ??
    tabbables(root)[0] ??
    root;
  if (target === root && root.tabIndex < 0) root.tabIndex = -1;
  target.focus();
}

// The element that last took the focus. A control that opens a dialog may
// lose the focus before the dialog is drawn (it is disabled while the dialog's
// operation is prepared), so the dialog takes it as its opener.
let lastFocused: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener(
    'focusin',
    (e) => {
      if (e.target instanceof HTMLElement) lastFocused = e.target;
    },
    true,
  );
}

function giveBack(opener: HTMLElement | null, tries: number): void {
  const root = top();
  if (opener && opener.isConnected && (!root || root.contains(opener))) {
    // Still disabled by the state that the closing commit is releasing: try
    // again on the next frame.
    if (opener.matches(':disabled') && tries > 0) {
      requestAnimationFrame(() => {
        // Something the closing operation focused meanwhile keeps the focus.
        const now = document.activeElement;
        if (now instanceof HTMLElement && now !== document.body && now.isConnected) return;
        giveBack(opener, tries - 1);
      });
      return;
    }
    if (!opener.matches(':disabled')) {
      opener.focus();
      return;
    }
  }
  if (root) focusInto(root);
}

const top = (): HTMLElement | null => stack[stack.length - 1]?.root.current ?? null;

function onKeyDown(e: KeyboardEvent): void {
  const entry = stack[stack.length - 1];
  const root = entry?.root.current;
  if (!entry || !root) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    entry.escape.current?.();
    return;
  }
  if (e.key !== 'Tab') return;
  const list = tabbables(root);
  const active = document.activeElement as HTMLElement | null;
  const inside = active !== null && root.contains(active);
  if (list.length === 0) {
    e.preventDefault();
    focusInto(root);
    return;
  }
  const first = list[0];
  const last = list[list.length - 1];
  if (!inside || (e.shiftKey && active === first) || (!e.shiftKey && active === last) || (e.shiftKey && active === root)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  }
}

function onFocusIn(e: FocusEvent): void {
  const root = top();
  const target = e.target as Node | null;
  if (!root || !target || root.contains(target)) return;
  focusInto(root);
}

function install(): void {
  if (stack.length !== 1) return;
  window.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('focusin', onFocusIn, true);
}

function uninstall(): void {
  if (stack.length !== 0) return;
  window.removeEventListener('keydown', onKeyDown, true);
  document.removeEventListener('focusin', onFocusIn, true);
}

/**
 * Makes the element the returned ref is given to a modal dialog with the
 * behaviour above while `active` holds (by default while it is mounted).
 * `onEscape` is read at the moment of the key press; without it Escape does
 * nothing but is still kept from the dialogs below.
 */
export function useDialogFocus<T extends HTMLElement = HTMLDivElement>(
  onEscape?: () => void,
  active = true,
): RefObject<T | null> {
  const root = useRef<T | null>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  // Registered while the dialog is drawn, so no early key press slips past it.
  useLayoutEffect(() => {
    if (!active) return;
    const entry: Entry = { root, escape };
    const focused = document.activeElement;
    const opener = focused instanceof HTMLElement && focused !== document.body ? focused : lastFocused;
    stack.push(entry);
    install();
    const el = root.current;
    if (el && !el.contains(document.activeElement)) focusInto(el);
    return () => {
      const at = stack.indexOf(entry);
      const wasTop = at === stack.length - 1;
      if (at >= 0) stack.splice(at, 1);
      const below = stack[stack.length - 1];
      uninstall();
      if (!wasTop) return;
      // After the commit that closes the dialog: the opener may be enabled
      // again only by that same commit (a lock released with the dialog).
      queueMicrotask(() => {
        if (stack.length > 0 && stack[stack.length - 1] !== below) return;
        giveBack(opener, 3);
      });
    };
  }, [active]);
  return root;
}
