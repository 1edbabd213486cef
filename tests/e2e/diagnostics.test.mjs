// Diagnostics, update check and feedback in the real window: an export lands
// at the chosen path, check_for_updates reads a fake update site, and a fake
// feedback service sees the page's origin and the payload. Both fakes run in
// this process on 127.0.0.1 and are handed to the app through the endpoint
// variables.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';

function startFake(handler) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      handler(req, res, body);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` }),
    );
  });
}

describe('diagnostics, update check and feedback', () => {
  let app;
  let updateSite;
  let feedbackService;

  before(async () => {
    updateSite = await startFake((req, res) => {
      if (req.url !== '/latest.json') {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(
        JSON.stringify({
          version: '1.2.0',
          published_at: '2026-01-15',
          release_notes: ['Faster scans'],
          download_url: 'https://downloads.example/quillery-1.2.0.dmg',
        }),
      );
    });
    feedbackService = await startFake((req, res) => {
      res.writeHead(201, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ ticket_id: 'FB-42' }));
    });
    app = await startApp({
      env: {
        QUILLERY_UPDATE_URL: updateSite.base,
        QUILLERY_FEEDBACK_URL: feedbackService.base,
        no_proxy: '127.0.0.1,localhost',
        NO_PROXY: '127.0.0.1,localhost',
      },
    });
  });

  after(async () => {
    await app?.stop();
    updateSite?.server.close();
    feedbackService?.server.close();
  });

  it('exports the redacted report to the chosen path', async () => {
    const dest = join(app.root, 'diagnostics export.json');
    const reply = await app.invoke('export_diagnostics', { destPath: dest });
    assert.deepEqual(reply, { ok: true, value: null });
    assert.ok(existsSync(dest));
    const text = readFileSync(dest, 'utf8');
    const report = JSON.parse(text);
    assert.deepEqual(Object.keys(report), [
      'redaction_policy_version',
      'note',
      'app',
      'settings',
      'installed_plugins',
      'recent_apply_history',
      'recent_logs',
    ]);
    assert.equal(report.app.version, '1.0.4');
    assert.match(report.note, /saved locally at your request/);
    assert.ok(!text.includes(app.root), 'no full path of the data folder');

    const missing = join(app.root, 'no-such-folder', 'r.json');
    const failed = await app.invoke('export_diagnostics', { destPath: missing });
    assert.deepEqual(failed, { ok: false, error: `write diagnostics to ${missing}: No such file or directory` });
    // A relative path would land in the process's working folder.
    const relative = await app.invoke('export_diagnostics', { destPath: 'report.json' });
    assert.deepEqual(relative, { ok: false, error: 'destPath must be an absolute path' });
  });

  it('reads the published manifest from the update site', async () => {
    const reply = await app.invoke('check_for_updates');
    assert.deepEqual(reply, {
      ok: true,
      value: {
        status: 'update_available',
        current_version: '1.0.4',
        latest_version: '1.2.0',
        published_at: '2026-01-15',
        release_notes: ['Faster scans'],
        download_url: 'https://downloads.example/quillery-1.2.0.dmg',
        error: null,
      },
    });
    assert.equal(updateSite.seen.at(-1).url, '/latest.json');
  });

  it('sends feedback with the page origin and keeps the ticket in the history', async () => {
    const input = {
      trigger: 'manual',
      category: 'bug',
      entry_point: 'feedback_panel',
      user_description: 'Scan stops at 90%',
      user_email: null,
      include_diagnostics: true,
      client_request_id: '67E55044-10B1-426F-9247-BB680E5FE0C8',
    };
    const preview = await app.invoke('build_feedback_payload', { input });
    assert.equal(preview.ok, true);
    assert.equal(JSON.parse(preview.value).client_request_id, '67e55044-10b1-426f-9247-bb680e5fe0c8');
    assert.equal(feedbackService.seen.length, 0, 'a preview sends nothing');

    const reply = await app.invoke('submit_feedback', { input });
    assert.deepEqual(reply, { ok: true, value: { ticket_id: 'FB-42' } });
    const request = feedbackService.seen.at(-1);
    assert.equal(request.method, 'POST');
    assert.equal(request.url, '/feedback/submit');
    assert.equal(request.headers.origin, 'quillery://localhost');
    assert.equal(request.headers['content-type'], 'application/json');
    const payload = JSON.parse(request.body);
    assert.equal(payload.user_description, 'Scan stops at 90%');
    assert.equal(payload.diagnostics_bundle.note, 'User-generated diagnostic export submitted voluntarily via Quillery in-app feedback.');
    assert.equal(payload.anonymous_install_id, JSON.parse(preview.value).anonymous_install_id);

    const invalid = await app.invoke('submit_feedback', { input: { ...input, user_email: 'nope' } });
    assert.deepEqual(invalid, { ok: false, error: { code: 'internal', message: 'invalid email' } });
    assert.equal(feedbackService.seen.length, 1);

    const entry = { ticket_id: 'FB-42', submitted_at: 1768400000, description_preview: 'Scan stops at 90%', category: 'bug' };
    assert.deepEqual(await app.invoke('add_feedback_history_entry', { entry }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('list_feedback_history'), { ok: true, value: [entry] });
  });
});
