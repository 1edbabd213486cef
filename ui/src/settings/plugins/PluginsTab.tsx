// The plugins tab: the network setup panel, the install area and one entry
// per installed plugin with its provider, reachability and output format
// sections. Texts that come from a package are drawn as plain text.

import { useEffect, useRef, useState } from 'react';
import { fontMono, palette } from '../../client';
import type { InstalledPluginInfo } from '../../client';
import type { Strings } from '../../i18n';
import { NetworkSetupPanel } from '../NetworkSetupPanel';
import { ReachabilityResultList } from '../ReachabilityResultList';
import { TemplateInput } from '../output/OutputTab';
import { TemplatePalette } from '../output/TemplatePalette';
import type { TemplateField } from '../output/TemplatePalette';
import { boxStyle, ErrorBox, helpStyle, Notice, sectionStyle, textInput } from '../ui';
import { kindSettings, PLUGIN_TEMPLATE_FIELDS, providerChoice, providerKey, reachabilityKey, settingKey } from './rules';
import type { InstallController } from './useInstallController';
import type { PluginSettingsController } from './usePluginSettingsController';

type Texts = Strings['settings']['plugins'];

export interface PluginsTabProps {
  copy: Strings;
  plugins: readonly InstalledPluginInfo[] | null;
  install: InstallController;
  settings: PluginSettingsController;
  proxyLabel: string;
  tmdbHost: string;
  onOpenProxy: () => void;
  /** The network setup panel's check of every plugin provider. */
  onCheckAll: () => void;
}

const TOKENS = PLUGIN_TEMPLATE_FIELDS.map(([token]) => token);

