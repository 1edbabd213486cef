// The plan of one apply, shown before anything on disk changes: renames, new
// folders, sidecars, the cover source and the folder changes.

import { useId, useState } from 'react';
import { fontMono, palette } from '../client';
import type { ApplyPlan, DirDiff } from '../client';
import type { Strings } from '../i18n';
import { pad2 } from '../candidates/itemState';
import { footerButton, Modal, sectionHeading } from './Modal';
import { TreeDiffView } from './TreeDiffView';

export interface ApplyConfirmDialogProps {
  plan: ApplyPlan;
  profileName: string | null;
  diffs: DirDiff[];
  diffsLoading: boolean;
  diffsError: string | null;
  applyBusy: boolean;
  skipApplyConfirm: boolean;
  texts: Strings['applyConfirm'];
  treeTexts: Strings['treeDiff'];
  commonTexts: Strings['common'];
  onConfirm: (skipFuture: boolean) => void;
  onCancel: () => void;
}

const fileName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
const mono = { fontFamily: fontMono, fontSize: 11, overflowWrap: 'anywhere' as const };

export function ApplyConfirmDialog(p: ApplyConfirmDialogProps) {
  const t = p.texts;
  const titleId = useId();
  const [skip, setSkip] = useState(p.skipApplyConfirm);
  const plan = p.plan;
  const conflicted = plan.conflicts.length > 0;
  const preview = plan.preview?.kind === 'tv_like_episodes' && plan.preview.entries.length > 0 ? plan.preview : null;
  const footer = (
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <label title={conflicted ? t.skipFutureBlockedTitle : t.skipFutureTitle} style={{ flex: 1, display: 'flex', gap: 6, alignItems: 'center', color: palette.fg2 }}>
          <input
            type="checkbox"
            data-testid="apply-confirm-skip"
            checked={skip}
            disabled={conflicted || p.applyBusy}
            onChange={(e) => setSkip(e.target.checked)}
          />
          {t.skipFutureLabel}
        </label>
        <button type="button" data-testid="apply-confirm-cancel" disabled={p.applyBusy} onClick={p.onCancel} style={footerButton(false, p.applyBusy)}>
          {p.commonTexts.cancel}
        </button>
        <button
          type="button"
          data-testid="apply-confirm-ok"
          data-primary
          disabled={conflicted || p.applyBusy}
          title={conflicted ? t.resolveConflictsTitle : undefined}
          onClick={() => p.onConfirm(skip)}
          style={footerButton(true, conflicted || p.applyBusy)}
        >
          {p.applyBusy ? t.applying : t.confirmApply}
        </button>
      </div>
  );
  return (
    <Modal testId="apply-confirm" labelledBy={titleId} maxWidth={640} onBackdrop={p.onCancel} footer={footer}>
      <div style={{ display: 'flex', alignItems: 'baseline', gap: 8 }}>
        <h2 id={titleId} style={{ margin: 0, fontSize: 15, flex: 1 }}>{t.title}</h2>
        <span data-testid="apply-confirm-via" style={{ color: palette.fg3 }}>
          {`${t.via} ${plan.provider_name}${p.profileName ? ` · ${p.profileName}` : ''}`}
        </span>
      </div>
      {conflicted ? (
        <div data-testid="apply-confirm-conflicts" style={{ marginTop: 10, padding: 8, borderRadius: 4, border: `1px solid ${palette.err}`, color: palette.err }}>
          <div>{t.cannotApply(plan.conflicts.length)}</div>
          <ul style={{ margin: '4px 0 0', paddingLeft: 18 }}>
            {plan.conflicts.map((c, i) => (
              <li key={i}>{c}</li>
            ))}
          </ul>
        </div>
      ) : (
        <div
          data-testid="apply-confirm-note"
          style={{ marginTop: 10, padding: 8, borderRadius: 4, border: `1px solid ${plan.cross_volume ? palette.warn : palette.border}`, color: plan.cross_volume ? palette.warn : palette.fg2 }}
        >
          {plan.cross_volume ? (
            <p data-testid="apply-confirm-cross-volume" style={{ margin: '0 0 6px' }}>
              <strong>{t.crossVolumeTitle}</strong> {t.crossVolumeBody}
            </p>
          ) : null}
          <p style={{ margin: 0 }}>
            <strong>{t.rollbackTitle}</strong> {t.rollbackBody}
          </p>
        </div>
      )}
      {preview ? (
        <section data-testid="apply-confirm-tv-like">
          <div style={sectionHeading}>{t.tvLikePreview}</div>
          <div style={{ fontWeight: 600 }}>{`${preview.show_title} · ${t.tvLikePreviewSeason(preview.season)}`}</div>
          {preview.entries.map((e, i) => (
            <div key={i} data-testid="apply-confirm-tv-like-entry" style={{ marginTop: 4 }}>
              <div>
                <span style={mono}>{`S${pad2(preview.season)}E${pad2(e.episode)}`}</span> {e.title}
              </div>
              <div style={mono}>{`${t.tvLikePreviewSource}: ${fileName(e.src_path)}`}</div>
              <div style={mono}>{`${t.tvLikePreviewDestination}: ${e.destination_hint}`}</div>
            </div>
          ))}
          <div style={{ color: palette.fg3, marginTop: 4 }}>
            {t.tvLikePreviewOnly}
            {preview.note ? ` ${preview.note}` : ''}
          </div>
        </section>
      ) : null}
      <div style={sectionHeading}>{t.rename}</div>
      {plan.video_renames.map(([from, to], i) => (
        <div key={i} data-testid="apply-confirm-rename" style={{ marginBottom: 4 }}>
          <div style={mono}>{from}</div>
          <div style={{ color: palette.fg3 }}>↓</div>
          <div style={{ ...mono, color: palette.accent }}>{to}</div>
        </div>
      ))}
      {plan.dirs_to_create.length > 0 ? (
        <>
          <div style={sectionHeading}>{t.newFolders}</div>
          {plan.dirs_to_create.map((d) => (
            <div key={d} data-testid="apply-confirm-new-folder" style={mono}>{d}</div>
          ))}
        </>
      ) : null}
      <div style={sectionHeading}>{plan.has_cover ? t.sidecarFiles : t.sidecarFilesNoCover}</div>
      {plan.sidecars.map((s) => (
        <div key={s.path} data-testid="apply-confirm-sidecar" style={mono}>
          {s.path}
          {s.write_policy === 'skip_if_exists' ? ` (${t.skipIfExists})` : ''}
        </div>
      ))}
      {plan.has_cover && plan.cover_url ? (
        <>
          <div style={sectionHeading}>{t.coverImageSource}</div>
          <div data-testid="apply-confirm-cover" style={mono}>{plan.cover_url}</div>
        </>
      ) : null}
      <TreeDiffView diffs={p.diffs} loading={p.diffsLoading} error={p.diffsError} texts={p.treeTexts} />
    </Modal>
  );
}
