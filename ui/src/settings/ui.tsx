// Small pieces the settings tabs share: the error box, the notice line and
// the section and field styles.

import type { CSSProperties } from 'react';
import { fontUi, palette } from '../client';

export const sectionStyle: CSSProperties = { display: 'flex', flexDirection: 'column', gap: 8 };

export const boxStyle: CSSProperties = {
  display: 'flex',
  flexDirection: 'column',
  gap: 6,
  padding: 10,
  borderRadius: 6,
  border: `1px solid ${palette.border}`,
  background: palette.bgPanel,
};

export const textInput: CSSProperties = {
  boxSizing: 'border-box',
  width: '100%',
  padding: '4px 6px',
  borderRadius: 4,
  border: `1px solid ${palette.border}`,
  background: palette.bg,
  color: palette.fg,
  fontSize: 12,
};

/** The dimmed backdrop of a modal dialog, `zIndex` above the page. */
export const modalBackdropStyle = (zIndex: number): CSSProperties => ({
  position: 'fixed',
  inset: 0,
  background: 'rgba(0,0,0,0.55)',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  zIndex,
  fontFamily: fontUi,
});

/** The scrolling panel of a modal dialog, up to `width` wide. */
export const modalPanelStyle = (width: number, gap: number): CSSProperties => ({
  width: `min(${width}px, calc(100% - 32px))`,
  maxHeight: 'calc(100% - 32px)',
  overflowY: 'auto',
  boxSizing: 'border-box',
  padding: 16,
  background: palette.bgRaised,
  color: palette.fg,
  border: `1px solid ${palette.border}`,
  borderRadius: 8,
  display: 'flex',
  flexDirection: 'column',
  gap,
});

export const helpStyle: CSSProperties = { fontSize: 12, color: palette.fg2, margin: 0 };

export function ErrorBox({ text, testId }: { text: string | null | undefined; testId: string }) {
  if (!text) return null;
  return (
    <div
      role="alert"
      data-testid={testId}
      style={{ fontSize: 12, color: palette.err, border: `1px solid ${palette.err}`, borderRadius: 4, padding: '4px 8px', whiteSpace: 'pre-wrap' }}
    >
      {text}
    </div>
  );
}

export function Notice({ text, testId }: { text: string | null | undefined; testId: string }) {
  if (!text) return null;
  return (
    <div role="status" data-testid={testId} style={{ fontSize: 12, color: palette.accent, whiteSpace: 'pre-wrap' }}>
      {text}
    </div>
  );
}
