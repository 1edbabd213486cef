// The form that previews and sends one feedback report. Every preview and
// submission of one opening carries the same client_request_id, so a resent
// report after an error is recognised by the service as the same one.

import { useCallback, useEffect, useRef, useState } from 'react';
import type { FormEvent } from 'react';
import {
  addFeedbackHistoryEntry,
  buildFeedbackPayload,
  exportDiagnostics,
  failureText,
  fontMono,
  openUrl,
  palette,
  submitFeedback,
  useDialogFocus,
} from '../client';
import type { FeedbackCategory, FeedbackFormInput } from '../client';
import type { Strings } from '../i18n/en';
import {
  FEEDBACK_CATEGORIES,
  descriptionPreview,
  feedbackErrorText,
  feedbackSubject,
  mailtoLink,
  newClientRequestId,
} from './aboutModel';
import {
  Backdrop,
  CloseButton,
  buttonStyle,
  errorBoxStyle,
  noticeBoxStyle,
  panelStyle,
  primaryButtonStyle,
} from './dialogFrame';

export interface FeedbackDialogProps {
  open: boolean;
  onClose: () => void;
  initialCategory: FeedbackCategory;
  texts: Strings['feedback'];
}

interface Fields {
  category: FeedbackCategory;
  description: string;
  email: string;
  includeDiagnostics: boolean;
}

const sameFields = (a: Fields, b: Fields) =>
  a.category === b.category &&
  a.description === b.description &&
  a.email === b.email &&
  a.includeDiagnostics === b.includeDiagnostics;

/** Writes to the web view's clipboard; rejects where there is none. */
export async function writeClipboard(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error('clipboard unavailable');
  await navigator.clipboard.writeText(text);
}

