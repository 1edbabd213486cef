// The page itself: React and every view, fetched by the first script.
import { useEffect, useLayoutEffect } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { beginReplyGroup, endReplyGroup, markFirstCommit } from './bridge';

/**
 * The page's views send their start-up requests as their effects run after
 * the first commit; this component's effect runs after all of theirs, so the
 * group it ends holds exactly that burst. Its layout effect runs as the first
 * render is committed, before any of those effects.
 */
function StartedPage() {
  useLayoutEffect(markFirstCommit, []);
  useEffect(endReplyGroup, []);
  return <App />;
}

export function drawPage(root: HTMLElement): void {
  beginReplyGroup();
  // Drawn at once, its effects run before this returns: the start-up
  // requests go out before the browser paints, not a frame later.
  const page = createRoot(root);
  flushSync(() => page.render(<StartedPage />));
  // The document's own first-frame text (index.html) has done its work.
  document.getElementById('first-frame')?.remove();
}
