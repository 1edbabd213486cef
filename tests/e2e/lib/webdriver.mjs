// A small WebDriver (W3C) client over fetch: just what the end-to-end suites use.
//
// The suites click and type through clickWhenReady and typeWhenReady: they
// wait (up to a scaled deadline) until the element is there, displayed,
// enabled, still and not covered, and retry while the driver still finds it
// not interactable, covered, stale or missing.
//
// Every request has a deadline too, so a driver or an app that stopped
// answering ends the suite with the request it hung on.
import { scaled, seconds, waitFor } from './timing.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path} -> ${status} ${value?.error ?? ''}: ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.value = value;
  }
}

// A request's base deadline: longer than the script timeout the harness sets
// (60 s), by which an asynchronous script has ended one way or the other.
const REQUEST_MS = 90000;

async function request(base, method, path, body, timeout = REQUEST_MS) {
  const limit = scaled(timeout);
  let response;
  let text;
  try {
    response = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(limit),
    });
    text = await response.text();
  } catch (error) {
    if (error?.name !== 'TimeoutError') throw error;
    throw new WebDriverError(method, path, 0, { error: 'timeout', message: `no answer within ${seconds(limit)}` });
  }
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new WebDriverError(method, path, response.status, { message: text });
  }
  if (!response.ok) {
    throw new WebDriverError(method, path, response.status, json.value);
  }
  return json.value;
}

// The driver's answers that mean "not yet": the element is not there, not
// interactable, covered or re-drawn since it was found.
const NOT_YET = new Set(['element not interactable', 'element click intercepted', 'stale element reference', 'no such element']);

// Run in the page with (css, forTyping, done): calls done('ready') once the
// first element `css` selects can take a click (or typing), else done(why
// not). An <option> is not hit-testable: its <select> is looked at instead.
// The element is scrolled to the middle of the view and measured over two
// frames, so an element still moving is not ready either.
const READINESS = `
const [css, forTyping, done] = arguments;
const name = (el) => {
  const id = el.id ? '#' + el.id : '';
  const testId = el.dataset && el.dataset.testid ? '[data-testid="' + el.dataset.testid + '"]' : '';
  const cls = typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\\s+/).join('.') : '';
  return el.tagName.toLowerCase() + id + testId + cls;
};
const el = document.querySelector(css);
if (!el) return done('no such element');
const target = el instanceof HTMLOptionElement ? el.closest('select') : el;
if (!target) return done('an <option> outside a <select>');
if (el.matches(':disabled') || target.matches(':disabled')) return done('disabled');
const off = target.closest('[aria-disabled="true"]');
if (off) return done('aria-disabled on ' + name(off));
if (forTyping && target.readOnly) return done('read-only');
target.scrollIntoView({ block: 'center', inline: 'center' });
if (target.getClientRects().length === 0) return done('not displayed');
const style = getComputedStyle(target);
if (style.visibility !== 'visible') return done('visibility: ' + style.visibility);
for (let n = target; n; n = n.parentElement) {
  if (getComputedStyle(n).opacity === '0') return done('transparent (opacity 0 on ' + name(n) + ')');
}
const box = () => { const r = target.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
const before = box();
requestAnimationFrame(() => requestAnimationFrame(() => {
  if (!target.isConnected) return done('removed from the page');
  const [left, top, width, height] = box();
  if (width === 0 || height === 0) return done('zero size (' + width + 'x' + height + ')');
  if (before.some((v, i) => v !== [left, top, width, height][i])) return done('still moving');
  const x = left + width / 2;
  const y = top + height / 2;
  if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return done('centre outside the viewport');
  const hit = document.elementFromPoint(x, y);
  if (!hit) return done('nothing at its centre');
  if (hit !== target && !target.contains(hit)) return done('covered by ' + name(hit));
  done('ready');
}));`;

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }
  title() {
    return this.cmd('GET', '/title');
  }
  url() {
    return this.cmd('GET', '/url');
  }
  // Runs a function body in the page; `arguments` holds `args`.
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  // Like execute; the script calls the last argument with its result.
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }
  setTimeouts(timeouts) {
    return this.cmd('POST', '/timeouts', timeouts);
  }
  async find(css) {
    const value = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return value[ELEMENT];
  }
  click(element) {
    return this.cmd('POST', `/element/${element}/click`, {});
  }
  // Types into an element as a user does (WebDriver key codes such as
  // '\uE007' for Enter may stand in the text).
  sendKeys(element, text) {
    return this.cmd('POST', `/element/${element}/value`, { text });
  }
  // Clicks the first element `css` selects once it can take the click
  // (see READINESS); `what` names it in the error when `timeout` (a base
  // deadline, scaled) passes. Choosing an <option> this way selects it.
  clickWhenReady(css, { what = css, timeout } = {}) {
    return this.#whenReady(css, false, `${what} to be clickable`, timeout, (element) => this.click(element));
  }
  // Types `text` into the first element `css` selects once it can take it.
  typeWhenReady(css, text, { what = css, timeout } = {}) {
    return this.#whenReady(css, true, `${what} to take typing`, timeout, (element) => this.sendKeys(element, text));
  }
  async #whenReady(css, forTyping, what, timeout, act) {
    await waitFor(
      async (note) => {
        const state = await this.executeAsync(READINESS, [css, forTyping]);
        if (state !== 'ready') {
          note(state);
          return false;
        }
        try {
          await act(await this.find(css));
          return true;
        } catch (error) {
          if (!(error instanceof WebDriverError) || !NOT_YET.has(error.value?.error)) throw error;
          note(`${error.value.error}: ${error.value.message}`);
          return false;
        }
      },
      { what, timeout },
    );
  }
  // Presses keys on whatever has the focus, as a user does: each entry of
  // `keys` is one WebDriver key ('\uE004' Tab, '\uE007' Enter, ...) or an
  // array of keys held together (['\uE008', '\uE004'] for Shift+Tab).
  async pressKeys(keys) {
    const actions = [];
    for (const entry of keys) {
      const chord = Array.isArray(entry) ? entry : [entry];
      for (const key of chord) actions.push({ type: 'keyDown', value: key });
      for (const key of [...chord].reverse()) actions.push({ type: 'keyUp', value: key });
    }
    await this.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }
  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }
  windowRect() {
    return this.cmd('GET', '/window/rect');
  }
  setWindowRect(rect) {
    return this.cmd('POST', '/window/rect', rect);
  }
  // Ends the session; the driver closes the app's window and stops it.
  close() {
    return request(this.base, 'DELETE', `/session/${this.id}`, undefined, 30000);
  }
}

// Starting the program (the sanitized app and WebKit's own processes) is the
// slowest request of all on a busy machine.
const NEW_SESSION_MS = 240000;

export async function newSession(base, capabilities) {
  const value = await request(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } }, NEW_SESSION_MS);
  return new Session(base, value.sessionId);
}

// Polled while the driver starts: a short deadline, so the poll goes on.
export async function status(base) {
  return request(base, 'GET', '/status', undefined, 5000);
}
