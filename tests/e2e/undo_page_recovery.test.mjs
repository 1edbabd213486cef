// What the start-up check could not settle reaches the Undo History: an
// intent left in the journal folder before the app starts that names one
// video under two spellings is kept, not acted on (acting on it would remove
// the only copy), and the history counts it and shows the check's line.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';
import { click, mediaFolder, putVideo, tree } from './lib/media.mjs';
import { preparedDataHome, untilRead } from './lib/page.mjs';

// What the history dialog shows of the operations left unsettled.
function readInterrupted(session) {
  return session.execute(
    `const dialog = document.querySelector('[data-testid="undo-history-dialog"]');
     if (!dialog) return null;
     const q = (id) => dialog.querySelector('[data-testid="' + id + '"]');
     return {
       count: q('undo-interrupted-count')?.textContent ?? null,
       lines: [...(q('undo-interrupted-problems')?.querySelectorAll('li') ?? [])].map((li) => li.textContent),
     };`,
  );
}

describe('the undo history after an unsettled start-up', () => {
  let app;
  let root;
  let prepared;
  let intentPath;
  let original;

  before(async () => {
    root = mediaFolder('undo-recovery');
    const video = putVideo(join(root, 'in/Harbour.mkv'), 4096, 5);
    original = tree(root);
    prepared = preparedDataHome({});
    const journal = join(prepared.dataDir, 'undo');
    mkdirSync(journal, { recursive: true, mode: 0o700 });
    const id = '1765929600000000000-7ffffff0-00000001';
    intentPath = join(journal, `.intent.${id}`);
    // As a process that is gone would have left it: its pid is beyond any.
    writeFileSync(intentPath, JSON.stringify({
      id,
      kind: 'apply',
      record_id: '1765929600000000000-7ffffff0-00000002',
      pid: 0x7ffffff0,
      process_start: 1,
      started_at_nanos: 1765929600000000000,
      moves: [[video, join(root, 'in//Harbour.mkv')]],
      creates: [],
      dirs: [],
    }));
    app = await startApp({ env: prepared.env });
  });
  after(async () => {
    await app?.stop();
    prepared?.remove();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it('keeps the intent and the video, and shows the count and the line', async () => {
    assert.deepEqual(tree(root), original);
    assert.equal(existsSync(intentPath), true);

    const history = await app.invoke('list_undo_history');
    assert.equal(history.ok, true, JSON.stringify(history));
    assert.equal(history.value.health.interrupted_operations, 1, JSON.stringify(history.value.health));
    const line = `${intentPath}: not settled, since it names ${join(root, 'in//Harbour.mkv')} twice; kept`;
    assert.deepEqual(history.value.health.interrupted_problems, [line]);

    await click(app, 'button[aria-label="Undo History"]');
    const shown = await untilRead(app.session, readInterrupted, (s) => s?.count && s.lines.length > 0, 'the unsettled operation');
    assert.equal(
      shown.count,
      '1 interrupted operation(s) could not be settled at start-up; their files were left as they were and may need a look.',
    );
    assert.deepEqual(shown.lines, [line]);
  });
});
