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
  const post = (message) => handler.postMessage(JSON.stringify(message)).then(
    (text) => { try { return JSON.parse(text); } catch (e) { return { ok: false, error: 'malformed reply' }; } },
    (err) => ({ ok: false, error: String((err && err.message) || err) }));
  document.addEventListener('quillery:request', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!request || typeof request !== 'object') return;
    const id = request.id;
    post(request.message).then((reply) => {
      document.dispatchEvent(new CustomEvent('quillery:reply', { detail: JSON.stringify({ id, reply }) }));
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
