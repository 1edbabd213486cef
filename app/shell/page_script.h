// The script the shell injects into the app's own page (top frame only, in
// the bridge's isolated script world, before the page's own script runs).
#pragma once

namespace quillery::shell {

// Name of the isolated script world that alone can reach the native message
// handler; the page's own scripts run in the main world and cannot.
inline constexpr const char* kBridgeWorld = "quillery-bridge";
// Name of the native message handler inside that world.
inline constexpr const char* kBridgeHandler = "quillery";

// It relays requests between the page and the shell through DOM events:
//   page  → "quillery:request" on document, detail = JSON text {"id": n, "message": {...}}
//   shell → "quillery:reply"   on document, detail = JSON text {"id": n, "reply": {envelope}}
//   shell → "quillery:event"   on document, detail = JSON text {"event": name, "payload": value}
// It also hands outside links to the opener: a primary-button click, without
// Meta or Alt, not already cancelled, on a link whose target is "_blank" (or
// clicked with Ctrl or Shift) and whose protocol is http:, https:, mailto: or
// tel: is cancelled and its address sent to "opener.open_url".
inline constexpr const char* kPageScript = R"js((() => {
  const handler = window.webkit.messageHandlers.quillery;
  // The reply envelope as the shell sent it, as JSON text. The shell sends
  // it as the reply's message text, which settles the native promise as a
  // rejection; a rejection whose text is no envelope is WebKit's own.
  const postText = (message) => handler.postMessage(JSON.stringify(message)).then(
    (text) => (typeof text === 'string' ? text : JSON.stringify({ ok: false, error: 'malformed reply' })),
    (err) => {
      const text = err && err.message;
      if (typeof text === 'string' && text.startsWith('{"ok":')) return text;
      return JSON.stringify({ ok: false, error: String(text || err) });
    });
  const post = (message) => postText(message).then(
    (text) => { try { return JSON.parse(text); } catch (e) { return { ok: false, error: 'malformed reply' }; } });
  document.addEventListener('quillery:request', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!request || typeof request !== 'object') return;
    const id = request.id;
    // The envelope is handed on as it came, without being read here: a long
    // reply (a large scan) is parsed once, by the page. The page answers an
    // envelope it cannot read as a malformed reply.
    postText(request.message).then((text) => {
      document.dispatchEvent(new CustomEvent('quillery:reply', { detail: '{"id":' + JSON.stringify(id === undefined ? null : id) + ',"reply":' + text + '}' }));
    });
  });
  globalThis.__quilleryEmit = (text) => {
    document.dispatchEvent(new CustomEvent('quillery:event', { detail: text }));
  };
  const outside = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : null;
    const link = start ? start.closest('a[href]') : null;
    if (!link) return;
    const newWindow = (link.getAttribute('target') || '') === '_blank' || event.ctrlKey || event.shiftKey;
    if (!newWindow) return;
    let url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (!outside.has(url.protocol)) return;
    event.preventDefault();
    post({ kind: 'shell', cmd: 'opener.open_url', args: { url: url.href } }).then((reply) => {
      if (!reply.ok) console.error('open link failed:', reply.error);
    });
  });
})();)js";

}  // namespace quillery::shell
