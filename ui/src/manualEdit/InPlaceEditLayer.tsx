// Owns the hand edit and the TV shared refresh for the main area: registers
// the "Edit manually" hook, draws the edit dialog for the selected item and
// hands the group refresh to the views drawn inside.

import { Suspense } from 'react';
import type { ReactNode } from 'react';
import { activeProviderFor } from '../candidates/itemState';
import { lazyDialog } from '../client';
import type { PageState } from '../shell/PageRoot';
import { useTvSharedRefresh } from '../queue/tvSharedRefresh';
import type { TvSharedRefresh } from '../queue/tvSharedRefresh';
import { useManualEdit } from './manualEditController';
import type { ManualEdit } from './manualEditController';
import { baseCandidate, dialogProvider, itemKind } from './manualEditRules';

// The dialog loads its code after the page (lazyDialog); opened before it is
// in, nothing is drawn in its place while it loads.
const ManualEditDialog = lazyDialog(() => import('./ManualEditDialog').then((m) => m.ManualEditDialog));

export interface InPlaceEdits {
  manualEdit: ManualEdit;
  tvRefresh: TvSharedRefresh;
}

export function InPlaceEditLayer({ page, children }: { page: PageState; children: (e: InPlaceEdits) => ReactNode }) {
  const manualEdit = useManualEdit(page);
  const tvRefresh = useTvSharedRefresh(page);
  page.scanHooks.openManualEdit = () => manualEdit.setManualEditOpen(true);

  const item = page.selectedItem;
  let dialog: ReactNode = null;
  if (manualEdit.manualEditOpen && item) {
    const overrides = page.scanHooks.getProviderOverrides?.() ?? {};
    const providerId = activeProviderFor(item, overrides, page.activeMediaKindId || null, page.defaultProviderForKind);
    const provider = dialogProvider(providerId, page.visibleProviders);
    const base = baseCandidate(item, provider);
    dialog = (
      <ManualEditDialog
        key={item.id}
        base={base}
        kind={itemKind(item, base)}
        provider={provider}
        tagged={item.status === 'tagged'}
        busy={manualEdit.manualEditBusy}
        texts={page.copy.manualEdit}
        commonTexts={page.copy.common}
        onSave={(typed, rename) => void manualEdit.handleManualSave(typed, rename)}
        onClose={() => manualEdit.setManualEditOpen(false)}
      />
    );
  }
  return (
    <>
      {children({ manualEdit, tvRefresh })}
      <Suspense fallback={null}>{dialog}</Suspense>
    </>
  );
}
