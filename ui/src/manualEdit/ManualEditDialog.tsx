// The hand edit of an item's metadata: a form filled once from the item's
// candidate when the dialog opens, and Save, which hands the typed candidate
// and the rename choice to the controller.

import { useState } from 'react';
import type { CSSProperties } from 'react';
import { palette } from '../client';
import type { Candidate, MediaKind } from '../client';
import type { Strings } from '../i18n';
import { footerButton, Modal } from '../apply/Modal';
import { buildManualCandidate, canSave, formFromCandidate, isTvKind } from './manualEditRules';
import type { ManualForm, ManualProvider } from './manualEditRules';

export interface ManualEditDialogProps {
  base: Candidate;
  kind: MediaKind;
  provider: ManualProvider;
  /** A tagged item offers the rename with the re-tag. */
  tagged: boolean;
  busy: boolean;
  texts: Strings['manualEdit'];
  commonTexts: Strings['common'];
  onSave: (typed: Candidate, rename: boolean) => void;
  /** Cancel, Escape and a click outside (the controller ignores it while saving). */
  onClose: () => void;
}

type Field = keyof ManualForm;

const input: CSSProperties = {
  width: '100%',
  boxSizing: 'border-box',
  padding: '5px 8px',
  borderRadius: 4,
  border: `1px solid ${palette.border}`,
  background: palette.bgPanel,
  color: palette.fg,
  fontSize: 12,
  fontFamily: 'inherit',
};

export function ManualEditDialog(p: ManualEditDialogProps) {
  const t = p.texts;
  const [form, setForm] = useState<ManualForm>(() => formFromCandidate(p.base));
  const [rename, setRename] = useState(false);
  const tv = isTvKind(p.kind);
  const saveEnabled = canSave(form, p.busy);

  const field = (name: Field, placeholder?: string) => (
    <label key={name} style={{ display: 'flex', flexDirection: 'column', gap: 3, color: palette.fg2, fontSize: 11 }}>
      {t.fields[name as keyof typeof t.fields] ?? name}
      <input
        data-testid={`manual-edit-${name}`}
        style={input}
        value={form[name]}
        placeholder={placeholder}
        disabled={p.busy}
        onChange={(e) => setForm({ ...form, [name]: e.target.value })}
      />
    </label>
  );

  const save = () => {
    if (!saveEnabled) return;
    p.onSave(buildManualCandidate(p.base, form, p.provider, p.kind, Date.now()), rename);
  };

  const footer = (
      <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
        <button type="button" data-testid="manual-edit-cancel" style={footerButton(false, p.busy)} disabled={p.busy} onClick={p.onClose}>
          {p.commonTexts.cancel}
        </button>
        <button type="button" data-testid="manual-edit-save"
          data-primary style={footerButton(true, !saveEnabled)} disabled={!saveEnabled} onClick={save}>
          {p.busy ? t.saving : t.save}
        </button>
      </div>
  );
  return (
    <Modal testId="manual-edit" labelledBy="manual-edit-title" maxWidth={560} onBackdrop={p.onClose} footer={footer}>
      <h2 id="manual-edit-title" style={{ margin: '0 0 12px', fontSize: 15 }}>
        {t.title}
      </h2>
      <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: '8px 12px' }}>
        {field('title')}
        {field('year')}
        {field('premiered', t.dateHint)}
        {field('runtime', t.runtimeHint)}
        {field('productId')}
        {field('director')}
        {field('studio')}
        {field('maker')}
        {field('label')}
        {field('actors', t.arrayHint)}
        {field('tags', t.arrayHint)}
        {tv ? [field('show_title'), field('season'), field('episode'), field('episode_title')] : null}
        <label style={{ gridColumn: '1 / span 2', display: 'flex', flexDirection: 'column', gap: 3, color: palette.fg2, fontSize: 11 }}>
          {t.fields.plot}
          <textarea
            data-testid="manual-edit-plot"
            rows={4}
            style={{ ...input, resize: 'vertical' }}
            value={form.plot}
            disabled={p.busy}
            onChange={(e) => setForm({ ...form, plot: e.target.value })}
          />
        </label>
      </div>
      {p.tagged ? (
        <label style={{ display: 'flex', alignItems: 'center', gap: 6, marginTop: 12, color: palette.fg2 }}>
          <input
            type="checkbox"
            data-testid="manual-edit-rename"
            checked={rename}
            disabled={p.busy}
            onChange={(e) => setRename(e.target.checked)}
          />
          {t.alsoRenameFile}
        </label>
      ) : null}
    </Modal>
  );
}
