// Helpers for the page suites: a data folder prepared before the app starts,
// the loads the page makes at start-up, and readers of what the page shows.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from './harness.mjs';

export const APP_IDENTIFIER = 'app.quillery.quillery';

// An XDG_DATA_HOME whose app folder already holds `settings` as settings.json
// (mode 0600, as the app writes it). Pass `env` to startApp.
export function preparedDataHome(settings) {
  const home = mkdtempSync(join(tmpdir(), 'quillery-e2e-data-'));
  const dataDir = join(home, APP_IDENTIFIER);
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const file = join(dataDir, 'settings.json');
  writeFileSync(file, JSON.stringify(settings, null, 2) + '\n', { mode: 0o600 });
  chmodSync(file, 0o600);
  return {
    env: { XDG_DATA_HOME: home },
    dataDir,
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

// What the page asks the core for when it starts, and the English toast a
// failure shows (null: the page falls back silently).
export const STARTUP_LOADS = [
  { cmd: 'get_skip_apply_confirm', toast: null },
  { cmd: 'get_ui_language', toast: null },
  { cmd: 'list_installed_plugins', toast: null },
  { cmd: 'list_providers', toast: (e) => `Failed to load providers: ${e}` },
  { cmd: 'list_media_kinds', toast: (e) => `Failed to load media kinds: ${e}` },
  { cmd: 'list_tab_ui_state', toast: (e) => `Failed to load queue view settings: ${e}` },
  { cmd: 'list_output_profiles', toast: (e) => `Failed to load output profiles: ${e}` },
  { cmd: 'get_app_default_profile_id', toast: (e) => `Failed to load output profiles: ${e}` },
  {
    cmd: 'list_fast_undo_paths',
    toast: (e) => `Could not load fast-undo settings: ${e}. Falling back to safe undo.`,
  },
];

// Asks the core for every start-up load, as the page does, and returns
// {replies: {cmd: envelope}, failed: [{cmd, error, toast}]}.
export async function probeStartupLoads(app) {
  const replies = {};
  const failed = [];
  for (const load of STARTUP_LOADS) {
    const reply = await app.invoke(load.cmd);
    replies[load.cmd] = reply;
    if (!reply.ok) {
      const text = typeof reply.error === 'string' ? reply.error : reply.error?.message ?? JSON.stringify(reply.error);
      failed.push({ cmd: load.cmd, error: reply.error, toast: load.toast ? load.toast(text) : null });
    }
  }
  return { replies, failed };
}

// Records page errors from now on: uncaught errors, unhandled rejections and
// console.error calls land in window.__e2ePageErrors.
export function recordPageErrors(session) {
  return session.execute(
    `if (window.__e2ePageErrors) return;
     const errors = (window.__e2ePageErrors = []);
     window.addEventListener('error', (e) => errors.push('error: ' + (e.message || e.type)));
     window.addEventListener('unhandledrejection', (e) => errors.push('unhandledrejection: ' + String(e.reason)));
     const original = console.error.bind(console);
     console.error = (...args) => { errors.push('console.error: ' + args.map(String).join(' ')); original(...args); };`,
  );
}

// Keeps every text the toast shows, in order, in window.__e2eToasts: a toast
// shown soon after another is cleared by the earlier one's timer, sometimes
// before a poll could see it.
//
// It also counts the page's toast-clearing timers that have not fired yet
// (window.__e2eToastTimers): the page never cancels one, so a toast shown
// while an earlier one's timer runs is cleared when that timer fires, and when
// it fires before the page has drawn the new text (a busy main thread renders
// both changes at once) that toast is never drawn at all. `toastCount` waits
// for them, so the toast of the step that follows it is always drawn.
// The page's toast time (TOAST_MS in ui/src/shell/toast.ts).
const PAGE_TOAST_MS = 3500;

export function recordToasts(session) {
  return session.execute(
    `if (window.__e2eToasts) return;
     const seen = (window.__e2eToasts = []);
     let last = null;
     const look = () => {
       const text = document.querySelector('[data-testid="toast"]')?.textContent ?? null;
       if (text !== null && text !== last) seen.push(text);
       last = text;
     };
     new MutationObserver(look).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
     const timers = (window.__e2eToastTimers = { pending: 0 });
     const setTimer = window.setTimeout;
     window.setTimeout = function (fn, ms, ...rest) {
       if (ms !== ${PAGE_TOAST_MS} || typeof fn !== 'function') return setTimer.call(this, fn, ms, ...rest);
       timers.pending += 1;
       return setTimer.call(this, (...args) => { timers.pending -= 1; fn(...args); }, ms, ...rest);
     };`,
  );
}

// How many toasts were recorded so far: `toastSince` looks only at later ones.
// Resolves once no earlier toast's clearing timer is still to fire (see
// recordToasts), so a toast the next step shows cannot be cleared unseen.
export async function toastCount(session) {
  const count = await waitFor(
    () => session.execute('const t = window.__e2eToastTimers; return !t || t.pending === 0 ? (window.__e2eToasts ?? []).length + 1 : 0;'),
    { what: 'the toasts shown so far to clear', timeout: 20000 },
  );
  return count - 1;
}

// The first toast recorded after `mark` (a toastCount) in `page.toasts`
// (window.__e2eToasts as a reader returned it) that starts with `prefix`.
export const toastSince = (page, mark, prefix) => page.toasts.slice(mark).find((t) => t.startsWith(prefix));

export function pageErrors(session) {
  return session.execute('return window.__e2ePageErrors ?? null;');
}

// The frame of the page as it is drawn now.
export function readFrame(session) {
  return session.execute(
    `const q = (id) => document.querySelector('[data-testid="' + id + '"]');
     const box = (el) => { if (!el) return null; const r = el.getBoundingClientRect();
       return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
     const button = (id) => { const el = q(id); return el ? { title: el.getAttribute('title'), label: el.getAttribute('aria-label'), box: box(el) } : null; };
     return {
       lang: document.documentElement.lang,
       viewport: { width: innerWidth, height: innerHeight },
       shell: !!q('app-shell'),
       tabBar: box(q('media-kind-tabs')),
       main: box(q('main-area')),
       tabs: [...document.querySelectorAll('[data-testid^="media-kind-tab-"]')].map((el) => ({
         id: el.dataset.testid.slice('media-kind-tab-'.length),
         text: el.textContent,
         selected: el.getAttribute('aria-selected') === 'true',
       })),
       undo: button('undo-history-button'),
       settings: button('settings-button'),
       about: button('about-button'),
       toast: q('toast')?.textContent ?? null,
     };`,
  );
}

// Resolves once the browser has drawn two frames, so that a screenshot shows
// what was just rendered.
export function painted(session) {
  return session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));');
}

