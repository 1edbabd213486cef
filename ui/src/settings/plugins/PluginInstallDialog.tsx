// The review of a staged plugin package before it is installed: what it is,
// which providers it brings, the binary it runs, the hosts it may reach and
// the names of the headers it sends. Header values are never shown. Every
// text of the package is drawn as plain text.

import { useRef } from 'react';
import type { ReactNode } from 'react';
import { fontMono, palette, useDialogFocus } from '../../client';
import type { ManifestPreview } from '../../client';
import type { Strings } from '../../i18n';
import { ErrorBox, helpStyle, modalBackdropStyle, modalPanelStyle } from '../ui';

export interface PluginInstallDialogProps {
  preview: ManifestPreview;
  texts: Strings['pluginInstall'];
  cancelLabel: string;
  confirming: boolean;
  error: string | null;
  onConfirm: () => void;
  onCancel: () => void;
}

function Row({ label, testId, children }: { label: string; testId: string; children: ReactNode }) {
  return (
    <div style={{ display: 'flex', gap: 8, fontSize: 12, alignItems: 'baseline' }}>
      <span style={{ color: palette.fg2, minWidth: 110, flexShrink: 0 }}>{label}</span>
      <span data-testid={testId} style={{ minWidth: 0, wordBreak: 'break-word', display: 'flex', flexWrap: 'wrap', gap: 4 }}>
        {children}
      </span>
    </div>
  );
}

const chipStyle = {
  fontFamily: fontMono,
  fontSize: 11,
  padding: '1px 6px',
  borderRadius: 10,
  border: `1px solid ${palette.border}`,
  background: palette.bgPanel,
};

export function PluginInstallDialog({ preview, texts, cancelLabel, confirming, error, onConfirm, onCancel }: PluginInstallDialogProps) {
  const confirmingRef = useRef(confirming);
  confirmingRef.current = confirming;
  const cancelRef = useRef(onCancel);
  cancelRef.current = onCancel;

  // Escape cancels the review and leaves the settings dialog open; while the
  // confirmation runs it does nothing.
  const root = useDialogFocus<HTMLDivElement>(() => {
    if (!confirmingRef.current) cancelRef.current();
  });

  const providers = preview.provider_ids ?? [];
  const hosts = preview.allowed_hosts ?? [];
  const httpHosts = preview.allow_http_hosts ?? [];
  const headers = preview.static_header_names ?? [];
  const confirmLabel = preview.already_installed
    ? confirming
      ? texts.reinstalling
      : texts.replaceExistingInstall
    : confirming
      ? texts.installing
      : texts.install;

  return (
    <div
      data-testid="plugin-install-backdrop"
      onClick={(e) => {
        e.stopPropagation();
        if (e.target === e.currentTarget && !confirmingRef.current) onCancel();
      }}
      style={modalBackdropStyle(1100)}
    >
      <div
        ref={root}
        role="dialog"
        aria-modal="true"
        aria-label={texts.ariaLabel}
        data-testid="plugin-install-dialog"
        style={modalPanelStyle(560, 10)}
      >
        <h3 style={{ margin: 0 }}>{texts.title}</h3>
        <p style={helpStyle}>{texts.intro}</p>
        <div style={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
          <strong data-testid="plugin-install-name">
            {preview.display_name} {preview.version}
          </strong>
          <span data-testid="plugin-install-id" style={{ fontFamily: fontMono, fontSize: 12, color: palette.fg2 }}>
            {preview.plugin_id}
          </span>
          {preview.description ? (
            <p data-testid="plugin-install-description" style={{ ...helpStyle, whiteSpace: 'pre-wrap' }}>
              {preview.description}
            </p>
          ) : null}
        </div>
        <Row label={texts.providers} testId="plugin-install-providers">
          {providers.length > 0 ? providers.join(', ') : texts.noneDeclared}
        </Row>
        <Row label={texts.binary} testId="plugin-install-binary">
          <span style={{ fontFamily: fontMono }}>{preview.binary_path}</span>
        </Row>
        <Row label={texts.allowedHosts} testId="plugin-install-hosts">
          {hosts.length > 0
            ? hosts.map((host, i) => (
                <span key={`${host}-${i}`} data-testid="plugin-install-host" style={chipStyle}>
                  {host}
                </span>
              ))
            : texts.noAllowedHosts}
        </Row>
        {httpHosts.length > 0 ? (
          <Row label={texts.plainHttpHosts} testId="plugin-install-http-hosts">
            {httpHosts.map((host, i) => (
              <span
                key={`${host}-${i}`}
                data-testid="plugin-install-http-host"
                style={{ ...chipStyle, color: palette.warn, border: `1px solid ${palette.warn}` }}
              >
                {host}
              </span>
            ))}
          </Row>
        ) : null}
        <Row label={texts.staticHeaders} testId="plugin-install-headers">
          {headers.length > 0 ? headers.join(', ') : texts.none}
        </Row>
        {preview.already_installed ? (
          <div
            role="alert"
            data-testid="plugin-install-already"
            style={{ fontSize: 12, color: palette.warn, border: `1px solid ${palette.warn}`, borderRadius: 4, padding: '6px 8px' }}
          >
            <strong>{texts.alreadyInstalledTitle}</strong> {texts.alreadyInstalledBody(preview.plugin_id)}
          </div>
        ) : null}
        <ErrorBox text={error} testId="plugin-install-confirm-error" />
        {/* Stays in view at the bottom of the scrolling panel (over its padding). */}
        <div
          style={{
            display: 'flex',
            justifyContent: 'flex-end',
            gap: 8,
            position: 'sticky',
            bottom: -16,
            margin: '0 0 -16px',
            padding: '8px 0 16px',
            background: palette.bgRaised,
          }}
        >
          <button type="button" data-testid="plugin-install-cancel" disabled={confirming} onClick={onCancel}>
            {cancelLabel}
          </button>
          <button type="button" data-testid="plugin-install-confirm" data-primary disabled={confirming} onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
