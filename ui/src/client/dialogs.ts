// Native dialogs and the system opener, as the views use them.

import * as bridge from '../bridge';
import { invoke } from './commands';

export type {
  DialogFilter,
  MessageButtons,
  MessageDialogOptions as MessageOptions,
  OpenDialogOptions,
  SaveDialogOptions,
} from '../bridge';
import type { MessageButtons, MessageDialogOptions, OpenDialogOptions, SaveDialogOptions } from '../bridge';

/** Open dialog; the options go through unchanged. Null when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return bridge.dialogOpen(options);
}

/** Save dialog; the options go through unchanged. Null when cancelled. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return bridge.dialogSave(options);
}

/** Message dialog; resolves to the label of the button pressed. */
export function showMessage(message: string, options: MessageDialogOptions = {}): Promise<string> {
  return bridge.dialogMessage(message, options);
}

export interface ConfirmOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}

/**
 * Asks OK / Cancel. With a custom OK or Cancel label the buttons carry the
 * labels (missing ones default to "Ok" and "Cancel"); otherwise the plain
 * pair. True exactly when the OK label comes back.
 */
export async function confirmDialog(message: string, options?: string | ConfirmOptions): Promise<boolean> {
  const opts: ConfirmOptions = typeof options === 'string' ? { title: options } : (options ?? {});
  const okLabel = opts.okLabel ?? 'Ok';
  const buttons: MessageButtons =
    opts.okLabel !== undefined || opts.cancelLabel !== undefined
      ? { okCancel: [okLabel, opts.cancelLabel ?? 'Cancel'] }
      : 'OkCancel';
  const pressed = await showMessage(message, { title: opts.title, kind: opts.kind, buttons });
  return pressed === okLabel;
}

/** Every confirmation of the page: a warning with an optional title and OK label. */
export function confirmWarning(message: string, options: { title?: string; okLabel?: string } = {}): Promise<boolean> {
  return confirmDialog(message, { title: options.title, okLabel: options.okLabel, kind: 'warning' });
}

/** One folder, or null when cancelled or when anything but a single path comes back. */
export async function pickFolder(): Promise<string | null> {
  const chosen = await openDialog({ directory: true, multiple: false });
  return typeof chosen === 'string' ? chosen : null;
}

/** One plugin zip, or null. */
export async function pickPluginArchive(label = 'Plugin archive'): Promise<string | null> {
  const chosen = await openDialog({
    directory: false,
    multiple: false,
    filters: [{ name: label, extensions: ['zip'] }],
  });
  return typeof chosen === 'string' ? chosen : null;
}

/**
 * Asks where to save the diagnostic report and writes it there. Resolves to
 * the path written, or null when cancelled; rejects with the core's message
 * when the export fails.
 */
export async function exportDiagnostics(label = 'Diagnostics'): Promise<string | null> {
  const path = await saveDialog({
    defaultPath: 'quillery-diagnostics.json',
    filters: [{ name: label, extensions: ['json'] }],
  });
  if (path === null || path === undefined || path === '') return null;
  await invoke('export_diagnostics', { destPath: path });
  return path;
}

/** Opens an address with the system's default program. */
export function openUrl(url: string): Promise<void> {
  return bridge.openUrl(url);
}
