// The About dialog in the real window: the attribution and privacy tabs, a
// feedback report previewed and sent to a fake feedback service on
// 127.0.0.1, the rate-limited fallbacks, and the diagnostic export written
// through the save dialog with no secret, userinfo or home path in it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';
import { screenshotAtSize } from './lib/page.mjs';

const TMDB_KEY = 'e2e-tmdb-key-9f8e7d6c5b4a';
const PROXY_PASSWORD = 'pr0xy-s3cret-pw';

function startFeedbackService() {
  const seen = [];
  const state = { answer: { status: 201, body: { ticket_id: 'FB-1001' } } };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(state.answer.status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(state.answer.body));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({ server, seen, state, base: `http://127.0.0.1:${server.address().port}` }),
    );
  });
}

const q = (id) => `[data-testid="${id}"]`;

describe('about, privacy and feedback', () => {
  let app;
  let service;

  const click = (id) => app.session.clickWhenReady(q(id));
  const text = (id) =>
    app.session.execute('const el = document.querySelector(arguments[0]); return el ? el.textContent : null;', [q(id)]);
  // Resolves to the element's text once `check` accepts it (a report sent
  // to the feedback service or an export written may take a while).
  const waitText = (id, check, what) =>
    waitFor(
      async (note) => {
        const t = await text(id);
        note(t);
        return check(t) ? { t } : null;
      },
      { timeout: 30000, what: what ?? `${id} text` },
    ).then((r) => r.t);
  // Sets a text field the way typing does, so React sees the change.
  const fill = (id, value) =>
    app.session.execute(
      `const el = document.querySelector(arguments[0]);
       const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
       Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
       el.dispatchEvent(new Event('input', { bubbles: true }));`,
      [q(id), value],
    );
  const pressEscape = () =>
    app.session.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));");
  const openAbout = async () => {
    // One Escape closes one dialog: the feedback form first, then About.
    for (let i = 0; i < 2 && (await text('info-dialog')) !== null; i++) {
      const top = (await text('feedback-dialog')) !== null ? 'feedback-dialog' : 'info-dialog';
      await pressEscape();
      await waitFor(async () => (await text(top)) === null, { what: `the ${top} to close` });
    }
    await click('about-button');
    await waitFor(async () => (await text('about-tab')) !== null, { what: 'the about tab' });
  };
  const openForm = async () => {
    await openAbout();
    await click('info-tab-feedback');
    await click('support-problem');
    await waitFor(async () => (await text('feedback-form')) !== null, { what: 'the feedback form' });
  };
  const shots = async (name) => {
    for (const [width, height] of [
      [1440, 900],
      [900, 600],
    ]) {
      const { png } = await screenshotAtSize(app, `about-${name}-${width}x${height}`, width, height);
      assert.ok(png.length > 1000);
    }
  };

  before(async () => {
    service = await startFeedbackService();
    app = await startApp({
      env: {
        QUILLERY_FEEDBACK_URL: service.base,
        TMDB_API_KEY: TMDB_KEY,
        no_proxy: '127.0.0.1,localhost',
        NO_PROXY: '127.0.0.1,localhost',
      },
    });
  });

  after(async () => {
    await app?.stop();
    service?.server.close();
  });

  it('shows the notices and the privacy sections, and reopens on About', async () => {
    await openAbout();
    for (const id of ['attribution-tmdb', 'attribution-blender', 'attribution-stack']) {
      assert.ok(await text(id), id);
    }
    assert.equal(await text('attribution-javbus'), null);
    // The hosts named are the core's: its TMDB API host in effect and the
    // image host it is built with.
    const api = await app.invoke('get_tmdb_api_base');
    assert.equal(api.ok, true, JSON.stringify(api));
    const endpoints = readFileSync(new URL('../../app/net/endpoints/endpoints.cc', import.meta.url), 'utf8');
    const images = /\.tmdb_images = "https:\/\/([^"/]+)"/.exec(endpoints)?.[1];
    assert.ok(images, 'the image host in the core\'s endpoints');
    assert.ok((await text('attribution-tmdb')).includes(`${api.value} and ${images}`), await text('attribution-tmdb'));
    await shots('about');

    await click('info-tab-privacy');
    const headings = await app.session.execute(
      `return [...document.querySelectorAll('[data-testid="privacy-section"] h3')].map((h) => h.textContent);`,
    );
    assert.deepEqual(headings, [
      'No telemetry — ever',
      'What goes over the network',
      'Stored on your Mac only',
      'Your TMDB API key',
      'Diagnostic export is opt-in and redacted',
    ]);
    await shots('privacy');
    await click('info-tab-feedback');
    await shots('feedback');

    await click('info-close');
    await click('about-button');
    await waitFor(async () => (await text('info-title')) === 'About', { what: 'About on reopening' });
  });

  it('previews and sends a report, and keeps its ticket in the history', async () => {
    await openForm();
    const description = '   ' + 'd'.repeat(79) + '😀 end';
    await fill('feedback-description', description);
    await fill('feedback-email', 'reporter@example.com');
    await click('feedback-diagnostics');
    await shots('form');
    await click('feedback-preview-toggle');
    const previewText = await waitText('feedback-preview', (t) => t && t.startsWith('{'), 'the preview');
    const preview = JSON.parse(previewText);
    assert.equal(preview.user_description, description, 'previewed as typed');
    assert.equal(preview.user_email, 'reporter@example.com');
    assert.ok(preview.diagnostics_bundle, 'diagnostics bundle in the preview');
    const settings = JSON.parse(readFileSync(join(app.dataDir, 'settings.json'), 'utf8'));
    assert.equal(preview.anonymous_install_id, settings.anonymous_install_id);
    assert.equal(service.seen.length, 0, 'a preview sends nothing');

    await click('feedback-submit');
    assert.equal(await waitText('feedback-ticket', (t) => t !== null), 'Ticket ID: FB-1001');
    assert.equal(service.seen.length, 1);
    const [request] = service.seen;
    assert.equal(request.method, 'POST');
    assert.equal(request.headers.origin, 'quillery://localhost');
    assert.equal(request.headers['content-type'], 'application/json');
    const sent = JSON.parse(request.body);
    assert.equal(sent.user_description, description.trim());
    assert.equal(sent.client_request_id, preview.client_request_id);

    const history = await waitFor(
      async () => {
        const reply = await app.invoke('list_feedback_history');
        return reply.ok && reply.value.length > 0 ? reply.value : null;
      },
      { what: 'the history entry' },
    );
    assert.equal(history.length, 1);
    assert.equal(history[0].ticket_id, 'FB-1001');
    assert.equal(history[0].category, 'bug');
    assert.equal(history[0].description_preview, 'd'.repeat(79), 'cut before the emoji');
  });

  it('a rate-limited report offers the fallbacks; saving diagnostics clears the error', async () => {
    service.state.answer = { status: 429, body: { error: 'rate_limited', retry_after_sec: 3600 } };
    await openForm();
    await fill('feedback-description', 'It crashed');
    await click('feedback-submit');
    assert.equal(
      await waitText('feedback-error', (t) => t !== null),
      'Too many reports from this device. Try again later.',
    );
    assert.ok(await text('feedback-email-fallback'));
    assert.ok(await text('feedback-save-fallback'));

    const dest = join(app.root, 'fallback diagnostics.json');
    app.answerDialogs({ save: dest });
    await click('feedback-save-fallback');
    await waitFor(async () => (await text('feedback-error')) === null, { what: 'the error to go' });
    assert.ok(JSON.parse(readFileSync(dest, 'utf8')).app);
    assert.equal(await text('feedback-save-fallback'), null);
  });

  it('the diagnostic export holds no key, password, userinfo or home path', async () => {
    const proxyUrl = `http://e2euser:${PROXY_PASSWORD}@127.0.0.1:9`;
    const saved = await app.invoke('set_network_proxy', { mode: 'custom', url: proxyUrl });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    const search = await app.invoke('search_provider', {
      providerId: 'tmdb',
      query: { kind: 'movie', title: 'Heat', year: 1995 },
    });
    assert.equal(search.ok, false, 'the search fails through the closed proxy');

    await openAbout();
    await click('info-tab-feedback');
    const files = () => readdirSync(app.root).filter((f) => !f.startsWith('dialog') && !f.endsWith('.log')).sort();
    const before = files();
    const asked = app.readDialogLog().length;
    app.answerDialogs({ save: null });
    await click('support-export');
    await waitFor(async () => app.readDialogLog().length > asked, { what: 'the save dialog' });
    await waitText('support-export', (t) => t === 'Generate diagnostic export');
    assert.deepEqual(files(), before, 'a cancelled save writes nothing');
    assert.equal(await text('support-notice'), null);
    assert.equal(await text('support-error'), null);

    const dest = join(app.root, 'export.json');
    app.answerDialogs({ save: dest });
    await click('support-export');
    assert.match(await waitText('support-notice', (t) => t !== null), /^Diagnostic export saved\./);
    const bytes = readFileSync(dest, 'utf8');
    JSON.parse(bytes);
    for (const secret of [TMDB_KEY, PROXY_PASSWORD, 'e2euser', app.root, join(app.root, 'home')]) {
      assert.ok(!bytes.includes(secret), `export holds ${secret}`);
    }
    // Userinfo shows only as the redaction marker.
    assert.doesNotMatch(bytes, /:\/\/(?!<redacted>@)[^/\s"]*@/, 'no userinfo in any address');
    assert.match(bytes, /:\/\/<redacted>@127\.0\.0\.1:9/);
  });
});
