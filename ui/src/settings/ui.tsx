// Small pieces the settings tabs share: the error box, the notice line and
// the section and field styles.

import type { CSSProperties } from 'react';
import { palette } from '../client';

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
