import { useEffect, useState } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke } from './bridge';
import { FIRST_FRAME_CAP_MS, PAGE_SHOWN_MARK, UNCHANGED_ANSWERS_MS } from './firstFrame';
import { drawPage } from './page';

// The shell's relay, answering each request only when the test says so.
function heldShell() {
  const answers = new Map<string, () => void>();
  const listener = (event: Event) => {
    const { id, message } = JSON.parse((event as CustomEvent).detail as string);
    answers.set(message.cmd, () =>
      document.dispatchEvent(
        new CustomEvent('quillery:reply', { detail: JSON.stringify({ id, reply: { ok: true, value: `${message.cmd} loaded` } }) }),
      ),
    );
  };
  document.addEventListener('quillery:request', listener);
  return {
    answer: (cmd: string) => answers.get(cmd)!(),
    stop: () => document.removeEventListener('quillery:request', listener),
  };
}

// A view that asks for one answer as it is first drawn, as the page's views do.
function Loads({ cmd, unchanged = false }: { cmd: string; unchanged?: boolean }) {
  const [text, setText] = useState(unchanged ? `${cmd} loaded` : `${cmd} waiting`);
  useEffect(() => {
    void invoke<string>(cmd).then(setText);
  }, [cmd]);
  return <p>{text}</p>;
}

// Every state of the root the browser could paint: its text whenever it is
// made visible or changes while visible.
function paintable(root: HTMLElement): string[] {
  const seen: string[] = [];
  const visible = () => root.style.opacity !== '0';
  new MutationObserver(() => {
    if (visible() && seen.at(-1) !== root.textContent) seen.push(root.textContent ?? '');
  }).observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
  return seen;
}

// React renders the answers in tasks of its own (Node's setImmediate here,
// not the timers the tests control): lets them run.
const { setImmediate: nextTask } = globalThis as unknown as { setImmediate: (run: () => void) => void };
async function reactTasks() {
  for (let i = 0; i < 20; i++) await new Promise<void>((resolve) => nextTask(resolve));
}

let shell: ReturnType<typeof heldShell>;
let page: Root | null = null;
let root: HTMLElement;
const shownMarks = () => performance.getEntriesByName(PAGE_SHOWN_MARK).length;

beforeEach(() => {
  // The page's own scheduling is under test: no act() batching.
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  performance.clearMarks(PAGE_SHOWN_MARK);
  shell = heldShell();
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  page?.unmount();
  page = null;
  root.remove();
  shell.stop();
  vi.useRealTimers();
});

describe('the first frame', () => {
  it('is the loaded page: drawn out of sight until every start-up answer is in, a late one included', async () => {
    const painted = paintable(root);
    page = drawPage(
      root,
      <>
        <Loads cmd="list_media_kinds" />
        <Loads cmd="list_output_profiles" />
      </>,
    );
    // Drawn (the requests went out) but not visible.
    expect(root.textContent).toBe('list_media_kinds waitinglist_output_profiles waiting');
    expect(root.style.opacity).toBe('0');
    shell.answer('list_output_profiles');
    await reactTasks();
    // One answer past the hold of the replies: the page draws it, out of sight.
    await vi.advanceTimersByTimeAsync(400);
    await reactTasks();
    expect(root.textContent).toBe('list_media_kinds waitinglist_output_profiles loaded');
    expect(root.style.opacity).toBe('0');
    expect(painted).toEqual([]);
    shell.answer('list_media_kinds');
    await reactTasks();
    expect(root.style.opacity).toBe('');
    expect(painted).toEqual(['list_media_kinds loadedlist_output_profiles loaded']);
    expect(shownMarks()).toBe(1);
    await vi.advanceTimersByTimeAsync(FIRST_FRAME_CAP_MS);
    expect(shownMarks()).toBe(1);
  });

  it('is drawn after the cap when an answer never comes', async () => {
    const painted = paintable(root);
    page = drawPage(root, <Loads cmd="list_providers" />);
    await vi.advanceTimersByTimeAsync(FIRST_FRAME_CAP_MS - 1);
    await reactTasks();
    expect(root.style.opacity).toBe('0');
    expect(painted).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(root.style.opacity).toBe('');
    expect(painted).toEqual(['list_providers waiting']);
    expect(shownMarks()).toBe(1);
  });

  it('is shown soon after answers that change nothing', async () => {
    page = drawPage(root, <Loads cmd="get_skip_apply_confirm" unchanged />);
    shell.answer('get_skip_apply_confirm');
    await reactTasks();
    expect(root.style.opacity).toBe('0');
    await vi.advanceTimersByTimeAsync(UNCHANGED_ANSWERS_MS);
    expect(root.style.opacity).toBe('');
    expect(root.textContent).toBe('get_skip_apply_confirm loaded');
  });
});
