import { afterEach, describe, expect, it, vi } from 'vitest';
import { beginReplyGroup, dialogMessage, endReplyGroup, invoke, listen, markFirstCommit, openUrl, shellCommand } from './bridge';

type Message = { kind: string; cmd: string; args: Record<string, unknown> };
type Answer = (message: Message, reply: (envelope: unknown) => void) => void;

// A stand-in for the shell's relay: reads requests from the DOM and answers
// with reply envelopes, as the injected relay does.
function fakeShell(answer: Answer) {
  const seen: Message[] = [];
  const listener = (event: Event) => {
    const { id, message } = JSON.parse((event as CustomEvent).detail as string);
    seen.push(message);
    answer(message, (envelope) =>
      document.dispatchEvent(new CustomEvent('quillery:reply', { detail: JSON.stringify({ id, reply: envelope }) })),
    );
  };
  document.addEventListener('quillery:request', listener);
  return { seen, stop: () => document.removeEventListener('quillery:request', listener) };
}

function emit(event: string, payload: unknown) {
  document.dispatchEvent(new CustomEvent('quillery:event', { detail: JSON.stringify({ event, payload }) }));
}

let stop: (() => void) | null = null;
afterEach(() => {
  stop?.();
  stop = null;
});

describe('invoke', () => {
  it('resolves with the value and rejects with the error exactly as sent', async () => {
    const shell = fakeShell((m, reply) => {
      if (m.cmd === 'ok') reply({ ok: true, value: { echoed: m.args } });
      else if (m.cmd === 'text') reply({ ok: false, error: 'settings unavailable' });
      else reply({ ok: false, error: { kind: 'NotFound', message: 'no match' } });
    });
    stop = shell.stop;
    await expect(invoke('ok', { kindId: 'movie' })).resolves.toEqual({ echoed: { kindId: 'movie' } });
    await expect(invoke('text')).rejects.toBe('settings unavailable');
    await expect(invoke('provider')).rejects.toEqual({ kind: 'NotFound', message: 'no match' });
    expect(shell.seen[0]).toEqual({ kind: 'invoke', cmd: 'ok', args: { kindId: 'movie' } });
    expect(shell.seen[1].args).toEqual({});
  });

  it('matches replies that arrive out of order and ignores replies to other requests', async () => {
    const replies: Array<() => void> = [];
    const shell = fakeShell((m, reply) => replies.push(() => reply({ ok: true, value: m.cmd })));
    stop = shell.stop;
    const a = invoke('a');
    const b = invoke('b');
    document.dispatchEvent(
      new CustomEvent('quillery:reply', { detail: JSON.stringify({ id: 'someone-else-1', reply: { ok: true, value: 'x' } }) }),
    );
    replies[1]();
    replies[0]();
    await expect(b).resolves.toBe('b');
    await expect(a).resolves.toBe('a');
  });

  it('rejects a malformed envelope instead of resolving it', async () => {
    stop = fakeShell((_m, reply) => reply({ value: 1 })).stop;
    await expect(invoke('x')).rejects.toBeTypeOf('string');
  });

  it('answers an envelope that is not JSON as a malformed reply, and leaves other requests waiting', async () => {
    // The relay hands the shell's text on unread, after the request's id.
    const listener = (event: Event) => {
      const { id, message } = JSON.parse((event as CustomEvent).detail as string);
      const text = message.cmd === 'broken' ? '{"ok":tru' : '{"ok":true,"value":"fine"}';
      document.dispatchEvent(new CustomEvent('quillery:reply', { detail: `{"id":${JSON.stringify(id)},"reply":${text}}` }));
      document.dispatchEvent(new CustomEvent('quillery:reply', { detail: '{"id":"someone-else-2","reply":{' }));
    };
    document.addEventListener('quillery:request', listener);
    stop = () => document.removeEventListener('quillery:request', listener);
    await expect(invoke('broken')).rejects.toBe('malformed reply');
    await expect(invoke('fine')).resolves.toBe('fine');
  });
});

