// The frame the apply, compare, replace and manual-edit dialogs share: a
// dimmed backdrop whose click cancels, a box whose body scrolls and a footer
// that stays in view below it, and the keyboard behaviour of every dialog
// (focus kept inside, Escape closes the top one).

import type { ReactNode } from 'react';
import { palette, useDialogFocus } from '../client';

export interface ModalProps {
  testId: string;
  labelledBy: string;
  /** A label of its own, when the heading does not name the dialog. */
  ariaLabel?: string;
  maxWidth: number;
  onBackdrop: () => void;
  /** The Escape key; the backdrop's action when not given. */
  onEscape?: () => void;
  /** Drawn below the scrolling body, always in view. */
  footer?: ReactNode;
  children: ReactNode;
}

export function Modal({ testId, labelledBy, ariaLabel, maxWidth, onBackdrop, onEscape, footer, children }: ModalProps) {
  const root = useDialogFocus<HTMLDivElement>(onEscape ?? onBackdrop);
  return (
    <div
      data-testid={`${testId}-backdrop`}
      onClick={(e) => {
        if (e.target === e.currentTarget) onBackdrop();
      }}
      style={{ position: 'fixed', inset: 0, background: 'rgba(0,0,0,0.55)', display: 'flex', alignItems: 'center', justifyContent: 'center', zIndex: 1400 }}
    >
      <div
        ref={root}
        role="dialog"
        aria-modal="true"
        aria-labelledby={ariaLabel ? undefined : labelledBy}
        aria-label={ariaLabel}
        data-testid={testId}
        style={{
          width: maxWidth,
          maxWidth: 'calc(100% - 32px)',
          maxHeight: '85vh',
          display: 'flex',
          flexDirection: 'column',
          boxSizing: 'border-box',
          borderRadius: 8,
          background: palette.bgRaised,
          border: `1px solid ${palette.border}`,
          color: palette.fg,
          fontSize: 12,
          outline: 'none',
        }}
      >
        <div data-testid={`${testId}-body`} style={{ flex: '1 1 auto', minHeight: 0, overflowY: 'auto', padding: footer ? '20px 20px 12px' : 20 }}>
          {children}
        </div>
        {footer ? (
          <div
            data-testid={`${testId}-footer`}
            style={{ flex: 'none', padding: '12px 20px 16px', borderTop: `1px solid ${palette.borderSubtle}` }}
          >
            {footer}
          </div>
        ) : null}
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
