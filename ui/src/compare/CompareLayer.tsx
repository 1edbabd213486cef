// Owns the compare and Replace controller for the main area: registers its
// opener and its two dialogs on the page's hooks, and draws the views inside
// again whenever its state changes (the operation lock reads its flags).

import { Suspense } from 'react';
import type { ReactNode } from 'react';
import { lazyDialog } from '../client';
import type { PageState } from '../shell/PageRoot';
import { useCompareReplace } from './compareReplace';
import type { CompareReplace } from './compareReplace';

// The dialogs load their code after the page (lazyDialog); each has
// its own boundary, so the Replace confirmation loading leaves the compare
// dialog drawn.
const CompareDialog = lazyDialog(() => import('./CompareDialog').then((m) => m.CompareDialog));
const ReplaceConfirmDialog = lazyDialog(() => import('./ReplaceConfirmDialog').then((m) => m.ReplaceConfirmDialog));

/** Whether Replace may be staged for the compared item, and why not. */
export function replaceGate(page: PageState, c: CompareReplace, itemId: string): { enabled: boolean; reason: string | null } {
  if (page.lock.refusesPrepareReplace()) return { enabled: false, reason: page.copy.app.operationInProgress };
  const plan = c.compareReplacePlan;
  if (!plan) return { enabled: false, reason: c.compareReplaceError };
  if (plan.gate.kind !== 'allowed') return { enabled: false, reason: plan.gate_reason };
  if (c.compareReplacingForId === itemId) return { enabled: false, reason: null };
  return { enabled: true, reason: null };
}

/** The compare dialog of the selected item and the Replace confirmation, as the lock stands now. */
function CompareDialogs({ page, c }: { page: PageState; c: CompareReplace }) {
  const item = page.selectedItem;
  const applied = item && c.compareForItemId === item.id ? item.applied_metadata : undefined;
  const pending = c.pendingReplace;
  const gate = item && applied ? replaceGate(page, c, item.id) : null;
  return (
    <>
      <Suspense fallback={null}>
      {item && applied && gate ? (
        <CompareDialog
          key={item.id}
          applied={applied}
          live={c.compareLive?.itemId === item.id ? c.compareLive.cand : null}
          onSearch={() => void c.compareSearch()}
          searching={c.compareSearchingForId === item.id}
          onReplace={(policy) => void c.stageReplaceWithLive(policy)}
          replaceEnabled={gate.enabled}
          replaceReason={gate.reason}
          replacing={c.compareReplacingForId === item.id}
          texts={page.copy.compare}
          onClose={c.closeCompare}
        />
      ) : null}
      </Suspense>
      <Suspense fallback={null}>
      {pending ? (
        <ReplaceConfirmDialog
          live={pending.live}
          plan={pending.plan}
          profileName={pending.profileName}
          busy={c.compareReplacingForId === pending.itemId}
          texts={page.copy.replaceConfirm}
          commonTexts={page.copy.common}
          onConfirm={() => void c.confirmReplace()}
          onCancel={c.cancelPendingReplace}
        />
      ) : null}
      </Suspense>
    </>
  );
}

/**
 * The dialogs are drawn by the main layout (through the page's hooks), which
 * is drawn again after every change of the apply, batch and candidates
 * controllers as well as of this one, so the Replace button always reflects
 * the lock.
 */
export function CompareLayer({ page, children }: { page: PageState; children: () => ReactNode }) {
  const c = useCompareReplace(page);
  page.scanHooks.openCompare = c.openCompare;
  page.scanHooks.drawCompareDialogs = (now) => <CompareDialogs page={now} c={c} />;
  return <>{children()}</>;
}
