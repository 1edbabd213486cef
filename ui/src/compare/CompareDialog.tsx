// The applied metadata beside a fresh match: the user searches, chooses what
// to take (everything, the ticked fields, or only what is missing) and starts
// the Replace preview.

import { useId, useMemo, useState } from 'react';
import { palette, PosterTile } from '../client';
import type { Candidate, ImageSelection, ReplaceFieldName, SelectionPolicy } from '../client';
import type { Strings } from '../i18n';
import { footerButton, Modal } from '../apply/Modal';
import { chip } from '../candidates/CandidatesPane';
import { shownExternalId } from '../candidates/itemState';
import {
  availableImages,
  choiceCount,
  defaultFields,
  displayRows,
  forcedReplaceAll,
  policyOf,
  selectableField,
  selectionRows,
} from './compareModel';
import type { PolicyMode } from './compareModel';

export interface CompareDialogProps {
  applied: Candidate;
  /** The fresh match, once a search found one. */
  live: Candidate | null;
  onSearch: () => void;
  searching: boolean;
  onReplace: (policy: SelectionPolicy) => void;
  replaceEnabled: boolean;
  /** Why Replace is disabled, when it is. */
  replaceReason: string | null;
  replacing: boolean;
  texts: Strings['compare'];
  onClose: () => void;
}

const ALL_IMAGES: ImageSelection = { poster: true, fanart: true };

function Side({ heading, c, t }: { heading: string; c: Candidate; t: Strings['compare'] }) {
  return (
    <div style={{ display: 'flex', gap: 10, alignItems: 'flex-start' }}>
      <PosterTile candidate={c} width={48} height={72} />
      <div style={{ minWidth: 0 }}>
        <div style={{ fontSize: 11, color: palette.fg3, textTransform: 'uppercase' }}>{heading}</div>
        <div data-testid="compare-side-title" style={{ fontSize: 14, fontWeight: 600 }}>{c.title || t.emptyValue}</div>
        <div style={{ color: palette.fg3 }}>{[c.provider_name, shownExternalId(c)].filter(Boolean).join(' · ')}</div>
      </div>
    </div>
  );
}


