// The metadata providers tab: the network setup panel, the default provider
// of movies and TV episodes, the TMDB and OMDb keys with the TMDB API host,
// and the provider reachability check.

import type { ReactNode } from 'react';
import { palette } from '../client';
import type { ProviderInfo } from '../client';
import type { Strings } from '../i18n';
import type { KeySourceState } from './derive';
import { effectiveDefault, keyTestLabel, keyTestPossible, providersFor, proxyModeLabel, showsSelector, typedKeyCounts } from './derive';
import { NetworkSetupPanel } from './NetworkSetupPanel';
import { ReachabilityResultList } from './ReachabilityResultList';
import { TMDB_API_HOST_ALTERNATE, TMDB_API_HOST_PRIMARY, TMDB_WEBSITE_URL } from './tmdbHosts';
import type { DefaultKind, KeyService, SettingsState } from './useSettingsState';
import { boxStyle, ErrorBox, helpStyle, Notice, sectionStyle, textInput } from './ui';

type Texts = Strings['settings']['metadataProviders'];

export interface ProvidersTabProps {
  copy: Strings;
  state: SettingsState;
  onJump: (target: 'networkProxy' | 'metadataProviders' | 'providerReachability') => void;
}

function DefaultBox({ kind, heading, label, help, options, state, texts, children }: {
  kind: DefaultKind;
  heading: string;
  label: string;
  help: string;
  options: ProviderInfo[];
  state: SettingsState['providers'];
  texts: Texts;
  children?: ReactNode;
}) {
  const d = state.defaults[kind];
  const shown = showsSelector(state.mediaKinds, options, kind);
  const value = effectiveDefault(d.value, state.mediaKinds, options, kind);
  return (
    <div data-testid={`default-box-${kind}`} style={boxStyle}>
      <strong>{heading}</strong>
      {shown ? (
        <>
          <label style={{ fontSize: 12, display: 'flex', gap: 8, alignItems: 'center' }}>
            {label}
            <select
              data-testid={`default-provider-${kind}`}
              value={value}
              disabled={d.busy}
              onChange={(e) => void state.chooseDefault(kind, e.target.value)}
            >
              {options.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.display_name}
                </option>
              ))}
            </select>
          </label>
          <p style={helpStyle}>{help}</p>
          {d.busy ? <span style={helpStyle}>{texts.defaultProviderSaving}</span> : null}
        </>
      ) : null}
      <ErrorBox text={d.error} testId={`default-error-${kind}`} />
      <Notice text={d.notice} testId={`default-notice-${kind}`} />
      {shown ? children : null}
    </div>
  );
}

function sourceText(texts: Texts, service: KeyService, source: KeySourceState) {
  if (source === 'settings') return <span>{texts.sourceSettings}</span>;
  if (source === 'env') return <span>{service === 'tmdb' ? texts.sourceEnv : texts.omdbSourceEnv}</span>;
  return <span style={{ color: palette.err }}>{service === 'tmdb' ? texts.sourceNone : texts.omdbSourceNone}</span>;
}

function KeyBlock({ service, state, texts, children }: {
  service: KeyService;
  state: SettingsState['providers'];
  texts: Texts;
  children?: ReactNode;
}) {
  const k = state.keys[service];
  const busy = k.busy !== null;
  return (
    <div data-testid={`key-block-${service}`} style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
      <strong>{service === 'tmdb' ? texts.tmdbKeyHeading : texts.omdbKeyHeading}</strong>
      <div data-testid={`key-source-${service}`} style={{ fontSize: 12 }}>
        {texts.currentSource}: {sourceText(texts, service, k.source)}
      </div>
      <p style={helpStyle}>{service === 'tmdb' ? texts.tmdbHelp : texts.omdbHelp}</p>
      <ErrorBox text={k.error} testId={`key-error-${service}`} />
      <Notice text={k.notice} testId={`key-notice-${service}`} />
      {k.busy === 'save' || k.busy === 'clear' ? (
        <p role="status" data-testid={`key-waiting-${service}`} style={helpStyle}>
          {texts.waitingForKeyring}
        </p>
      ) : null}
      {children}
      <input
        type="password"
        data-testid={`key-input-${service}`}
        value={k.typed}
        autoComplete="off"
        aria-label={service === 'tmdb' ? texts.tmdbKeyHeading : texts.omdbKeyHeading}
        placeholder={service === 'tmdb' ? texts.placeholder : texts.omdbPlaceholder}
        style={textInput}
        onChange={(e) => state.setTyped(service, e.target.value)}
      />
      <div style={{ display: 'flex', gap: 8 }}>
        <button
          type="button"
          data-testid={`key-test-${service}`}
          disabled={busy || !keyTestPossible(k.typed, k.source)}
          onClick={() => void state.testKey(service)}
        >
          {keyTestLabel(texts.testLabels, k.busy === 'test', k.typed, k.source)}
        </button>
        <button
          type="button"
          data-testid={`key-save-${service}`}
          disabled={busy || !typedKeyCounts(k.typed)}
          onClick={() => void state.saveKey(service)}
        >
          {k.busy === 'save' ? texts.saving : texts.save}
        </button>
        {k.source === 'settings' ? (
          <button type="button" data-testid={`key-clear-${service}`} disabled={busy} onClick={() => void state.clearKey(service)}>
            {k.busy === 'clear' ? texts.clearing : texts.clear}
          </button>
        ) : null}
      </div>
    </div>
  );
}

