// The page itself: React and every view, fetched by the first script.
import { createRoot } from 'react-dom/client';
import { App } from './App';

export function drawPage(root: HTMLElement): void {
  createRoot(root).render(<App />);
}
