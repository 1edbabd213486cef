// The page in the real window: its frame (media-kind tabs, top bar, main area,
// toast), what it does with the core's answers to its start-up loads, its
// language taken from settings.json, the language preference round trip, and
// screenshots at the default and the smallest window size.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';
import { decodePng } from './lib/png.mjs';
import {
  pageErrors, preparedDataHome, probeStartupLoads, readFrame, recordPageErrors, screenshotAtSize, startupToast,
} from './lib/page.mjs';

const TEXTS = {
  en: { undo: 'Undo History', settings: 'Settings', about: 'About', movie: 'Movie', tv_episode: 'TV' },
  'zh-Hans': { undo: '撤销历史', settings: '设置', about: '关于', movie: '电影', tv_episode: '剧集' },
  'zh-Hant': { undo: '復原記錄', settings: '設定', about: '關於', movie: '電影', tv_episode: '影集' },
};

// The tab bar across the top, the main area filling the rest, the three
// buttons at the right end of the bar, all inside the viewport.
function assertLaidOut(frame, language) {
  const { width, height } = frame.viewport;
  assert.equal(frame.shell, true, 'app-shell is drawn');
  assert.deepEqual(
    [frame.tabBar.left, frame.tabBar.top, frame.tabBar.width, frame.tabBar.height],
    [0, 0, width, 36],
    'tab bar across the top',
  );
  assert.deepEqual([frame.main.left, frame.main.top, frame.main.right, frame.main.bottom], [0, 36, width, height], 'main area');
  const texts = TEXTS[language];
  const buttons = [frame.undo, frame.settings, frame.about];
  assert.deepEqual(
    buttons.map((b) => [b.title, b.label]),
    [texts.undo, texts.settings, texts.about].map((t) => [t, t]),
  );
  for (const b of buttons) {
    assert.ok(b.box.width > 0 && b.box.top >= 0 && b.box.bottom <= 36 && b.box.right <= width, JSON.stringify(b));
  }
  assert.ok(frame.undo.box.right <= frame.settings.box.left && frame.settings.box.right <= frame.about.box.left, 'undo, settings, about in order');
  assert.ok(width - frame.about.box.right < 20, 'the buttons sit at the right end');
}

async function screenshotAt(app, name, width, height) {
  const { png, file } = await screenshotAtSize(app, name, width, height);
  const image = decodePng(png);
  assert.deepEqual([image.width, image.height], [width, height], file);
  // The settings button is drawn: its box holds pixels lighter than the background.
  const { box } = (await readFrame(app.session)).settings;
  let lit = 0;
  for (let y = Math.ceil(box.top); y < Math.floor(box.bottom); y++) {
    for (let x = Math.ceil(box.left); x < Math.floor(box.right); x++) {
      const [r, g, b] = image.pixel(x, y);
      if (r + g + b > 3 * 60) lit++;
    }
  }
  assert.ok(lit > 10, `settings button not drawn in ${file}`);
  return file;
}

