// Page-wide styles installed by the shell: no page margin or scroll,
// border-box sizing, slim scrollbars and the three animations the views use.

import { fontUi, palette } from '../client/palette';

export const GLOBAL_CSS = `
html, body, #root {
  margin: 0;
  padding: 0;
  height: 100%;
  overflow: hidden;
  background: ${palette.bg};
  color: ${palette.fg};
  font-family: ${fontUi};
}
*, *::before, *::after { box-sizing: border-box; }
::-webkit-scrollbar { width: 10px; height: 10px; }
::-webkit-scrollbar-track { background: transparent; }
::-webkit-scrollbar-thumb { background: ${palette.border}; border-radius: 5px; }
::-webkit-scrollbar-thumb:hover { background: ${palette.bgSel}; }

/* The scanning status dot. */
@keyframes pulse {
  0% { opacity: 0.35; }
  50% { opacity: 1; }
  100% { opacity: 0.35; }
}
/* The search spinner. */
@keyframes spin {
  from { transform: rotate(0deg); }
  to { transform: rotate(360deg); }
}
/* Rows that match all has just matched: an overlay, so the row's own tint
   stays visible once the highlight is gone. */
@keyframes justMatchedFlash {
  0% { opacity: 1; }
  25% { opacity: 1; }
  100% { opacity: 0; }
}
[data-just-matched="1"] { position: relative; }
[data-just-matched="1"]::after {
  content: "";
  position: absolute;
  inset: 0;
  pointer-events: none;
  background: color-mix(in oklch, ${palette.accentDim} 55%, transparent);
  animation: justMatchedFlash 2.5s linear forwards;
}
`;
