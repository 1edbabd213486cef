// The folder changes of an apply plan: each touched directory with its
// entries marked removed, added or unchanged.

import { fontMono, palette } from '../client';
import type { DirDiff } from '../client';
import type { Strings } from '../i18n';

export interface TreeDiffViewProps {
  diffs: DirDiff[];
  loading: boolean;
  error: string | null;
  texts: Strings['treeDiff'];
}

/** Files of a truncated directory that the reply leaves out. */
export function hiddenCount(d: DirDiff): number {
  const added = d.entries.filter((e) => e.status === 'added').length;
  return Math.max(0, d.total_before + added - d.entries.length);
}

const MARK = { removed: '−', added: '+', unchanged: ' ' } as const;
const COLOUR = { removed: palette.err, added: palette.accent, unchanged: palette.fg3 } as const;

export function TreeDiffView({ diffs, loading, error, texts: t }: TreeDiffViewProps) {
  let body;
  if (loading) body = <div data-testid="tree-diff-loading" style={{ fontSize: 12, color: palette.fg3 }}>{t.loading}</div>;
  else if (error !== null)
    body = (
      <div data-testid="tree-diff-error" style={{ fontSize: 12, color: palette.warn }}>
        {t.errorPrefix}: {error}
      </div>
    );
  else if (diffs.length === 0) return null;
  else
    body = (
      <div
        data-testid="tree-diff"
        style={{ maxHeight: 220, overflowY: 'auto', fontFamily: fontMono, fontSize: 11, border: `1px solid ${palette.border}`, borderRadius: 4, padding: 6 }}
      >
        {diffs.map((d, i) => {
          const removed = d.entries.filter((e) => e.status === 'removed').length;
          const added = d.entries.filter((e) => e.status === 'added').length;
          return (
            <div key={`${i}:${d.dir}`} data-testid="tree-diff-dir" style={{ marginBottom: 6 }}>
              <div style={{ display: 'flex', gap: 8 }}>
                <span data-testid="tree-diff-dir-name" style={{ flex: 1, color: palette.fg }}>{`${d.dir}/`}</span>
                {removed > 0 ? <span data-testid="tree-diff-removed" style={{ color: palette.err }}>{`−${removed}`}</span> : null}
                {added > 0 ? <span data-testid="tree-diff-added" style={{ color: palette.accent }}>{`+${added}`}</span> : null}
              </div>
              {d.entries.map((e, j) => (
                <div key={`${j}:${e.name}`} data-testid="tree-diff-entry" data-status={e.status} style={{ color: COLOUR[e.status], whiteSpace: 'pre' }}>
                  {`${MARK[e.status]} ${e.name}`}
                </div>
              ))}
              {d.truncated ? (
                <div data-testid="tree-diff-more" style={{ color: palette.fg3 }}>{t.moreFiles(hiddenCount(d))}</div>
              ) : null}
            </div>
          );
        })}
      </div>
    );
  return (
    <section data-testid="tree-diff-view" style={{ marginTop: 12 }}>
      <div style={{ fontSize: 11, color: palette.fg3, textTransform: 'uppercase', marginBottom: 4 }}>{t.title}</div>
      {body}
    </section>
  );
}