describe('page, nothing stored (English)', () => {
  let app;
  let toastAtStart;
  before(async () => {
    app = await startApp();
    await recordPageErrors(app.session);
    toastAtStart = await startupToast(app);
  });
  after(async () => {
    await app?.stop();
  });

  it('draws its tab bar, top-bar buttons and main area in English', async () => {
    const frame = await readFrame(app.session);
    assert.equal(frame.lang, 'en');
    assertLaidOut(frame, 'en');
  });

  it('shows what the core answers to its start-up loads', async (t) => {
    const { replies, failed } = await probeStartupLoads(app);
    // A load may fail only because the core has no such command yet.
    for (const f of failed) assert.equal(f.error, `Command ${f.cmd} not found`, `${f.cmd} failed unexpectedly`);
    t.diagnostic(`start-up loads the core does not answer: ${failed.map((f) => f.cmd).join(', ') || 'none'}`);
    assert.equal(replies.get_ui_language.value, 'en');

    const frame = await readFrame(app.session);
    const kinds = replies.list_media_kinds;
    assert.equal(kinds.ok, true, JSON.stringify(kinds));
    assert.deepEqual(kinds.value.map((k) => k.id), ['movie', 'tv_episode']);
    assert.equal(replies.list_providers.ok, true, JSON.stringify(replies.list_providers));
    assert.deepEqual(frame.tabs.map((tab) => tab.id), ['movie', 'tv_episode']);
    const byId = Object.fromEntries(frame.tabs.map((tab) => [tab.id, tab]));
    assert.equal(byId.movie.text, TEXTS.en.movie);
    assert.equal(byId.tv_episode.text, TEXTS.en.tv_episode);
    assert.deepEqual(frame.tabs.filter((tab) => tab.selected).map((tab) => tab.id), ['movie']);

    // Every load with a toast of its own is answered, so none shows up.
    assert.deepEqual(failed.filter((f) => f.toast), []);
    assert.equal(toastAtStart, null);
  });

  it('keeps working when its tabs and buttons are used, without page errors', async () => {
    const frame = await readFrame(app.session);
    for (const tab of [...frame.tabs].reverse()) {
      await app.session.clickWhenReady(`[data-testid="media-kind-tab-${tab.id}"]`);
      const now = await readFrame(app.session);
      assert.deepEqual(now.tabs.filter((x) => x.selected).map((x) => x.id), [tab.id]);
    }
    for (const id of ['undo-history-button', 'settings-button', 'about-button']) {
      await app.session.clickWhenReady(`[data-testid="${id}"]`);
      assert.equal((await readFrame(app.session)).shell, true, `page still drawn after ${id}`);
      // The settings dialog and the undo history are modal: each is closed
      // again before the next button (which waits until nothing covers it).
      if (id === 'settings-button') await app.session.clickWhenReady('[data-testid="settings-close"]');
      if (id === 'undo-history-button') {
        await app.session.clickWhenReady('[data-testid="undo-history-dialog"] [aria-label="Close"]');
      }
    }
    assert.deepEqual(await pageErrors(app.session), []);
  });

  it('saves screenshots at 1440x900 and 900x600', async () => {
    await screenshotAt(app, 'page-en-1440x900', 1440, 900);
    assertLaidOut(await readFrame(app.session), 'en');
    await screenshotAt(app, 'page-en-900x600', 900, 600);
    assertLaidOut(await readFrame(app.session), 'en');
  });

  it('stores the language preference in settings.json (mode 0600)', async () => {
    const file = join(app.dataDir, 'settings.json');
    assert.deepEqual(await app.invoke('set_ui_language', { language: 'zh-Hans' }), { ok: true, value: 'zh-Hans' });
    assert.deepEqual(await app.invoke('get_ui_language'), { ok: true, value: 'zh-Hans' });
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).ui_language, 'zh-Hans');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    // English is the default and is not kept.
    assert.deepEqual(await app.invoke('set_ui_language', { language: 'en' }), { ok: true, value: 'en' });
    assert.deepEqual(await app.invoke('get_ui_language'), { ok: true, value: 'en' });
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).ui_language ?? null, null);
    assert.equal(statSync(file).mode & 0o777, 0o600);
  });

  it('leaves no sanitizer report in the app log', () => {
    const log = app.appLog();
    assert.ok(!/AddressSanitizer|LeakSanitizer|runtime error:/.test(log), log);
  });
});

describe('page, "zh-Hant" stored', () => {
  let app;
  let data;
  before(async () => {
    data = preparedDataHome({ ui_language: 'zh-Hant' });
    app = await startApp({ env: data.env });
  });
  after(async () => {
    await app?.stop();
    data?.remove();
  });

  it('comes up in Traditional Chinese', async () => {
    await waitFor(async () => (await readFrame(app.session)).lang === 'zh-Hant', { what: '<html lang="zh-Hant">' });
    const frame = await readFrame(app.session);
    assertLaidOut(frame, 'zh-Hant');
    for (const tab of frame.tabs.filter((x) => x.id in TEXTS['zh-Hant'])) assert.equal(tab.text, TEXTS['zh-Hant'][tab.id]);
  });
});

describe('page, an unknown language ("fr") stored', () => {
  let app;
  let data;
  before(async () => {
    data = preparedDataHome({ ui_language: 'fr' });
    app = await startApp({ env: data.env });
  });
  after(async () => {
    await app?.stop();
    data?.remove();
  });

  it('comes up in English', async () => {
    // The page's own request went out before this one and is answered first.
    assert.deepEqual(await app.invoke('get_ui_language'), { ok: true, value: 'en' });
    const frame = await readFrame(app.session);
    assert.equal(frame.lang, 'en');
    assertLaidOut(frame, 'en');
  });
});

describe('page, "zh-Hans" stored', () => {
  let app;
  let data;
  before(async () => {
    data = preparedDataHome({ ui_language: 'zh-Hans' });
    app = await startApp({ env: data.env });
  });
  after(async () => {
    await app?.stop();
    data?.remove();
  });

  it('comes up in Simplified Chinese and saves screenshots at 1440x900 and 900x600', async () => {
    await waitFor(async () => (await readFrame(app.session)).lang === 'zh-Hans', { what: '<html lang="zh-Hans">' });
    // Taken while a start-up toast (if any) is still up: it carries Chinese text.
    await startupToast(app);
    await screenshotAt(app, 'page-zh-Hans-1440x900', 1440, 900);
    assertLaidOut(await readFrame(app.session), 'zh-Hans');
    await screenshotAt(app, 'page-zh-Hans-900x600', 900, 600);
    const frame = await readFrame(app.session);
    assertLaidOut(frame, 'zh-Hans');
    for (const tab of frame.tabs.filter((x) => x.id in TEXTS['zh-Hans'])) assert.equal(tab.text, TEXTS['zh-Hans'][tab.id]);
  });
});