// Reads the page with `read(session)` until `check` accepts what it returns
// and resolves to that; a timeout's error carries the last state seen. The
// default deadline allows for a search or an apply through the fake services.
export async function untilRead(session, read, check, what, timeout = 30000) {
  let last = null;
  try {
    return await waitFor(async () => {
      last = await read(session);
      return check(last) ? last : null;
    }, { what, timeout });
  } catch (error) {
    error.message += `\nlast seen: ${JSON.stringify(last)}`;
    throw error;
  }
}

// The toast the page shows once its own start-up loads are answered (null:
// none). The same loads are asked again, behind the page's: the core answers
// its synchronous commands in the order they come, and the one on a pool
// (list_providers) was posted there when the page started. Two frames after
// the last reply, any toast the page's answers raised is drawn.
export async function startupToast(app) {
  await probeStartupLoads(app);
  await painted(app.session);
  return (await readFrame(app.session)).toast;
}

// Resizes the window, waits for the page to take the size and paint at it,
// and saves a screenshot named `name` (see saveScreenshot in harness.mjs).
export async function screenshotAtSize(app, name, width, height) {
  await app.session.setWindowRect({ width, height });
  await waitFor(
    async () => {
      const v = (await readFrame(app.session)).viewport;
      return v.width === width && v.height === height;
    },
    { what: `a ${width}x${height} viewport` },
  );
  await painted(app.session);
  return app.saveScreenshot(name);
}

// Loads `src` in the page as an <img> does: its natural size, or 'error'.
export function loadImage(session, src) {
  return session.executeAsync(
    `const [src, done] = arguments;
     const img = new Image();
     img.onload = () => done({ width: img.naturalWidth, height: img.naturalHeight });
     img.onerror = () => done('error');
     img.src = src;`,
    [src],
  );
}

// The address under which the page shows the local picture at `path`.
export const localimg = (path) => `localimg://localhost/?p=${encodeURIComponent(path)}&v=1`;

// Opens the settings dialog with a click on the top bar's settings button, as
// a user does, and resolves once the dialog is drawn.
export async function openSettings(session) {
  await session.clickWhenReady('[data-testid="settings-button"]', { what: 'the settings button' });
  await waitFor(() => session.execute(`return !!document.querySelector('[data-testid="settings-dialog"]');`), {
    what: 'the settings dialog',
  });
}
