// The modal overlay drawn while Match all runs: counts, the current file,
// the speed (measured, estimated from the pacing, or the cool-down) and the
// outcome counters. It has no buttons; it is redrawn at every report.

import { useId } from 'react';
import { fontMono, palette, useDialogFocus } from '../client';
import type { Strings } from '../i18n';
import type { MatchAllProgress } from './matchAllRun';
import { matchAllSpeed } from './matchAllRun';

export interface MatchAllProgressDialogProps {
  progress: MatchAllProgress;
  texts: Strings['matchAllProgress'];
  now?: number;
}

/** The dialog's speed line. */
export function speedLine(t: Strings['matchAllProgress'], p: MatchAllProgress, now: number): string {
  const speed = matchAllSpeed(p, now);
  let line: string;
  if (p.coolingDownMs > 0) line = t.coolingDown(p.coolingDownMs);
  else if (!speed.estimated) {
    line = t.currentSpeed(speed.perSecond ?? 0);
    if (speed.remainingMs !== null && speed.remainingMs > 0) line += ` · ${t.eta(speed.remainingMs)}`;
  } else line = t.estimatedSpeed(speed.perSecond ?? 0);
  if (!p.providerId) return line;
  return `${t.provider(p.providerId)} · ${line} · ${t.providerLimit(t.rateLimit(p.pacingMs))}`;
}

export function MatchAllProgressDialog({ progress: p, texts: t, now = Date.now() }: MatchAllProgressDialogProps) {
  const titleId = useId();
  // The dialog holds the focus while the run lasts and gives it back (to the
  // Match all button) when it ends.
  const box = useDialogFocus();
  const percent = p.total > 0 ? Math.min(100, Math.round((p.processed / p.total) * 100)) : 0;
  return (
    <div
      data-testid="match-all-overlay"
      style={{ position: 'fixed', inset: 0, background: 'rgba(0,0,0,0.55)', display: 'flex', alignItems: 'center', justifyContent: 'center', zIndex: 1500 }}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-testid="match-all-dialog"
        style={{ width: 440, maxWidth: 'calc(100% - 32px)', padding: 20, borderRadius: 8, background: palette.bgRaised, border: `1px solid ${palette.border}`, color: palette.fg }}
      >
        <h2 id={titleId} style={{ margin: 0, fontSize: 15 }}>{t.title(p.total)}</h2>
        <div data-testid="match-all-progress" style={{ fontSize: 12, color: palette.fg2, marginTop: 4 }}>
          {t.progress(p.processed, p.total)}
        </div>
        <div style={{ display: 'flex', justifyContent: 'space-between', fontFamily: fontMono, fontSize: 12, marginTop: 12 }}>
          <span data-testid="match-all-count">{`${p.processed} / ${p.total}`}</span>
          <span data-testid="match-all-percent">{`${percent}%`}</span>
        </div>
        <div style={{ height: 6, borderRadius: 3, background: palette.bgHover, overflow: 'hidden', marginTop: 4 }}>
          <div style={{ width: `${percent}%`, height: '100%', background: palette.accent }} />
        </div>
        {p.currentFilename ? (
          <div data-testid="match-all-current" style={{ fontSize: 12, color: palette.fg2, marginTop: 10, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
            {t.currentFile(p.currentFilename)}
          </div>
        ) : null}
        <div data-testid="match-all-speed" style={{ fontSize: 12, color: p.coolingDownMs > 0 ? palette.warn : palette.fg2, marginTop: 6 }}>
          {speedLine(t, p, now)}
        </div>
        <div aria-live="polite" data-testid="match-all-counts" style={{ display: 'flex', gap: 14, fontSize: 12, marginTop: 12 }}>
          <span style={{ color: palette.accent }}>{t.matched(p.matched)}</span>
          <span style={{ color: palette.err }}>{t.failed(p.errored)}</span>
          <span style={{ color: palette.warn }}>{t.rateLimited(p.rateLimited)}</span>
        </div>
      </div>
    </div>
  );
}