describe('the start-up reply group', () => {
  // Answers each request when the test says so, by command.
  function heldShell() {
    const answers = new Map<string, () => void>();
    stop = fakeShell((m, reply) => answers.set(m.cmd, () => reply({ ok: true, value: m.cmd }))).stop;
    return (cmd: string) => answers.get(cmd)!();
  }
  const settledOf = (promises: Record<string, Promise<unknown>>) => {
    const settled: string[] = [];
    for (const [name, p] of Object.entries(promises)) void p.then(() => settled.push(name));
    return settled;
  };
  const ticks = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };

  it('hands the members their replies together once all have arrived; later requests are not held', async () => {
    const answer = heldShell();
    beginReplyGroup();
    const members = { a: invoke('a'), b: shellCommand('b') };
    endReplyGroup();
    const settled = settledOf(members);
    answer('b');
    await ticks();
    expect(settled).toEqual([]);
    const later = invoke('later');
    answer('later');
    await expect(later).resolves.toBe('later');
    expect(settled).toEqual([]);
    answer('a');
    await ticks();
    // In the order the replies arrived.
    expect(settled).toEqual(['b', 'a']);
    await expect(members.a).resolves.toBe('a');
  });

  it('holds no reply past its limit, and a group left with no members holds nothing', async () => {
    vi.useFakeTimers();
    try {
      const answer = heldShell();
      const allAnswered = beginReplyGroup();
      const members = { fast: invoke('fast'), slow: invoke('slow') };
      endReplyGroup();
      const settled = settledOf(members);
      void allAnswered.then(() => settled.push('group'));
      answer('fast');
      await ticks();
      expect(settled).toEqual([]);
      await vi.advanceTimersByTimeAsync(1000);
      expect(settled).toEqual(['fast']);
      // The group is done only once its last member has been answered.
      answer('slow');
      await ticks();
      expect(settled).toEqual(['fast', 'slow', 'group']);

      const empty = beginReplyGroup();
      endReplyGroup();
      await expect(empty).resolves.toBeUndefined();
      const after = invoke('after');
      answer('after');
      await ticks();
      await expect(after).resolves.toBe('after');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('shell operations', () => {
  it('sends shell requests with their arguments', async () => {
    const shell = fakeShell((m, reply) =>
      m.cmd === 'window.create'
        ? reply({ ok: false, error: 'shell command `window.create` is not allowed' })
        : reply({ ok: true, value: m.cmd === 'dialog.message' ? 'Undo' : null }),
    );
    stop = shell.stop;
    await expect(shellCommand('window.create')).rejects.toBe('shell command `window.create` is not allowed');
    await expect(dialogMessage('Undo this?', { kind: 'warning', buttons: { okCancel: ['Undo', 'Cancel'] } })).resolves.toBe(
      'Undo',
    );
    await openUrl('https://example.com/');
    expect(shell.seen.slice(1)).toEqual([
      { kind: 'shell', cmd: 'dialog.message', args: { kind: 'warning', buttons: { okCancel: ['Undo', 'Cancel'] }, message: 'Undo this?' } },
      { kind: 'shell', cmd: 'opener.open_url', args: { url: 'https://example.com/' } },
    ]);
  });
});

describe('listen', () => {
  it('delivers only its event, and stops on unlisten', async () => {
    let nextId = 40;
    const shell = fakeShell((m, reply) => reply({ ok: true, value: m.cmd === 'event.listen' ? ++nextId : null }));
    stop = shell.stop;
    const progress = vi.fn();
    const undo = vi.fn();
    const unlisten = await listen('apply-batch-progress', progress);
    await listen('undo-progress', undo);
    emit('apply-batch-progress', { completed: 1, total: 3 });
    emit('other', {});
    expect(progress).toHaveBeenCalledWith({ event: 'apply-batch-progress', payload: { completed: 1, total: 3 } });
    expect(undo).not.toHaveBeenCalled();
    unlisten();
    unlisten();
    emit('apply-batch-progress', { completed: 2, total: 3 });
    expect(progress).toHaveBeenCalledTimes(1);
    await Promise.resolve();
    const unlistens = shell.seen.filter((m) => m.cmd === 'event.unlisten');
    expect(unlistens).toEqual([{ kind: 'shell', cmd: 'event.unlisten', args: { event: 'apply-batch-progress', id: 41 } }]);
  });

  it('removes the handler when the shell refuses the subscription', async () => {
    stop = fakeShell((_m, reply) => reply({ ok: false, error: 'no' })).stop;
    const handler = vi.fn();
    await expect(listen('undo-progress', handler)).rejects.toBe('no');
    emit('undo-progress', { copied: 1, total: 2 });
    expect(handler).not.toHaveBeenCalled();
  });
});

// Runs the entry document's own inline script (ui/index.html), as the page
// does while its document is read.
async function runDocumentScript() {
  const fs = (await import(/* @vite-ignore */ 'node:fs' as string)) as { readFileSync: (p: string, e: string) => string };
  const html = fs.readFileSync('index.html', 'utf8');
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  expect(scripts).toHaveLength(1);
  new Function(scripts[0])();
}

describe("the document's early request", () => {
  it('stands for the first call of its command without arguments, then the shell is asked again', async () => {
    let language = 'zh-Hant';
    const shell = fakeShell((m, reply) => reply(m.cmd === 'get_ui_language' ? { ok: true, value: language } : { ok: false, error: 'no' }));
    stop = shell.stop;
    performance.clearMarks('quillery:first-reply');
    await runDocumentScript();
    expect(shell.seen).toEqual([{ kind: 'invoke', cmd: 'get_ui_language', args: {} }]);
    // Another command, or the same with arguments, is an ordinary call and
    // leaves the early answer in place.
    await expect(invoke('other')).rejects.toBe('no');
    await expect(invoke('get_ui_language', { fresh: true })).resolves.toBe('zh-Hant');
    language = 'en';
    await expect(invoke('get_ui_language')).resolves.toBe('zh-Hant');
    expect(shell.seen.map((m) => m.cmd)).toEqual(['get_ui_language', 'other', 'get_ui_language']);
    await expect(invoke('get_ui_language')).resolves.toBe('en');
    expect(shell.seen).toHaveLength(4);
    // The document marks its answer for the start-up benchmark, once.
    expect(performance.getEntriesByName('quillery:first-reply')).toHaveLength(1);
  });

  it("rejects with the early request's error exactly as sent", async () => {
    stop = fakeShell((_m, reply) => reply({ ok: false, error: 'settings unavailable' })).stop;
    await runDocumentScript();
    await expect(invoke('get_ui_language')).rejects.toBe('settings unavailable');
  });
});

describe('the start-up marks', () => {
  it('marks the first answer to a request sent once the first render was committed, once', async () => {
    stop = fakeShell((m, reply) => reply({ ok: true, value: m.cmd })).stop;
    const marks = (name: string) => performance.getEntriesByName(name).length;
    performance.clearMarks('quillery:first-script-reply');
    await invoke('before');
    expect(marks('quillery:first-script-reply')).toBe(0);
    markFirstCommit();
    markFirstCommit();
    expect(marks('quillery:first-commit')).toBe(1);
    await invoke('after');
    await invoke('again');
    expect(marks('quillery:first-script-reply')).toBe(1);
    const [commit] = performance.getEntriesByName('quillery:first-commit');
    const [reply] = performance.getEntriesByName('quillery:first-script-reply');
    expect(reply.startTime).toBeGreaterThanOrEqual(commit.startTime);
  });
});