function InstallArea({
  texts,
  httpHostsLabel,
  install,
}: {
  texts: Texts;
  /** The install review's label of the plain-HTTP hosts, shown again in the report. */
  httpHostsLabel: string;
  install: InstallController;
}) {
  const s = install.state;
  const busy = s.busy !== null;
  const report = s.report;
  // The picker button is disabled while a picked file is prepared, which
  // drops the focus; when no review takes it, it comes back to the button
  // once the button is enabled again.
  const pickRef = useRef<HTMLButtonElement | null>(null);
  const [pickReturns, setPickReturns] = useState(0);
  useEffect(() => {
    if (pickReturns > 0) pickRef.current?.focus();
  }, [pickReturns]);
  return (
    <div data-testid="plugin-install-area" style={boxStyle}>
      <ErrorBox text={s.error} testId="plugin-install-error" />
      {s.notice ? (
        <div style={{ display: 'flex', gap: 8, alignItems: 'center', flexWrap: 'wrap' }}>
          <Notice text={s.notice} testId="plugin-install-notice" />
          <button type="button" data-testid="plugin-restart-now" onClick={install.restartNow}>
            {texts.restartNow}
          </button>
        </div>
      ) : null}
      <form
        style={{ display: 'flex', gap: 8 }}
        onSubmit={(e) => {
          e.preventDefault();
          install.install();
        }}
      >
        <input
          data-testid="plugin-install-source"
          value={s.source}
          disabled={busy}
          spellCheck={false}
          aria-label={texts.installPlaceholder}
          placeholder={texts.installPlaceholder}
          style={{ ...textInput, flex: 1 }}
          onChange={(e) => install.setSource(e.target.value)}
        />
        <button type="submit" data-testid="plugin-install-button" disabled={busy || s.source.trim() === ''}>
          {s.busy === 'install' ? texts.installing : texts.install}
        </button>
      </form>
      <div style={{ fontSize: 12, color: palette.fg2, display: 'flex', gap: 4, alignItems: 'center' }}>
        <span>{texts.browsePrefix}</span>
        <button
          type="button"
          ref={pickRef}
          data-testid="plugin-pick-archive"
          disabled={busy}
          onClick={() => void install.pickArchive().then((back) => back && setPickReturns((n) => n + 1))}
          style={{ background: 'none', border: 'none', padding: 0, color: palette.accent, cursor: 'pointer', textDecoration: 'underline', fontSize: 12 }}
        >
          {texts.browseLocalZip}
        </button>
      </div>
      {report ? (
        <div data-testid="plugin-install-report" style={{ fontSize: 12, display: 'flex', flexDirection: 'column', gap: 2 }}>
          <strong>
            {report.display_name} {report.version}
          </strong>
          <span data-testid="plugin-report-providers">
            {texts.reportProviders}: {report.provider_ids?.length ? report.provider_ids.join(', ') : '—'}
          </span>
          {report.allowed_hosts?.length ? (
            <span data-testid="plugin-report-hosts">
              {texts.reportAllowedHosts}: {report.allowed_hosts.join(', ')}
            </span>
          ) : null}
          {report.allow_http_hosts?.length ? (
            <span data-testid="plugin-report-http-hosts">
              {httpHostsLabel}: {report.allow_http_hosts.join(', ')}
            </span>
          ) : null}
          {report.static_header_names?.length ? (
            <span data-testid="plugin-report-headers">
              {texts.reportStaticHeaders}: {report.static_header_names.join(', ')}
            </span>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

function ProviderSection({ plugin, texts, settings }: { plugin: InstalledPluginInfo; texts: Texts; settings: PluginSettingsController }) {
  const st = settings.state;
  const id = plugin.plugin_id;
  const kinds = plugin.media_kinds ?? [];
  const decls = kindSettings(plugin);
  return (
    <section data-testid={`plugin-provider-section-${id}`} style={sectionStyle}>
      <h5 style={{ margin: 0 }}>{texts.providerSection}</h5>
      <p style={helpStyle}>{texts.defaultProviderIntro}</p>
      {kinds.length === 0 ? <p style={helpStyle}>{texts.noProviderOptions}</p> : null}
      {kinds.map((kind) => {
        const choice = providerChoice(plugin, kind.id);
        if (choice.kind === 'none') return null;
        const key = providerKey(id, kind.id);
        return (
          <div key={kind.id} style={{ display: 'flex', flexDirection: 'column', gap: 4, fontSize: 12 }}>
            <label style={{ display: 'flex', gap: 8, alignItems: 'center', flexWrap: 'wrap' }}>
              <span>{texts.defaultProviderFor(kind.display_name)}</span>
              {choice.kind === 'single' ? (
                <span data-testid={`plugin-single-provider-${id}-${kind.id}`} style={{ color: palette.fg2 }}>
                  {texts.singleProvider(choice.provider.display_name)}
                </span>
              ) : (
                <select
                  data-testid={`plugin-provider-${id}-${kind.id}`}
                  value={st.providers[key] ?? ''}
                  disabled={st.providerBusy !== null}
                  onChange={(e) => void settings.chooseProvider(id, kind.id, e.target.value)}
                >
                  {choice.providers.map((p) => (
                    <option key={p.id} value={p.id}>
                      {p.display_name}
                    </option>
                  ))}
                </select>
              )}
              {st.providerBusy === key ? <span style={helpStyle}>{texts.savingDefaultProvider}</span> : null}
            </label>
            <ErrorBox text={st.providerErrors[key]} testId={`plugin-provider-error-${id}-${kind.id}`} />
          </div>
        );
      })}
      {decls.map((decl) => {
        const key = settingKey(id, decl.kindId, decl.id);
        return (
          <div key={key} style={{ display: 'flex', flexDirection: 'column', gap: 4, fontSize: 12 }}>
            <label style={{ display: 'flex', gap: 8, alignItems: 'center', flexWrap: 'wrap' }}>
              <span>{decl.label}</span>
              <select
                data-testid={`plugin-setting-${id}-${decl.kindId}-${decl.id}`}
                value={st.settings[key] ?? decl.default}
                disabled={st.settingBusy !== null}
                onChange={(e) => void settings.chooseSetting(id, decl.kindId, decl.id, e.target.value)}
              >
                {decl.options.map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </select>
              {st.settingBusy === key ? <span style={helpStyle}>{texts.savingPluginSetting}</span> : null}
            </label>
            <ErrorBox text={st.settingErrors[key]} testId={`plugin-setting-error-${id}-${decl.kindId}-${decl.id}`} />
            {decl.description ? <p style={helpStyle}>{decl.description}</p> : null}
          </div>
        );
      })}
    </section>
  );
}

function ReachabilitySection({ plugin, copy, settings }: { plugin: InstalledPluginInfo; copy: Strings; settings: PluginSettingsController }) {
  const texts = copy.settings.plugins;
  const st = settings.state;
  const providers = (plugin.providers ?? []).filter((p) => (p.reachability_hosts ?? []).length > 0);
  const anyRunning = st.reachBusy !== null || st.reachAll;
  return (
    <section data-testid={`plugin-reach-section-${plugin.plugin_id}`} style={sectionStyle}>
      <h5 style={{ margin: 0 }}>{texts.reachabilitySection}</h5>
      <p style={helpStyle}>{texts.reachabilityHelp}</p>
      {providers.length === 0 ? <p style={helpStyle}>{texts.reachabilityEmpty}</p> : null}
      {providers.map((provider) => {
        const key = reachabilityKey(plugin.plugin_id, provider.id);
        const results = st.reachResults[key];
        return (
          <div key={provider.id} data-testid={`plugin-reach-${plugin.plugin_id}-${provider.id}`} style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
            <div style={{ display: 'flex', gap: 8, alignItems: 'center', fontSize: 12 }}>
              <strong>{provider.display_name}</strong>
              <button
                type="button"
                data-testid={`plugin-reach-check-${plugin.plugin_id}-${provider.id}`}
                disabled={anyRunning}
                onClick={() => void settings.checkOne(plugin.plugin_id, provider.id)}
              >
                {st.reachBusy === key ? texts.reachabilityChecking : texts.reachabilityCheck}
              </button>
            </div>
            <ErrorBox text={st.reachErrors[key]} testId={`plugin-reach-error-${plugin.plugin_id}-${provider.id}`} />
            {results ? (
              results.length > 0 ? (
                <ReachabilityResultList ungrouped results={results} providerTexts={copy.settings.metadataProviders} setupTexts={copy.settings.networkSetup} />
              ) : (
                <p style={helpStyle}>{texts.reachabilityEmpty}</p>
              )
            ) : null}
          </div>
        );
      })}
    </section>
  );
}

function KindTemplateEditor({ kind, pluginId, copy, settings }: {
  kind: InstalledPluginInfo['media_kinds'][number];
  pluginId: string;
  copy: Strings;
  settings: PluginSettingsController;
}) {
  const texts = copy.settings.plugins;
  const st = settings.state.templates[kind.id];
  const folderRef = useRef<HTMLInputElement | null>(null);
  const fileRef = useRef<HTMLInputElement | null>(null);
  if (!st) return null;
  const prefix = `plugin-template-${pluginId}-${kind.id}`;
  const folder: TemplateField = {
    ref: folderRef,
    value: st.settings.folder_template,
    set: (v) => settings.editTemplate(kind.id, 'folder_template', v),
  };
  const file: TemplateField = {
    ref: fileRef,
    value: st.settings.basename_template,
    set: (v) => settings.editTemplate(kind.id, 'basename_template', v),
  };
  const group = [folder, file];
  return (
    <div data-testid={prefix} style={{ ...boxStyle, background: palette.bg }}>
      <div style={{ fontSize: 12 }}>
        <strong>{kind.display_name}</strong> <span style={{ fontFamily: fontMono, color: palette.fg3 }}>{kind.id}</span>
      </div>
      {st.usingDefault ? (
        <p data-testid={`${prefix}-using-default`} style={helpStyle}>
          {texts.showingDefault}
        </p>
      ) : null}
      <ErrorBox text={st.error} testId={`${prefix}-error`} />
      <Notice text={st.notice} testId={`${prefix}-notice`} />
      <TemplateInput label={texts.folderTemplate} field={folder} placeholder="{studio}/{id}" testId={`${prefix}-folder`} disabled={st.busy} />
      <TemplatePalette texts={copy.settings.output} fields={TOKENS} target={folder} group={group} testId={`${prefix}-folder-palette`} />
      <TemplateInput label={texts.filenameTemplate} field={file} placeholder="{id} - {title}" testId={`${prefix}-filename`} disabled={st.busy} />
      <TemplatePalette texts={copy.settings.output} fields={TOKENS} target={file} group={group} testId={`${prefix}-filename-palette`} />
      <div style={{ display: 'flex', gap: 8 }}>
        <button type="button" data-testid={`${prefix}-save`} disabled={st.busy} onClick={() => void settings.saveTemplate(kind.id)}>
          {st.busy ? copy.settings.output.saving : copy.settings.output.save}
        </button>
        <button type="button" data-testid={`${prefix}-default`} disabled={st.busy} onClick={() => void settings.resetTemplate(kind.id)}>
          {texts.useDefault}
        </button>
      </div>
    </div>
  );
}

function OutputSection({ plugin, copy, settings }: { plugin: InstalledPluginInfo; copy: Strings; settings: PluginSettingsController }) {
  const texts = copy.settings.plugins;
  const kinds = plugin.media_kinds ?? [];
  if (kinds.length === 0) return null;
  return (
    <section data-testid={`plugin-output-section-${plugin.plugin_id}`} style={sectionStyle}>
      <h5 style={{ margin: 0 }}>{texts.outputFormatSection}</h5>
      <p style={helpStyle}>{texts.filenameIntro}</p>
      <details>
        <summary style={{ fontSize: 12, cursor: 'pointer' }}>{texts.availableFields}</summary>
        <ul aria-label={texts.fieldsListLabel} style={{ margin: '4px 0', paddingLeft: 18, fontSize: 12 }}>
          {PLUGIN_TEMPLATE_FIELDS.map(([token, labelKey]) => (
            <li key={token}>
              <code style={{ fontFamily: fontMono }}>{token}</code> {texts.fieldLabels[labelKey]}
            </li>
          ))}
        </ul>
      </details>
      {kinds.map((kind) => (
        <KindTemplateEditor key={kind.id} kind={kind} pluginId={plugin.plugin_id} copy={copy} settings={settings} />
      ))}
    </section>
  );
}

function PluginEntry({ plugin, copy, install, settings }: {
  plugin: InstalledPluginInfo;
  copy: Strings;
  install: InstallController;
  settings: PluginSettingsController;
}) {
  const texts = copy.settings.plugins;
  const busy = install.state.busy;
  return (
    <li data-testid={`plugin-entry-${plugin.plugin_id}`} style={{ ...boxStyle, gap: 12 }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <div style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column' }}>
          <strong data-testid="plugin-entry-name">
            {plugin.display_name} <span style={{ fontWeight: 400, color: palette.fg2 }}>{plugin.version}</span>
          </strong>
          <span style={{ fontFamily: fontMono, fontSize: 11, color: palette.fg3 }}>{plugin.plugin_id}</span>
        </div>
        <button
          type="button"
          data-testid={`plugin-uninstall-${plugin.plugin_id}`}
          disabled={busy !== null}
          onClick={() => void install.uninstall(plugin.plugin_id)}
        >
          {busy === plugin.plugin_id ? texts.removing : texts.uninstall}
        </button>
      </div>
      <ProviderSection plugin={plugin} texts={texts} settings={settings} />
      <ReachabilitySection plugin={plugin} copy={copy} settings={settings} />
      <OutputSection plugin={plugin} copy={copy} settings={settings} />
    </li>
  );
}

export function PluginsTab({ copy, plugins, install, settings, proxyLabel, tmdbHost, onOpenProxy, onCheckAll }: PluginsTabProps) {
  const texts = copy.settings.plugins;
  if (!plugins) return <div data-testid="settings-plugins" />;
  const st = settings.state;
  return (
    <div data-testid="settings-plugins" style={{ ...sectionStyle, gap: 16 }}>
      <NetworkSetupPanel
        texts={copy.settings.networkSetup}
        proxyLabel={proxyLabel}
        tmdbHost={tmdbHost}
        check={settings.hasTargets() ? { busy: st.reachBusy !== null || st.reachAll, run: onCheckAll } : undefined}
        onOpenProxy={onOpenProxy}
      />
      <section data-jump="plugins" style={sectionStyle}>
        <h3 style={{ margin: 0 }}>{texts.heading}</h3>
        <p style={helpStyle}>{texts.description}</p>
        <InstallArea texts={texts} httpHostsLabel={copy.pluginInstall.plainHttpHosts} install={install} />
        {plugins.length === 0 ? (
          <p data-testid="plugins-empty" style={helpStyle}>
            {texts.empty}
          </p>
        ) : (
          <ul data-testid="plugin-list" style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexDirection: 'column', gap: 12 }}>
            {plugins.map((plugin) => (
              <PluginEntry key={plugin.plugin_id} plugin={plugin} copy={copy} install={install} settings={settings} />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
