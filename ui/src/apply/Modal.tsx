// The frame both apply dialogs share: a dimmed backdrop whose click cancels
// and a scrolling box.

import type { ReactNode } from 'react';
import { palette } from '../client';

export interface ModalProps {
  testId: string;
  labelledBy: string;
  /** A label of its own, when the heading does not name the dialog. */
  ariaLabel?: string;
  maxWidth: number;
  onBackdrop: () => void;
  children: ReactNode;
}

export function Modal({ testId, labelledBy, ariaLabel, maxWidth, onBackdrop, children }: ModalProps) {
  return (
    <div
      data-testid={`${testId}-backdrop`}
      onClick={(e) => {
        if (e.target === e.currentTarget) onBackdrop();
      }}
      style={{ position: 'fixed', inset: 0, background: 'rgba(0,0,0,0.55)', display: 'flex', alignItems: 'center', justifyContent: 'center', zIndex: 1400 }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={ariaLabel ? undefined : labelledBy}
        aria-label={ariaLabel}
        data-testid={testId}
        style={{
          width: maxWidth,
          maxWidth: 'calc(100% - 32px)',
          maxHeight: '85vh',
          overflowY: 'auto',
          boxSizing: 'border-box',
          padding: 20,
          borderRadius: 8,
          background: palette.bgRaised,
          border: `1px solid ${palette.border}`,
          color: palette.fg,
          fontSize: 12,
        }}
      >
        {children}
      </div>
    </div>
  );
}

export const footerButton = (primary: boolean, disabled: boolean) => ({
  padding: '6px 14px',
  borderRadius: 5,
  border: `1px solid ${palette.border}`,
  background: primary && !disabled ? palette.accentDim : palette.bgPanel,
  color: palette.fg,
  fontSize: 12,
  cursor: disabled ? 'default' : 'pointer',
  opacity: disabled ? 0.5 : 1,
});

export const sectionHeading = { fontSize: 11, color: palette.fg3, textTransform: 'uppercase' as const, margin: '12px 0 4px' };
