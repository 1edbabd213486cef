// The page itself: React and every view, fetched by the first script.
import { useEffect, useLayoutEffect } from 'react';
import type { ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import type { Root } from 'react-dom/client';
import { App } from './App';
import { beginReplyGroup, endReplyGroup, markFirstCommit } from './bridge';
import { preloadDialogs, whenIdle } from './client';
import { holdFirstFrame } from './firstFrame';

/**
 * The page's views send their start-up requests as their effects run after
 * the first commit; this component's effect runs after all of theirs, so the
 * group it ends holds exactly that burst. Its layout effect runs as the first
 * render is committed, before any of those effects.
 */
function StartedPage({ children }: { children: ReactNode }) {
  useLayoutEffect(markFirstCommit, []);
  useEffect(endReplyGroup, []);
  return children;
}

/** Draws the page (`content`: the app, or a test's views) into `root`. */
export function drawPage(root: HTMLElement, content: ReactNode = <App />): Root {
  // Out of sight until the start-up answers are drawn: the first frame the
  // user sees is the loaded page.
  // Once it is shown, and the page has a moment to spare, the dialogs' code
  // is fetched, so none of them waits for it when first opened.
  void holdFirstFrame(root, beginReplyGroup()).then(() => whenIdle(() => void preloadDialogs()));
  // Drawn at once, its effects run before this returns: the start-up
  // requests go out before the browser paints, not a frame later.
  const page = createRoot(root);
  flushSync(() => page.render(<StartedPage>{content}</StartedPage>));
  // The document's own first-frame text (index.html) has done its work.
  document.getElementById('first-frame')?.remove();
  return page;
}