export function ProvidersTab({ copy, state, onJump }: ProvidersTabProps) {
  const s = copy.settings;
  const texts = s.metadataProviders;
  const p = state.providers;
  const tmdbSource = p.keys.tmdb.source;
  const omdbSource = p.keys.omdb.source;
  const reach = state.reachability;
  const movieOptions = providersFor(p.providers, 'movie');
  const tvOptions = providersFor(p.providers, 'tv_episode');
  const tvDefault = effectiveDefault(p.defaults.tv_episode.value, p.mediaKinds, tvOptions, 'tv_episode');
  if (tmdbSource === 'disabled') return <div data-testid="settings-metadata-providers" />;
  return (
    <div data-testid="settings-metadata-providers" style={{ ...sectionStyle, gap: 16 }}>
      <NetworkSetupPanel
        texts={s.networkSetup}
        proxyLabel={proxyModeLabel(s.networkProxy, state.proxy.mode)}
        tmdbHost={p.apiHost}
        check={{
          busy: reach.busy,
          run: () => {
            void reach.check().then(() => onJump('providerReachability'));
          },
        }}
        onOpenProxy={() => onJump('networkProxy')}
        onOpenProviders={() => onJump('metadataProviders')}
      />
      {tmdbSource === null ? null : (
        <>
          <section data-jump="metadataProviders" style={sectionStyle}>
            <h3 style={{ margin: 0 }}>{texts.heading}</h3>
            <p style={helpStyle}>
              {texts.descriptionPrefix}{' '}
              <a href={TMDB_WEBSITE_URL} target="_blank" rel="noreferrer noopener" style={{ color: palette.accent }}>
                TMDB
              </a>
              {texts.descriptionProviders}. {texts.descriptionSuffix}
            </p>
            <DefaultBox
              kind="movie"
              heading={texts.movieSection}
              label={texts.movieDefaultProviderLabel}
              help={texts.movieDefaultProviderHelp}
              options={movieOptions}
              state={p}
              texts={texts}
            />
            {showsSelector(p.mediaKinds, tvOptions, 'tv_episode') ? (
              <DefaultBox
                kind="tv_episode"
                heading={texts.tvSection}
                label={texts.tvDefaultProviderLabel}
                help={texts.tvDefaultProviderHelp}
                options={tvOptions}
                state={p}
                texts={texts}
              >
                {tvDefault === 'tmdb' ? <p style={helpStyle}>{texts.tvTmdbKeyHint}</p> : null}
              </DefaultBox>
            ) : null}
            <div data-testid="provider-credentials" style={boxStyle}>
              <strong>{texts.credentialsSection}</strong>
              <KeyBlock service="tmdb" state={p} texts={texts}>
                <label style={{ fontSize: 12, display: 'flex', gap: 8, alignItems: 'center' }}>
                  {texts.apiBaseLabel}
                  <select
                    data-testid="tmdb-api-host"
                    value={p.apiHost}
                    disabled={p.apiHostBusy || p.keys.tmdb.busy !== null}
                    onChange={(e) => void p.chooseApiHost(e.target.value)}
                  >
                    {[TMDB_API_HOST_PRIMARY, TMDB_API_HOST_ALTERNATE].map((host) => (
                      <option key={host} value={host}>
                        {host}
                      </option>
                    ))}
                  </select>
                </label>
                <p style={helpStyle}>{texts.apiBaseHelp}</p>
              </KeyBlock>
              {omdbSource !== null && omdbSource !== 'disabled' ? <KeyBlock service="omdb" state={p} texts={texts} /> : null}
            </div>
          </section>
          <section data-jump="providerReachability" style={sectionStyle}>
            <div>
              <button type="button" data-testid="reachability-check" disabled={reach.busy} onClick={() => void reach.check()}>
                {reach.busy ? texts.reachabilityChecking : texts.reachabilityCheck}
              </button>
            </div>
            <p style={helpStyle}>{texts.reachabilityHelp}</p>
            <ErrorBox text={reach.error} testId="reachability-error" />
            {reach.results ? (
              <ReachabilityResultList
                results={reach.results}
                providerTexts={texts}
                setupTexts={s.networkSetup}
                tmdbHost={p.apiHost}
                switchBusy={p.apiHostBusy}
                onSwitchHost={(host) => void p.chooseApiHost(host)}
              />
            ) : null}
          </section>
        </>
      )}
    </div>
  );
}
