// The modal overlay shown while an undo copies a video back across volumes.
// It has no buttons; it is redrawn at each progress event only.

import { useId } from 'react';
import { fontMono, palette } from '../client';
import type { Strings } from '../i18n';
import { formatBytes, formatDuration, progressFigures } from './undoRules';
import type { UndoProgress } from './undoRules';

export interface UndoProgressDialogProps {
  progress: UndoProgress;
  texts: Strings['undoProgress'];
  now?: number;
}

export function UndoProgressDialog({ progress, texts: t, now = Date.now() }: UndoProgressDialogProps) {
  const titleId = useId();
  const f = progressFigures(progress, now);
  return (
    <div
      data-testid="undo-progress-overlay"
      style={{ position: 'fixed', inset: 0, background: 'rgba(0,0,0,0.55)', display: 'flex', alignItems: 'center', justifyContent: 'center', zIndex: 2000 }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid="undo-progress-dialog"
        style={{ width: 440, maxWidth: 'calc(100% - 32px)', padding: 20, borderRadius: 8, background: palette.bgRaised, border: `1px solid ${palette.border}`, color: palette.fg }}
      >
        <h2 id={titleId} style={{ margin: 0, fontSize: 15 }}>{t.title}</h2>
        <p style={{ fontSize: 12, color: palette.fg2, margin: '6px 0 12px' }}>{t.body}</p>
        <div style={{ height: 6, borderRadius: 3, background: palette.bgHover, overflow: 'hidden' }}>
          <div data-testid="undo-progress-bar" style={{ width: `${Math.min(100, f.fraction * 100)}%`, height: '100%', background: palette.accent }} />
        </div>
        <div style={{ display: 'flex', justifyContent: 'space-between', fontFamily: fontMono, fontSize: 12, marginTop: 6 }}>
          <span data-testid="undo-progress-amounts">{f.amounts}</span>
          <span data-testid="undo-progress-speed">{`${formatBytes(Math.round(f.speed))}/s · ${t.eta(formatDuration(f.remainingSeconds, t))}`}</span>
        </div>
      </div>
    </div>
  );
}
