// The rows of a batch awaiting confirmation (destination or the reason a row
// cannot be applied) and, while the batch runs, its progress.

import { useId, useState } from 'react';
import { fontMono, palette } from '../client';
import type { Strings } from '../i18n';
import type { BatchProgress, BatchRow } from './batch';
import { isProblemRow, pathTail } from './batch';
import { footerButton, Modal } from './Modal';

export interface BatchApplyDialogProps {
  rows: BatchRow[];
  busy: boolean;
  progress: BatchProgress | null;
  skipApplyConfirm: boolean;
  texts: Strings['batchApply'];
  commonTexts: Strings['common'];
  onConfirm: (skipFuture: boolean) => void;
  onCancel: () => void;
  onEdit: (itemId: string) => void;
}

function rowDetail(row: BatchRow, t: Strings['batchApply']): string {
  const plan = row.plan;
  if (!plan || isProblemRow(row)) {
    return `⚠ ${row.planError ?? (plan && plan.conflicts.length > 0 ? plan.conflicts.join('; ') : t.planUnavailable)}`;
  }
  const parts = [plan.video_renames[0] ? pathTail(plan.video_renames[0][1]) : ''];
  if (plan.sidecars.length > 0) parts.push(t.sidecarCount(plan.sidecars.length));
  if (plan.dirs_to_create.length > 0) parts.push(t.newDirCount(plan.dirs_to_create.length));
  return parts.join(' · ');
}

export function BatchApplyDialog(p: BatchApplyDialogProps) {
  const t = p.texts;
  const titleId = useId();
  const [skip, setSkip] = useState(p.skipApplyConfirm);
  const problems = p.rows.filter(isProblemRow).length;
  const cancel = () => {
    if (!p.busy) p.onCancel();
  };
  const progress = p.busy && p.progress && p.progress.total > 0 ? p.progress : null;
  const percent = progress ? Math.round((progress.completed / progress.total) * 100) : 0;
  const footer = (
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <label title={problems > 0 ? t.skipFutureBlockedTitle : t.skipFutureTitle} style={{ flex: 1, display: 'flex', gap: 6, alignItems: 'center', color: palette.fg2 }}>
          <input
            type="checkbox"
            data-testid="batch-apply-skip"
            checked={skip}
            disabled={problems > 0 || p.busy}
            onChange={(e) => setSkip(e.target.checked)}
          />
          {t.skipFutureLabel}
        </label>
        <button type="button" data-testid="batch-apply-cancel" disabled={p.busy} onClick={cancel} style={footerButton(false, p.busy)}>
          {p.commonTexts.cancel}
        </button>
        <button
          type="button"
          data-testid="batch-apply-ok"
          data-primary
          disabled={p.busy || problems > 0 || p.rows.length === 0}
          onClick={() => p.onConfirm(skip)}
          style={footerButton(true, p.busy || problems > 0 || p.rows.length === 0)}
        >
          {p.busy ? t.applying : t.applyCount(p.rows.length)}
        </button>
      </div>
  );
  return (
    <Modal testId="batch-apply" labelledBy={titleId} maxWidth={720} onBackdrop={cancel} footer={footer}>
      <div style={{ display: 'flex', alignItems: 'center' }}>
        <h2 id={titleId} style={{ margin: 0, fontSize: 15, flex: 1 }}>{t.title(p.rows.length)}</h2>
        <button
          type="button"
          data-testid="batch-apply-close"
          aria-label={p.commonTexts.close}
          disabled={p.busy}
          onClick={cancel}
          style={{ border: 'none', background: 'transparent', color: palette.fg2, fontSize: 16, cursor: p.busy ? 'default' : 'pointer' }}
        >
          ×
        </button>
      </div>
      <p style={{ color: palette.fg2, margin: '6px 0 0' }}>{t.intro}</p>
      {problems > 0 ? (
        <div data-testid="batch-apply-conflicts" style={{ marginTop: 10, padding: 8, borderRadius: 4, border: `1px solid ${palette.warn}`, color: palette.warn }}>
          {t.conflictSummary(problems)}
        </div>
      ) : null}
      {progress ? (
        <div data-testid="batch-apply-progress" style={{ marginTop: 10 }}>
          <div style={{ display: 'flex', justifyContent: 'space-between' }}>
            <span data-testid="batch-apply-progress-text">{t.applyingProgress(progress.completed, progress.total)}</span>
            <span>{`${percent}%`}</span>
          </div>
          <div style={{ height: 6, borderRadius: 3, background: palette.bgHover, overflow: 'hidden', marginTop: 4 }}>
            <div style={{ width: `${percent}%`, height: '100%', background: palette.accent }} />
          </div>
        </div>
      ) : null}
      <div style={{ marginTop: 10 }}>
        {p.rows.map((row) => {
          const problem = isProblemRow(row);
          return (
            <div
              key={row.itemId}
              data-testid="batch-apply-row"
              data-problem={problem ? '1' : '0'}
              style={{ padding: 6, borderBottom: `1px solid ${palette.borderSubtle}`, background: problem ? 'rgba(220,120,60,0.12)' : undefined }}
            >
              <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
                <span style={{ flex: 1, fontFamily: fontMono, fontSize: 11, overflowWrap: 'anywhere' }}>{row.filename}</span>
                <button
                  type="button"
                  data-testid="batch-apply-edit"
                  title={t.editTitle}
                  disabled={p.busy}
                  onClick={() => {
                    if (!p.busy) p.onEdit(row.itemId);
                  }}
                  style={footerButton(false, p.busy)}
                >
                  {t.edit}
                </button>
              </div>
              <div>{`→ ${row.candidateTitle}${row.profileName ? ` · ${row.profileName}` : ''}`}</div>
              <div data-testid="batch-apply-detail" style={{ fontFamily: fontMono, fontSize: 11, color: problem ? palette.warn : palette.fg3 }}>
                {rowDetail(row, t)}
              </div>
            </div>
          );
        })}
      </div>
    </Modal>
  );
}
