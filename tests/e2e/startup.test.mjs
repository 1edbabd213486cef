// Start-up of the page in the real window: the first answer the page gets
// (marked for the start-up benchmark), the API-key status commands, which
// read the secret store off the main thread, and the app still up and
// answering after it has been left idle.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { scaled, sleep, startApp, waitFor } from './lib/harness.mjs';

const IDLE_MS = scaled(20000);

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

  it('is still up and answering after 20 s idle', { timeout: IDLE_MS + scaled(90000) }, async () => {
    // The one intended pause of the suites: nothing is asked of the app for
    // 20 s (scaled) after its page was drawn, which is the point of the test.
    await sleep(IDLE_MS);
    const pid = app.pid();
    await app.session.clickWhenReady('[data-testid="settings-button"]', { what: 'the settings button' });
    await waitFor(async () => app.session.execute(`return !!document.querySelector('[data-testid="settings-dialog"]');`), {
      what: 'the settings dialog',
    });
    const providers = await app.invoke('list_providers');
    assert.equal(providers.ok, true, JSON.stringify(providers));
    assert.ok(providers.value.some((p) => p.id === 'tmdb'), JSON.stringify(providers.value));
    // Alive and not a zombie: the process exists and is not in state Z.
    assert.doesNotThrow(() => process.kill(pid, 0), `the app (pid ${pid}) is gone\n${app.appLog()}`);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    assert.notEqual(stat.slice(stat.lastIndexOf(')') + 2)[0], 'Z', `the app (pid ${pid}) has ended\n${app.appLog()}`);
  });
});
