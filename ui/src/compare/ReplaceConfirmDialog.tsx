// The sidecars a staged Replace will overwrite (and the stale ones it will
// remove), shown before anything on disk changes.

import { useId } from 'react';
import { fontMono, palette } from '../client';
import type { Candidate, ReplacePlan } from '../client';
import type { Strings } from '../i18n';
import { footerButton, Modal, sectionHeading } from '../apply/Modal';

export interface ReplaceConfirmDialogProps {
  live: Candidate;
  plan: ReplacePlan;
  profileName: string | null;
  busy: boolean;
  texts: Strings['replaceConfirm'];
  commonTexts: Strings['common'];
  onConfirm: () => void;
  onCancel: () => void;
}

const mono = { fontFamily: fontMono, fontSize: 11, overflowWrap: 'anywhere' as const };

function Paths({ testId, paths, color }: { testId: string; paths: readonly string[]; color?: string }) {
  return (
    <>
      {paths.map((path) => (
        <div key={path} data-testid={testId} style={{ ...mono, color }}>
          {path}
        </div>
      ))}
    </>
  );
}

export function ReplaceConfirmDialog(p: ReplaceConfirmDialogProps) {
  const t = p.texts;
  const titleId = useId();
  const { plan, live } = p;
  const stale = plan.stale_removal_candidates.map((c) => c.path);
  const unowned = plan.unowned_target_conflicts;
  const convergence = stale.length > 0 || unowned.length > 0 || plan.ownership_unavailable;
  const confirmDisabled = p.busy || plan.targets.length === 0;
  const via = [live.provider_name, live.external_id].filter(Boolean).join(' · ');
  const footer = (
      <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8}}>
        <button type="button" data-testid="replace-confirm-cancel" disabled={p.busy} onClick={p.onCancel} style={footerButton(false, p.busy)}>
          {p.commonTexts.cancel}
        </button>
        <button
          type="button"
          data-testid="replace-confirm-ok"
          data-primary
          disabled={confirmDisabled}
          onClick={p.onConfirm}
          style={footerButton(true, confirmDisabled)}
        >
          {p.busy ? t.replacing : t.replaceCount(plan.targets.length)}
        </button>
      </div>
  );
  return (
    <Modal
      testId="replace-confirm"
      labelledBy={titleId}
      ariaLabel={t.ariaLabel}
      maxWidth={520}
      onBackdrop={() => {
        if (!p.busy) p.onCancel();
      }}
      footer={footer}
    >
      <h2 id={titleId} style={{ margin: 0, fontSize: 15 }}>
        {t.titlePrefix} <span data-testid="replace-confirm-title">{live.title || t.emptyTitle}</span>
      </h2>
      <div data-testid="replace-confirm-via" style={{ color: palette.fg3, marginTop: 2 }}>
        {p.profileName ? `${via} · ${p.profileName}` : via}
      </div>
      {plan.targets.length > 0 ? (
        <>
          <div style={sectionHeading}>{t.willOverwrite(plan.targets.length)}</div>
          <Paths testId="replace-confirm-target" paths={plan.targets} />
        </>
      ) : (
        <div data-testid="replace-confirm-no-targets" style={{ marginTop: 12, color: palette.fg2 }}>{t.noSidecars}</div>
      )}
      {convergence ? (
        <div
          data-testid="replace-confirm-convergence"
          style={{ marginTop: 12, padding: 8, borderRadius: 4, border: `1px solid ${palette.border}`, background: palette.bgPanel }}
        >
          <div style={{ fontWeight: 600 }}>{t.convergencePreview}</div>
          {stale.length > 0 ? (
            <>
              <div style={sectionHeading}>{t.staleRemovals(stale.length)}</div>
              <Paths testId="replace-confirm-stale" paths={stale} />
            </>
          ) : null}
          {unowned.length > 0 ? (
            <>
              <div style={{ ...sectionHeading, color: palette.warn }}>{t.unownedTargets(unowned.length)}</div>
              <Paths testId="replace-confirm-unowned" paths={unowned} color={palette.warn} />
            </>
          ) : null}
          {plan.ownership_unavailable ? (
            <div data-testid="replace-confirm-ownership" style={{ marginTop: 6, color: palette.warn }}>{t.ownershipUnavailable}</div>
          ) : null}
          <div style={{ marginTop: 6, color: palette.fg2 }}>{t.convergenceNote}</div>
        </div>
      ) : null}
      <p data-testid="replace-confirm-note" style={{ marginTop: 12, color: palette.fg2, lineHeight: 1.5 }}>{t.safetyNote}</p>
    </Modal>
  );
}
