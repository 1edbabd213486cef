// The network setup panel at the top of the provider (and plugin) settings:
// a check of the providers, the proxy mode and TMDB host in use, and jumps to
// the sections that change them.

import { palette } from '../client';
import type { Strings } from '../i18n';
import { boxStyle, helpStyle } from './ui';

export interface NetworkSetupPanelProps {
  texts: Strings['settings']['networkSetup'];
  /** The label of the proxy mode in the form, saved or not. */
  proxyLabel: string;
  tmdbHost: string;
  /** The main button; left out where nothing is to check. */
  check?: { busy: boolean; run: () => void };
  onOpenProxy: () => void;
  /** Shown where the provider section is on another part of the page. */
  onOpenProviders?: () => void;
}

export function NetworkSetupPanel({ texts, proxyLabel, tmdbHost, check, onOpenProxy, onOpenProviders }: NetworkSetupPanelProps) {
  return (
    <section aria-label={texts.heading} data-testid="network-setup" style={boxStyle}>
      <h4 style={{ margin: 0 }}>{texts.heading}</h4>
      <p style={helpStyle}>{texts.description}</p>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8, alignItems: 'center' }}>
        {check ? (
          <button type="button" data-testid="network-setup-check" disabled={check.busy} onClick={check.run}>
            {check.busy ? texts.checking : texts.checkProviders}
          </button>
        ) : null}
        <span data-testid="network-setup-proxy" style={{ fontSize: 12, color: palette.fg2 }}>
          {texts.proxyStatus(proxyLabel)}
        </span>
        <span data-testid="network-setup-host" style={{ fontSize: 12, color: palette.fg2 }}>
          {texts.tmdbHostStatus(tmdbHost)}
        </span>
      </div>
      <div style={{ display: 'flex', gap: 8 }}>
        <button type="button" data-testid="network-setup-open-proxy" onClick={onOpenProxy}>
          {texts.openProxy}
        </button>
        {onOpenProviders ? (
          <button type="button" data-testid="network-setup-open-providers" onClick={onOpenProviders}>
            {texts.openProviders}
          </button>
        ) : null}
      </div>
    </section>
  );
}
