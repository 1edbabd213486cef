// The page's one (dark) palette and its two font stacks.

export const palette = {
  bg: '#0e1014',
  bgRaised: '#161a21',
  bgPanel: '#1a1f27',
  bgHover: '#222831',
  bgSel: '#2b3441',
  border: '#262d38',
  borderSubtle: '#1e242d',
  fg: '#e6ebf3',
  fg2: '#9aa4b2',
  fg3: '#6b7280',
  accent: 'oklch(0.72 0.16 145)',
  accentDim: 'oklch(0.42 0.10 145)',
  warn: 'oklch(0.78 0.16 70)',
  err: 'oklch(0.68 0.18 25)',
} as const;

export type PaletteName = keyof typeof palette;

/** Interface text. */
export const fontUi = '"Inter", -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif';
/** Paths, file names, counters and templates. */
export const fontMono = '"JetBrains Mono", "SF Mono", ui-monospace, Menlo, monospace';
