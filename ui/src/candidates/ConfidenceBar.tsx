// A candidate's confidence: a 56 × 4 px bar and the rounded percentage.

import { fontMono, palette } from '../client';

export function confidenceColour(confidence: number): string {
  if (confidence > 0.85) return palette.accent;
  if (confidence > 0.5) return palette.warn;
  return palette.err;
}

export function ConfidenceBar({ confidence }: { confidence: number }) {
  const value = Number.isFinite(confidence) ? Math.min(1, Math.max(0, confidence)) : 0;
  return (
    <span data-testid="confidence-bar" style={{ display: 'inline-flex', alignItems: 'center', gap: 6 }}>
      <span style={{ width: 56, height: 4, borderRadius: 2, background: palette.bgHover, overflow: 'hidden', flex: 'none' }}>
        <span
          data-testid="confidence-fill"
          style={{ display: 'block', height: '100%', width: `${value * 100}%`, background: confidenceColour(value) }}
        />
      </span>
      <span data-testid="confidence-percent" style={{ fontFamily: fontMono, fontSize: 11, color: palette.fg2 }}>
        {Math.round(value * 100)}%
      </span>
    </span>
  );
}
