// Keeps the page's first drawing out of sight until the answers to its
// start-up requests are in, so the first frame the user sees with any content
// is the loaded page (its tabs, its profile line, its queue) and not the
// empty one the views draw before their answers arrive.
//
// The page is drawn (and so sends its start-up requests) at once, but with
// its root transparent: until then the window shows the document's own
// background. Once every start-up answer has been handed to its caller, the
// views draw the loaded page in their next commit; the first change React
// makes to the root after that makes the root visible again, in the same
// task, so the browser's next paint is the loaded page. Answers that change
// nothing show the page a moment later, and whatever happens the page is
// shown FIRST_FRAME_CAP_MS after it was drawn: an answer that never comes
// does not leave the window blank.
//
// The root is transparent rather than hidden: it keeps its layout, its
// focus and its hit-testing, so what the views measure or focus at start-up
// works as before.

/** The longest the page stays out of sight. */
export const FIRST_FRAME_CAP_MS = 2000;
/** How long the page waits for a change once the answers are in, when they change nothing. */
export const UNCHANGED_ANSWERS_MS = 50;
/** Marked when the page is first shown (read by the start-up benchmark). */
export const PAGE_SHOWN_MARK = 'quillery:page-shown';

// What waits for the page to be shown, while a first frame is held.
let shownOnce: Promise<void> | null = null;

/** Resolves once the page is shown; at once when no first frame was held. */
export function pageShown(): Promise<void> {
  return shownOnce ?? Promise.resolve();
}

/**
 * Hides `root` until `answered` has resolved and the page has drawn what the
 * answers brought, or until `capMs` has passed. Call it before the page's
 * first render. The promise it returns resolves once the page is shown.
 */
export function holdFirstFrame(root: HTMLElement, answered: Promise<void>, capMs = FIRST_FRAME_CAP_MS): Promise<void> {
  root.style.opacity = '0';
  let shown = false;
  let resolveShown: () => void = () => undefined;
  const shownPromise = new Promise<void>((resolve) => (resolveShown = resolve));
  shownOnce = shownPromise;
  let observer: MutationObserver | null = null;
  let unchanged: ReturnType<typeof setTimeout> | null = null;
  const show = () => {
    if (shown) return;
    shown = true;
    clearTimeout(cap);
    if (unchanged !== null) clearTimeout(unchanged);
    observer?.disconnect();
    root.style.removeProperty('opacity');
    if (root.getAttribute('style') === '') root.removeAttribute('style');
    performance.mark(PAGE_SHOWN_MARK);
    resolveShown();
  };
  const cap = setTimeout(show, capMs);
  void answered.then(() => {
    if (shown) return;
    // The callers' state updates are scheduled by now; React commits them in
    // a later task, and this observer's callback runs right after that
    // commit, before the browser paints.
    observer = new MutationObserver(show);
    observer.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
    unchanged = setTimeout(show, UNCHANGED_ANSWERS_MS);
  });
  return shownPromise;
}