export function CompareDialog(p: CompareDialogProps) {
  const t = p.texts;
  const titleId = useId();
  const { applied, live } = p;
  const rows = useMemo(() => (live ? displayRows(applied, live, t) : []), [applied, live, t]);
  const selRows = useMemo(() => (live ? selectionRows(applied, live) : []), [applied, live]);
  const defaults = useMemo(() => defaultFields(selRows), [selRows]);
  const defaultsKey = defaults.join(',');

  // The choice starts over whenever the selectable-by-default fields change.
  const [choiceKey, setChoiceKey] = useState(defaultsKey);
  const [mode, setMode] = useState<PolicyMode>('selected_fields');
  const [fields, setFields] = useState<ReplaceFieldName[]>(defaults);
  const [images, setImages] = useState<ImageSelection>(ALL_IMAGES);
  if (choiceKey !== defaultsKey) {
    setChoiceKey(defaultsKey);
    setMode('selected_fields');
    setFields(defaults);
    setImages(ALL_IMAGES);
  }

  const forced = live ? forcedReplaceAll(live) : false;
  const effectiveMode: PolicyMode = forced ? 'replace_all' : mode;
  const choice = { mode: effectiveMode, fields, images };
  const count = live ? choiceCount(choice, selRows, live) : null;
  const noOp = count === 0;
  const available = live ? availableImages(live) : { poster: false, fanart: false };
  const imageKinds = live && live.media_kind !== 'tv_episode' && effectiveMode !== 'replace_all';

  const replaceDisabled = !p.replaceEnabled || p.replacing || noOp;
  const replaceTitle = !replaceDisabled ? undefined : noOp ? t.noOpReason : (p.replaceReason ?? undefined);
  const replaceLabel = p.replacing
    ? t.replacing
    : effectiveMode === 'replace_all'
      ? t.replaceAll
      : effectiveMode === 'selected_fields'
        ? t.replaceSelected(count ?? 0)
        : t.fillMissing(count ?? 0);

  const toggle = (field: ReplaceFieldName, on: boolean) =>
    setFields((now) => (on ? (now.includes(field) ? now : [...now, field]) : now.filter((f) => f !== field)));

  const modes: [PolicyMode, string][] = [
    ['replace_all', t.policyAll],
    ['selected_fields', t.policySelected],
    ['fill_missing_only', t.policyMissingOnly],
  ];

  const footer = (
      <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8}}>
        <button type="button" data-testid="compare-close" onClick={p.onClose} style={footerButton(false, false)}>
          {t.close}
        </button>
        {live ? (
          <button
            type="button"
            data-testid="compare-replace"
          data-primary
            disabled={replaceDisabled}
            title={replaceTitle}
            onClick={() => p.onReplace(policyOf(choice, live))}
            style={footerButton(true, replaceDisabled)}
          >
            {replaceLabel}
          </button>
        ) : null}
      </div>
  );
  return (
    <Modal testId="compare-dialog" labelledBy={titleId} ariaLabel={t.ariaLabel} maxWidth={720} onBackdrop={p.onClose} footer={footer}>
      <div style={{ display: 'flex', alignItems: 'baseline', gap: 8 }}>
        <h2 id={titleId} style={{ margin: 0, fontSize: 15 }}>{t.title}</h2>
        <span style={{ color: palette.fg3 }}>{t.subtitle}</span>
      </div>
      <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: 16, marginTop: 12 }}>
        <div data-testid="compare-applied">
          <Side heading={t.appliedColumn} c={applied} t={t} />
        </div>
        <div data-testid="compare-live">
          {live ? (
            <Side heading={t.liveColumn} c={live} t={t} />
          ) : (
            <div>
              <div style={{ fontSize: 11, color: palette.fg3, textTransform: 'uppercase' }}>{t.liveColumn}</div>
              <div data-testid="compare-no-results" style={{ color: palette.fg2, margin: '6px 0' }}>{t.noFreshResults}</div>
              <button
                type="button"
                data-testid="compare-search"
                disabled={p.searching}
                onClick={p.onSearch}
                style={footerButton(true, p.searching)}
              >
                {p.searching ? t.searching : t.searchFreshMatches}
              </button>
            </div>
          )}
        </div>
      </div>
      {live ? (
        <>
          <div data-testid="compare-policy" style={{ display: 'flex', alignItems: 'center', gap: 6, marginTop: 14, flexWrap: 'wrap' }}>
            {modes.map(([m, label]) => {
              const disabled = forced && m !== 'replace_all';
              return (
                <button
                  key={m}
                  type="button"
                  data-testid={`compare-policy-${m}`}
                  aria-pressed={effectiveMode === m}
                  disabled={disabled}
                  onClick={() => setMode(m)}
                  style={chip(effectiveMode === m, forced)}
                >
                  {label}
                </button>
              );
            })}
            {imageKinds ? (
              <>
                {available.poster ? (
                  <label style={{ display: 'flex', gap: 4, alignItems: 'center', marginLeft: 8 }}>
                    <input
                      type="checkbox"
                      data-testid="compare-image-poster"
                      checked={images.poster}
                      onChange={(e) => setImages({ ...images, poster: e.target.checked })}
                    />
                    {t.posterFile}
                  </label>
                ) : null}
                {available.fanart ? (
                  <label style={{ display: 'flex', gap: 4, alignItems: 'center' }}>
                    <input
                      type="checkbox"
                      data-testid="compare-image-fanart"
                      checked={images.fanart}
                      onChange={(e) => setImages({ ...images, fanart: e.target.checked })}
                    />
                    {t.fanartFile}
                  </label>
                ) : null}
              </>
            ) : null}
          </div>
          <div
            data-testid="compare-rows"
            style={{ display: 'grid', gridTemplateColumns: '130px 20px 16px 1fr 1fr', gap: '4px 8px', marginTop: 10, alignItems: 'baseline' }}
          >
            {rows.map((row) => {
              const labels = t.fieldLabels as Record<string, string | undefined>;
              const label = labels[row.field] ?? row.field;
              const field = effectiveMode === 'selected_fields' ? selectableField(row.field, applied, live, selRows) : null;
              return (
                <div key={row.field} data-testid="compare-row" data-field={row.field} data-differs={row.differs ? '1' : '0'} style={{ display: 'contents' }}>
                  <span style={{ color: palette.fg3 }}>{label}</span>
                  <span>
                    {field ? (
                      <input
                        type="checkbox"
                        data-testid="compare-row-select"
                        aria-label={t.selectField(label)}
                        checked={fields.includes(field)}
                        onChange={(e) => toggle(field, e.target.checked)}
                      />
                    ) : null}
                  </span>
                  <span data-testid="compare-row-differs" aria-label={row.differs ? t.differs : undefined} style={{ color: palette.warn }}>
                    {row.differs ? '≠' : ''}
                  </span>
                  <span data-testid="compare-row-applied" style={{ color: palette.fg2, overflowWrap: 'anywhere' }}>{row.appliedValue}</span>
                  <span
                    data-testid="compare-row-live"
                    style={{ overflowWrap: 'anywhere', color: row.differs ? palette.accent : palette.fg2, fontWeight: row.differs ? 600 : 400 }}
                  >
                    {row.liveValue}
                  </span>
                </div>
              );
            })}
          </div>
        </>
      ) : null}
    </Modal>
  );
}
