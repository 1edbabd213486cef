// Start-up of the page in the real window: the first answer the page gets
// (marked for the start-up benchmark), and the API-key status commands,
// which read the secret store off the main thread.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, waitFor } from './lib/harness.mjs';

describe('start-up', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  it('marks the first reply the page received, once', async () => {
    const marks = await waitFor(
      async () => {
        const found = await app.session.execute(
          "return performance.getEntriesByName('quillery:first-reply').map((e) => e.startTime);",
        );
        return found.length ? found : null;
      },
      { what: 'the first-reply mark' },
    );
    assert.equal(marks.length, 1);
    assert.ok(marks[0] > 0);
  });

  it('answers both API-key statuses through the bridge while the page keeps answering', async () => {
    const [tmdb, omdb, language] = await Promise.all([
      app.invoke('tmdb_api_key_status'),
      app.invoke('omdb_api_key_status'),
      app.invoke('get_ui_language'),
    ]);
    assert.deepEqual(language, { ok: true, value: 'en' });
    for (const reply of [tmdb, omdb]) assert.deepEqual(reply, { ok: true, value: 'none' });
  });
});
