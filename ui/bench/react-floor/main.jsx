// The start-up benchmark's second floor: the least a React page does before
// it has one answer from the native side. It draws two lines at once, marks
// its first commit, and sends its one request from an effect, as the app's
// views send theirs (scripts/bench-startup.sh).
import { useEffect, useLayoutEffect } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';

function Page() {
  useLayoutEffect(() => performance.mark('first-commit'), []);
  useEffect(() => {
    void window.webkit.messageHandlers.floor.postMessage('ping').then(() => performance.mark('first-reply'));
  }, []);
  return (
    <main>
      <h1>Queue</h1>
      <p>No folder yet.</p>
    </main>
  );
}

flushSync(() => createRoot(document.getElementById('root')).render(<Page />));
