// The hand edit's controller: the dialog's open and busy flags and the save,
// which applies the typed candidate to an untagged item, patches a tagged
// item's sidecars in place, or re-tags and renames it in one step.

import { useCallback, useRef } from 'react';
import * as client from '../client';
import type { Candidate } from '../client';
import { useMirroredState } from '../apply/mirroredState';
import type { PageState } from '../shell/PageRoot';
import type { LibraryItem } from '../pageTypes';
import { baseName } from '../queue/paths';
import { blockReason, findRecordForItem, singleRecordBlock } from '../undo/undoRules';
import { patchedItem, renameQuery, retaggedItem, saveRoad, withoutLocalRefs, withReportArtwork } from './manualEditRules';

export interface ManualEdit {
  manualEditOpen: boolean;
  manualEditBusy: boolean;
  setManualEditOpen: (open: boolean) => void;
  handleManualSave: (typed: Candidate, rename: boolean) => Promise<void>;
}

/** Thrown inside a save to stop it with a message, without the failure text around it. */
class Refusal {
  constructor(readonly message: string) {}
}

export function useManualEdit(page: PageState): ManualEdit {
  const pageRef = useRef(page);
  pageRef.current = page;
  const [manualEditOpen, setOpen] = useMirroredState(false);
  const [manualEditBusy, setBusy, busyRef] = useMirroredState(false);

  const setManualEditOpen = useCallback(
    (open: boolean) => {
      // Closing is ignored while a save runs.
      if (!open && busyRef.current) return;
      setOpen(open);
    },
    [busyRef, setOpen],
  );

  const reloadUndo = async () => {
    try {
      await pageRef.current.scanHooks.refreshUndoHistory?.();
    } catch (error) {
      console.warn(`undo history refresh failed: ${client.failureText(error)}`);
    }
  };

  const replaceItem = (id: string, next: (i: LibraryItem) => LibraryItem) =>
    pageRef.current.setLibrary((items) => items.map((i) => (i.id === id ? next(i) : i)));

  const taggedToast = (report: client.AppliedReport) => {
    const app = pageRef.current.copyRef.current.app;
    return report.journal_warning ? app.taggedWithWarning(report.base_name, report.journal_warning) : app.tagged(report.base_name);
  };

  const showSaveFailure = async (error: unknown) => {
    const now = pageRef.current;
    const texts = now.copyRef.current;
    now.showToast(texts.manualEdit.saveFailed(client.providerFailureText(error, texts.providerError)));
    await reloadUndo();
  };

  const handleManualSave = useCallback(async (typed: Candidate, rename: boolean) => {
    const p = pageRef.current;
    const selected = p.selectedItem;
    if (!selected || busyRef.current) return;
    const item = p.libraryRef.current.find((i) => i.id === selected.id) ?? selected;
    const kindId = p.tabRef.current.mediaKindId;
    const profileId = p.activeProfileId;
    p.scanHooks.bumpItemRequestToken?.(item.id);
    setBusy(true);
    try {
      const road = saveRoad(item, rename);
      if (road === 'manual_edit_rename') {
        const records = p.undo.undoRecords;
        const record = findRecordForItem(records, item);
        const texts = p.copyRef.current;
        if (!record) throw new Refusal(texts.manualEdit.noUndoRecord);
        const reason = blockReason(singleRecordBlock(record, records), texts.app);
        if (reason) throw new Refusal(texts.app.cannotUndo(reason));
        const report = await client.manualEditRename(
          item.src_paths,
          typed,
          record.id,
          renameQuery(typed, item),
          kindId,
          profileId,
        );
        const candidate = withReportArtwork(typed, report);
        replaceItem(item.id, (i) => retaggedItem(i, candidate, report));
        const kept = report.kept_user_files ?? [];
        const keptText = kept.length > 0 ? `\n${pageRef.current.copyRef.current.manualEdit.keptUserFiles(kept.map(baseName))}` : '';
        pageRef.current.showToast(taggedToast(report) + keptText);
        await reloadUndo();
      } else if (road === 'apply_manual_metadata') {
        const report = await client.applyManualMetadata(item.src_paths, typed, profileId, kindId);
        client.bumpImages(report.overwritten);
        client.bumpLocalRefs([item.applied_metadata?.cover_url, item.applied_metadata?.poster_url]);
        replaceItem(item.id, (i) => patchedItem(i, typed));
        pageRef.current.showToast(pageRef.current.copyRef.current.manualEdit.saved);
      } else {
        // Applied like a match, through the same confirmation; the dialog
        // closes once the confirmation shows (or the apply is done).
        const applyTyped = p.scanHooks.applyTypedCandidate;
        if (!applyTyped) return;
        const outcome = await applyTyped(item.id, {
          candidate: withoutLocalRefs(typed),
          scannedKindId: kindId,
          profileId,
          updated: retaggedItem,
          failed: (error) => void showSaveFailure(error),
        });
        if (outcome === 'failed') return;
      }
      setOpen(false);
    } catch (error) {
      const now = pageRef.current;
      if (error instanceof Refusal) {
        now.showToast(error.message);
      } else {
        await showSaveFailure(error);
      }
    } finally {
      setBusy(false);
      pageRef.current.scanHooks.releaseItemRequestToken?.(item.id);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return { manualEditOpen, manualEditBusy, setManualEditOpen, handleManualSave };
}