export function FeedbackDialog({ open, onClose, initialCategory, texts }: FeedbackDialogProps) {
  const [fields, setFields] = useState<Fields>({
    category: initialCategory,
    description: '',
    email: '',
    includeDiagnostics: false,
  });
  const fieldsRef = useRef(fields);
  fieldsRef.current = fields;
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [ticket, setTicket] = useState<string | null>(null);
  const [ticketCopied, setTicketCopied] = useState(false);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [previewText, setPreviewText] = useState<string | null>(null);
  const [previewLoading, setPreviewLoading] = useState(false);
  const previewCounter = useRef(0);
  const requestId = useRef('');

  // Each opening, and a new initial category while open, starts a new report.
  useEffect(() => {
    if (!open) return;
    setFields({ category: initialCategory, description: '', email: '', includeDiagnostics: false });
    setSubmitting(false);
    setError(null);
    setTicket(null);
    setTicketCopied(false);
    setPreviewOpen(false);
    setPreviewText(null);
    setPreviewLoading(false);
    previewCounter.current += 1;
    requestId.current = newClientRequestId();
  }, [open, initialCategory]);

  const root = useDialogFocus<HTMLDivElement>(onClose, open);

  const change = useCallback((patch: Partial<Fields>) => {
    setFields((f) => ({ ...f, ...patch }));
    setPreviewOpen(false);
    setPreviewText(null);
    setPreviewLoading(false);
    previewCounter.current += 1;
  }, []);

  const form = (f: Fields, trim: boolean): FeedbackFormInput => ({
    trigger: 'manual',
    category: f.category,
    entry_point: 'feedback_panel',
    user_description: trim ? f.description.trim() : f.description,
    user_email: trim ? f.email.trim() : f.email,
    include_diagnostics: f.includeDiagnostics,
    client_request_id: requestId.current,
  });

  const togglePreview = () => {
    const opening = !previewOpen;
    setPreviewOpen(opening);
    if (!opening || previewText !== null || previewLoading) return;
    const noted = fieldsRef.current;
    const counter = ++previewCounter.current;
    const current = () => previewCounter.current === counter && sameFields(noted, fieldsRef.current);
    setPreviewLoading(true);
    buildFeedbackPayload(form(noted, false)).then(
      (json) => {
        if (!current()) return;
        let text = json;
        try {
          text = JSON.stringify(JSON.parse(json), null, 2);
        } catch {
          // Shown as it came.
        }
        setPreviewText(text);
        setPreviewLoading(false);
      },
      (failure: unknown) => {
        if (!current()) return;
        setPreviewText(`// ${feedbackErrorText(failure, texts)}`);
        setPreviewLoading(false);
      },
    );
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (submitting) return;
    setError(null);
    setTicket(null);
    setTicketCopied(false);
    const f = fieldsRef.current;
    const description = f.description.trim();
    if (description === '') {
      setError(texts.requiredDescription);
      return;
    }
    setSubmitting(true);
    try {
      const reply = await submitFeedback(form(f, true));
      setTicket(reply.ticket_id);
      await addFeedbackHistoryEntry({
        ticket_id: reply.ticket_id,
        submitted_at: Math.floor(Date.now() / 1000),
        description_preview: descriptionPreview(description),
        category: f.category,
      });
    } catch (failure) {
      setError(feedbackErrorText(failure, texts));
    } finally {
      setSubmitting(false);
    }
  };

  const emailInstead = async () => {
    const f = fieldsRef.current;
    try {
      await openUrl(mailtoLink(feedbackSubject(texts.categoryOptions[f.category]), f.description));
    } catch (failure) {
      setError(`${texts.emailFailedPrefix}: ${failureText(failure)}`);
    }
  };

  const saveLocally = async () => {
    try {
      const written = await exportDiagnostics(texts.diagnosticsFilterName);
      if (written !== null) setError(null);
    } catch (failure) {
      setError(`${texts.diagnosticFailedPrefix}: ${failureText(failure)}`);
    }
  };

  const copyTicket = async () => {
    if (ticket === null) return;
    try {
      await writeClipboard(ticket);
      setTicketCopied(true);
    } catch {
      // The label stays "Copy ticket ID".
    }
  };

  if (!open) return null;
  const label = { display: 'block', fontSize: 12, color: palette.fg2, margin: '10px 0 4px' } as const;
  const input = {
    width: '100%',
    boxSizing: 'border-box',
    background: palette.bg,
    color: palette.fg,
    border: `1px solid ${palette.border}`,
    borderRadius: 6,
    padding: '6px 8px',
    fontSize: 13,
  } as const;

  return (
    <Backdrop testId="feedback-backdrop" onClose={onClose} alignItems="center">
      <div
        ref={root}
        role="dialog"
        aria-modal="true"
        aria-label={texts.dialogTitle}
        data-testid="feedback-dialog"
        style={{ ...panelStyle, width: 'min(520px, 90vw)', maxHeight: '85vh', overflowY: 'auto', padding: 16 }}
      >
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
          <h2 style={{ margin: 0, fontSize: 16 }}>{texts.dialogTitle}</h2>
          <CloseButton onClick={onClose} label={texts.close} testId="feedback-close" />
        </div>
        <p style={{ fontSize: 12, color: palette.fg2 }}>{texts.dialogIntro}</p>
        {ticket !== null ? (
          <div data-testid="feedback-success" style={noticeBoxStyle}>
            <strong>{texts.successTitle}</strong>
            <p data-testid="feedback-ticket">{texts.successBody(ticket)}</p>
            <div style={{ display: 'flex', gap: 8 }}>
              <button type="button" style={buttonStyle} onClick={() => void copyTicket()}>
                {ticketCopied ? texts.copiedTicket : texts.copyTicket}
              </button>
              <button type="button" style={buttonStyle} onClick={onClose}>
                {texts.close}
              </button>
            </div>
          </div>
        ) : (
          // The core checks the address and words its refusal in every language;
          // the browser's own check would answer first, in English only.
          <form noValidate onSubmit={(e) => void submit(e)} data-testid="feedback-form">
            {error !== null && (
              <div role="alert" data-testid="feedback-error" style={errorBoxStyle}>
                {error}
              </div>
            )}
            <label style={label} htmlFor="feedback-category">
              {texts.categoryLabel}
            </label>
            <select
              id="feedback-category"
              data-testid="feedback-category"
              value={fields.category}
              // The native look ignores the dark colours.
              style={{ ...input, appearance: 'none', WebkitAppearance: 'none' }}
              onChange={(e) => change({ category: e.target.value as FeedbackCategory })}
            >
              {FEEDBACK_CATEGORIES.map((c) => (
                <option key={c} value={c}>
                  {texts.categoryOptions[c]}
                </option>
              ))}
            </select>
            <label style={label} htmlFor="feedback-description">
              {texts.descriptionLabel}
            </label>
            <textarea
              id="feedback-description"
              data-testid="feedback-description"
              rows={4}
              placeholder={texts.descriptionPlaceholder}
              value={fields.description}
              style={{ ...input, resize: 'vertical', minHeight: 80 }}
              onChange={(e) => change({ description: e.target.value })}
            />
            <label style={label} htmlFor="feedback-email">
              {texts.emailLabel}
            </label>
            <input
              id="feedback-email"
              data-testid="feedback-email"
              type="email"
              placeholder={texts.emailPlaceholder}
              value={fields.email}
              style={input}
              onChange={(e) => change({ email: e.target.value })}
            />
            <label style={{ display: 'flex', gap: 8, alignItems: 'flex-start', marginTop: 10, fontSize: 13 }}>
              <input
                type="checkbox"
                data-testid="feedback-diagnostics"
                checked={fields.includeDiagnostics}
                onChange={(e) => change({ includeDiagnostics: e.target.checked })}
              />
              <span>
                {texts.includeDiagnosticsLabel}
                <br />
                <span style={{ fontSize: 11, color: palette.fg3 }}>{texts.includeDiagnosticsHint}</span>
              </span>
            </label>
            <button
              type="button"
              data-testid="feedback-preview-toggle"
              style={{ ...buttonStyle, marginTop: 10 }}
              onClick={togglePreview}
            >
              {previewOpen ? texts.close : texts.previewLabel}
            </button>
            {previewOpen && (
              <pre
                data-testid="feedback-preview"
                style={{
                  fontFamily: fontMono,
                  fontSize: 11,
                  maxHeight: 160,
                  overflow: 'auto',
                  background: palette.bg,
                  border: `1px solid ${palette.borderSubtle}`,
                  borderRadius: 6,
                  padding: 8,
                  whiteSpace: 'pre-wrap',
                  wordBreak: 'break-all',
                }}
              >
                {previewText ?? '…'}
              </pre>
            )}
            {/* Stays in view at the bottom of the scrolling panel (over its padding). */}
            <div
              data-testid="feedback-footer"
              style={{
                display: 'flex',
                flexWrap: 'wrap',
                justifyContent: 'space-between',
                gap: 8,
                position: 'sticky',
                bottom: -16,
                margin: '6px 0 -16px',
                padding: '8px 0 16px',
                background: palette.bgPanel,
              }}
            >
              <div style={{ display: 'flex', gap: 8 }}>
                {error !== null && (
                  <>
                    <button type="button" data-testid="feedback-email-fallback" style={buttonStyle} onClick={() => void emailInstead()}>
                      {texts.emailFallback}
                    </button>
                    <button type="button" data-testid="feedback-save-fallback" style={buttonStyle} onClick={() => void saveLocally()}>
                      {texts.saveDiagnosticsFallback}
                    </button>
                  </>
                )}
              </div>
              <div style={{ display: 'flex', gap: 8 }}>
                <button type="button" style={buttonStyle} disabled={submitting} onClick={onClose}>
                  {texts.cancel}
                </button>
                <button type="submit" data-testid="feedback-submit" data-primary style={primaryButtonStyle} disabled={submitting}>
                  {submitting ? texts.submitting : texts.submit}
                </button>
              </div>
            </div>
          </form>
        )}
      </div>
    </Backdrop>
  );
}
