// The Feedback & Support tab: the report and feature-request forms, the
// support e-mail, the copyable report template and the diagnostic export.

import { useState } from 'react';
import { exportDiagnostics, failureText, openUrl } from '../client';
import type { FeedbackCategory } from '../client';
import type { Strings } from '../i18n/en';
import { REPORT_TEMPLATE, SUPPORT_SUBJECT, mailtoLink } from './aboutModel';
import { buttonStyle, errorBoxStyle, noticeBoxStyle, primaryButtonStyle } from './dialogFrame';
import { FeedbackDialog, writeClipboard } from './FeedbackDialog';

export function SupportPanel({ texts }: { texts: Strings['feedback'] }) {
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogCategory, setDialogCategory] = useState<FeedbackCategory>('bug');

  const begin = () => {
    setNotice(null);
    setError(null);
  };
  const openForm = (category: FeedbackCategory) => {
    begin();
    setDialogCategory(category);
    setDialogOpen(true);
  };
  const emailSupport = async () => {
    begin();
    try {
      await openUrl(mailtoLink(SUPPORT_SUBJECT, REPORT_TEMPLATE));
    } catch (failure) {
      setError(`${texts.emailFailedPrefix}: ${failureText(failure)}`);
    }
  };
  const copyTemplate = async () => {
    begin();
    try {
      await writeClipboard(REPORT_TEMPLATE);
      setNotice(texts.copied);
    } catch (failure) {
      setError(`${texts.copyFailedPrefix}: ${failureText(failure)}`);
    }
  };
  const exportReport = async () => {
    begin();
    setExporting(true);
    try {
      const written = await exportDiagnostics(texts.diagnosticsFilterName);
      if (written !== null) setNotice(texts.diagnosticSaved);
    } catch (failure) {
      setError(`${texts.diagnosticFailedPrefix}: ${failureText(failure)}`);
    } finally {
      setExporting(false);
    }
  };

  return (
    <div data-testid="support-panel">
      {notice !== null && (
        <div data-testid="support-notice" style={noticeBoxStyle}>
          {notice}
        </div>
      )}
      {error !== null && (
        <div role="alert" data-testid="support-error" style={errorBoxStyle}>
          {error}
        </div>
      )}
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8, marginTop: 8 }}>
        <button type="button" data-testid="support-problem" style={primaryButtonStyle} onClick={() => openForm('bug')}>
          {texts.problem}
        </button>
        <button type="button" data-testid="support-feature" style={buttonStyle} onClick={() => openForm('feature_request')}>
          {texts.feature}
        </button>
        <button type="button" data-testid="support-email" style={buttonStyle} onClick={() => void emailSupport()}>
          {texts.support}
        </button>
        <button type="button" data-testid="support-copy-template" style={buttonStyle} onClick={() => void copyTemplate()}>
          {texts.copyTemplate}
        </button>
        <button
          type="button"
          data-testid="support-export"
          style={buttonStyle}
          disabled={exporting}
          onClick={() => void exportReport()}
        >
          {exporting ? texts.exporting : texts.exportDiagnostics}
        </button>
      </div>
      <FeedbackDialog
        open={dialogOpen}
        onClose={() => setDialogOpen(false)}
        initialCategory={dialogCategory}
        texts={texts}
      />
    </div>
  );
}
