// The backdrop, header and box styles both About dialogs share.

import type { CSSProperties, ReactNode } from 'react';
import { fontUi, palette } from '../client';

export const backdropStyle: CSSProperties = {
  position: 'fixed',
  inset: 0,
  background: 'rgba(0, 0, 0, 0.55)',
  zIndex: 1000,
  display: 'flex',
  justifyContent: 'center',
  fontFamily: fontUi,
  color: palette.fg,
};

export const panelStyle: CSSProperties = {
  background: palette.bgPanel,
  border: `1px solid ${palette.border}`,
  borderRadius: 8,
  boxShadow: '0 12px 40px rgba(0, 0, 0, 0.5)',
  boxSizing: 'border-box',
};

export const buttonStyle: CSSProperties = {
  background: palette.bgRaised,
  color: palette.fg,
  border: `1px solid ${palette.border}`,
  borderRadius: 6,
  padding: '6px 12px',
  fontSize: 13,
  cursor: 'pointer',
};

export const primaryButtonStyle: CSSProperties = {
  ...buttonStyle,
  background: palette.accentDim,
  borderColor: palette.accent,
};

const boxBase: CSSProperties = { borderRadius: 6, padding: '8px 10px', fontSize: 13, margin: '8px 0' };
export const noticeBoxStyle: CSSProperties = { ...boxBase, border: `1px solid ${palette.accent}`, color: palette.accent };
export const errorBoxStyle: CSSProperties = { ...boxBase, border: `1px solid ${palette.err}`, color: palette.err };

/** A backdrop that closes on a click on itself, never on a click inside its panel. */
export function Backdrop(props: {
  testId: string;
  onClose: () => void;
  alignItems: CSSProperties['alignItems'];
  children: ReactNode;
}) {
  return (
    <div
      data-testid={props.testId}
      style={{ ...backdropStyle, alignItems: props.alignItems }}
      onClick={(e) => {
        if (e.target === e.currentTarget) props.onClose();
      }}
    >
      {props.children}
    </div>
  );
}

export function CloseButton(props: { onClick: () => void; label: string; testId: string }) {
  return (
    <button
      type="button"
      data-testid={props.testId}
      aria-label={props.label}
      title={props.label}
      onClick={props.onClick}
      style={{ ...buttonStyle, border: 'none', background: 'transparent', fontSize: 18, padding: '0 6px' }}
    >
      ×
    </button>
  );
}
