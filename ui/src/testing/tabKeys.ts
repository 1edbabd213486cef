// Walks a tab list by its keys: each step presses a key on the focused tab and
// expects the named tab to be selected, focused and the list's one Tab stop.

import { fireEvent } from '@testing-library/react';
import { expect } from 'vitest';

export function walkTabs(tab: (id: string) => HTMLElement, ids: readonly string[], steps: readonly (readonly [string, string])[]): void {
  for (const [key, to] of steps) {
    fireEvent.keyDown(document.activeElement!, { key });
    expect(document.activeElement, `${key} to ${to}`).toBe(tab(to));
    expect(tab(to).getAttribute('aria-selected')).toBe('true');
    expect(ids.map((id) => tab(id).tabIndex)).toEqual(ids.map((id) => (id === to ? 0 : -1)));
  }
}
