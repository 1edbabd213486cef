// The general tab: display language, fast-undo folders, apply confirmation
// and the network proxy form.

import { palette } from '../client';
import type { ProxyMode } from '../client';
import type { Strings } from '../i18n';
import type { SettingsState } from './useSettingsState';
import { boxStyle, ErrorBox, helpStyle, Notice, sectionStyle, textInput } from './ui';

const LANGUAGES: { id: string; label: string }[] = [
  { id: 'en', label: 'English' },
  { id: 'zh-Hans', label: '简体中文' },
  { id: 'zh-Hant', label: '繁體中文' },
];

export interface GeneralTabProps {
  copy: Strings;
  language: string;
  fastUndoPaths: readonly string[];
  state: SettingsState;
}

export function GeneralTab({ copy, language, fastUndoPaths, state }: GeneralTabProps) {
  const s = copy.settings;
  const g = state.general;
  const proxy = state.proxy;
  const proxyDisabled = proxy.busy;
  return (
    <div data-testid="settings-general" style={{ ...sectionStyle, gap: 16 }}>
      <section style={sectionStyle}>
        <h3 style={{ margin: 0 }}>{s.language.heading}</h3>
        <p style={helpStyle}>{s.language.description}</p>
        <ErrorBox text={g.languageError} testId="language-error" />
        <Notice text={g.languageSaved ? s.language.saved : null} testId="language-notice" />
        <label style={{ fontSize: 12, display: 'flex', gap: 8, alignItems: 'center' }}>
          {s.language.label}
          <select
            data-testid="language-select"
            value={language}
            disabled={g.languageBusy}
            onChange={(e) => void g.chooseLanguage(e.target.value)}
          >
            {LANGUAGES.map((l) => (
              <option key={l.id} value={l.id}>
                {l.label}
              </option>
            ))}
          </select>
        </label>
      </section>

      <section style={sectionStyle}>
        <h3 style={{ margin: 0 }}>{s.fastUndo.heading}</h3>
        <p style={helpStyle}>{s.fastUndo.description}</p>
        <div style={{ ...boxStyle, borderColor: palette.warn, fontSize: 12 }}>
          <div>
            <strong>{s.fastUndo.warningTitle}</strong> {s.fastUndo.warningBody}
          </div>
        </div>
        <ErrorBox text={g.generalError} testId="general-error" />
        {fastUndoPaths.length === 0 ? (
          <div data-testid="fast-undo-empty" style={helpStyle}>
            {s.fastUndo.empty}
          </div>
        ) : (
          <ul data-testid="fast-undo-list" style={{ listStyle: 'none', margin: 0, padding: 0 }}>
            {fastUndoPaths.map((path) => (
              <li key={path} style={{ display: 'flex', gap: 8, alignItems: 'center', fontSize: 12 }}>
                <span style={{ flex: 1, wordBreak: 'break-all' }}>{path}</span>
                <button type="button" disabled={g.fastUndoBusy !== null} onClick={() => void g.removeFastUndo(path)}>
                  {g.fastUndoBusy === path ? s.fastUndo.removing : s.fastUndo.remove}
                </button>
              </li>
            ))}
          </ul>
        )}
        <div>
          <button type="button" data-testid="fast-undo-add" disabled={g.fastUndoBusy !== null} onClick={() => void g.addFastUndo()}>
            {g.fastUndoBusy === 'add' ? s.fastUndo.adding : s.fastUndo.addFolder}
          </button>
        </div>
      </section>

      <section style={sectionStyle}>
        <h3 style={{ margin: 0 }}>{s.applyBehavior.heading}</h3>
        <label style={{ display: 'flex', gap: 8, alignItems: 'flex-start', fontSize: 12 }}>
          <input
            type="checkbox"
            data-testid="skip-apply-confirm"
            checked={g.skipConfirm === true}
            disabled={g.skipConfirm === null || g.skipConfirmBusy}
            onChange={(e) => void g.toggleSkipConfirm(e.target.checked)}
          />
          <span>
            <strong>{s.applyBehavior.skipConfirmTitle}</strong>
            <br />
            <span style={{ color: palette.fg2 }}>{s.applyBehavior.skipConfirmBody}</span>
          </span>
        </label>
      </section>

      <section style={sectionStyle}>
        <h3 data-jump="networkProxy" style={{ margin: 0 }}>
          {s.networkProxy.heading}
        </h3>
        <ErrorBox text={proxy.error} testId="proxy-error" />
        <Notice text={proxy.notice} testId="proxy-notice" />
        <label style={{ fontSize: 12, display: 'flex', gap: 8, alignItems: 'center' }}>
          {s.networkProxy.modeLabel}
          <select
            data-testid="proxy-mode"
            value={proxy.mode}
            disabled={proxyDisabled}
            onChange={(e) => proxy.setMode(e.target.value as ProxyMode)}
          >
            <option value="system">{s.networkProxy.modeSystem}</option>
            <option value="none">{s.networkProxy.modeNone}</option>
            <option value="custom">{s.networkProxy.modeCustom}</option>
          </select>
        </label>
        <label style={{ fontSize: 12, display: 'flex', flexDirection: 'column', gap: 2 }}>
          {s.networkProxy.urlLabel}
          <input
            data-testid="proxy-url"
            value={proxy.url}
            placeholder={s.networkProxy.urlPlaceholder}
            disabled={proxyDisabled || proxy.mode !== 'custom'}
            spellCheck={false}
            style={textInput}
            onChange={(e) => proxy.setUrl(e.target.value)}
          />
        </label>
        <div style={{ display: 'flex', gap: 8 }}>
          <button type="button" data-testid="proxy-save" disabled={proxyDisabled} onClick={() => void proxy.save()}>
            {proxy.busy ? s.networkProxy.saving : s.networkProxy.save}
          </button>
          <button
            type="button"
            data-testid="proxy-test"
            disabled={proxyDisabled || proxy.testBusy || !proxy.testPossible}
            onClick={() => void proxy.test()}
          >
            {proxy.testBusy ? s.networkProxy.testing : s.networkProxy.test}
          </button>
        </div>
        <p style={helpStyle}>{s.networkProxy.help}</p>
        {!proxy.testPossible ? (
          <p data-testid="proxy-no-endpoint" style={helpStyle}>
            {s.networkProxy.noProviderEndpoint}
          </p>
        ) : null}
      </section>
    </div>
  );
}
