// The start-up loads of the page. Every request goes out at once and each
// reply is handled on its own; a failed load keeps its initial value and shows
// its message (the language and the apply-confirmation flag fail silently),
// so the page keeps working whatever the core answers.

import { useCallback, useEffect, useRef, useState } from 'react';
import * as client from '../client';
import type { MediaKindInfo, Profile, ProviderInfo } from '../client';
import { loadTable, normaliseLanguage, tableFor } from '../i18n';
import type { LanguageId, Strings } from '../i18n';
import { readStoredLanguage, takeStartupLanguageRead } from './startupLanguage';

export type PluginDefaultProviders = Record<string, string | null>;

/**
 * The kind -> default provider map of the installed plugins: the listing's
 * declared defaults, each replaced by a successful get_plugin_default_provider
 * reply (null stays null). A failed listing gives an empty map.
 */
export async function loadPluginDefaultProviders(): Promise<PluginDefaultProviders> {
  const plugins = await client.listInstalledPlugins();
  if (!plugins) return {};
  // Kind ids are chosen by plugins: a prototype-less map keeps an id such as
  // "__proto__" or "constructor" an ordinary entry.
  const map: PluginDefaultProviders = Object.create(null) as PluginDefaultProviders;
  const lookups: Promise<{ kindId: string; ok: boolean; value: string | null }>[] = [];
  for (const plugin of plugins) {
    for (const kind of plugin.media_kinds ?? []) {
      if (kind.default_provider_id) map[kind.id] = kind.default_provider_id;
      lookups.push(
        client.getPluginDefaultProvider(plugin.plugin_id, kind.id).then(
          (value) => ({ kindId: kind.id, ok: true, value: value ?? null }),
          () => ({ kindId: kind.id, ok: false, value: null }),
        ),
      );
    }
  }
  for (const result of await Promise.all(lookups)) {
    if (result.ok) map[result.kindId] = result.value;
  }
  return map;
}

export interface BootstrapOptions {
  showToast: (text: string) => void;
}

export interface BootstrapState<TabState = unknown> {
  uiLanguage: LanguageId;
  /**
   * Normalises the id, loads its table and makes it the page language;
   * resolves to the table in force afterwards (a later call wins over an
   * earlier one whose table is still loading; a table that fails to load
   * leaves the language as it was).
   */
  setUiLanguage: (language: unknown) => Promise<Strings>;
  copy: Strings;
  /** Always the current table: replies that arrive after a language change read it here. */
  copyRef: { readonly current: Strings };
  mediaKinds: MediaKindInfo[];
  mediaKindsLoaded: boolean;
  providers: ProviderInfo[];
  providersLoaded: boolean;
  tabUiState: Record<string, TabState>;
  setTabUiState: (next: Record<string, TabState>) => void;
  outputProfiles: Profile[];
  appDefaultProfileId: string | null;
  skipApplyConfirm: boolean;
  setSkipApplyConfirm: (value: boolean) => void;
  fastUndoPaths: string[];
  setFastUndoPaths: (paths: string[]) => void;
  pluginDefaultProvidersByKind: PluginDefaultProviders;
  /** Re-reads what Settings may have changed, once the dialog has closed. */
  refreshAfterSettings: () => void;
}

export function useAppBootstrap<TabState = unknown>({ showToast }: BootstrapOptions): BootstrapState<TabState> {
  const [startup] = useState(takeStartupLanguageRead);
  const [uiLanguage, setLanguageState] = useState<LanguageId>(startup?.settled ?? 'en');
  const copy = tableFor(uiLanguage);
  const copyRef = useRef<Strings>(copy);
  copyRef.current = copy;

  const [mediaKinds, setMediaKinds] = useState<MediaKindInfo[]>([]);
  const [mediaKindsLoaded, setMediaKindsLoaded] = useState(false);
  const [providers, setProviders] = useState<ProviderInfo[]>([]);
  const [providersLoaded, setProvidersLoaded] = useState(false);
  const [tabUiState, setTabUiState] = useState<Record<string, TabState>>({});
  const [outputProfiles, setOutputProfiles] = useState<Profile[]>([]);
  const [appDefaultProfileId, setAppDefaultProfileId] = useState<string | null>(null);
  const [skipApplyConfirm, setSkipApplyConfirm] = useState(false);
  const [fastUndoPaths, setFastUndoPaths] = useState<string[]>([]);
  const [pluginDefaultProvidersByKind, setPluginDefaults] = useState<PluginDefaultProviders>({});

  const toastRef = useRef(showToast);
  toastRef.current = showToast;
  const toast = (text: string) => toastRef.current(text);
  const app = () => copyRef.current.app;

  const languageRequest = useRef(0);
  const setUiLanguage = useCallback(async (language: unknown) => {
    const id = normaliseLanguage(language);
    const request = ++languageRequest.current;
    let table: Strings;
    try {
      table = await loadTable(id);
    } catch {
      return copyRef.current;
    }
    if (request === languageRequest.current) {
      copyRef.current = table;
      setLanguageState(id);
    }
    return copyRef.current;
  }, []);

  const loadProfiles = useCallback((failureText: (error: unknown) => string) => {
    Promise.all([client.listOutputProfiles(), client.getAppDefaultProfileId()]).then(
      ([profiles, defaultId]) => {
        setOutputProfiles(profiles ?? []);
        setAppDefaultProfileId(defaultId ?? null);
      },
      (error: unknown) => toast(failureText(error)),
    );
  }, []);

  const loadMediaKinds = useCallback(() => {
    client.listMediaKinds().then(
      (kinds) => {
        setMediaKinds(Array.isArray(kinds) ? kinds : []);
        setMediaKindsLoaded(true);
      },
      (error: unknown) => {
        setMediaKindsLoaded(true);
        toast(app().loadMediaKindsFailed(client.failureText(error)));
      },
    );
  }, []);

  const loadPluginDefaults = useCallback(() => {
    loadPluginDefaultProviders().then(setPluginDefaults, () => setPluginDefaults({}));
  }, []);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;

    client.getSkipApplyConfirm().then(
      (value) => setSkipApplyConfirm(value === true),
      () => {},
    );
    void (startup?.read ?? readStoredLanguage()).then(setUiLanguage);
    loadPluginDefaults();
    client.listProviders().then(
      (list) => {
        setProviders(Array.isArray(list) ? list : []);
        setProvidersLoaded(true);
      },
      (error: unknown) => {
        setProvidersLoaded(true);
        toast(app().loadProvidersFailed(client.failureText(error)));
      },
    );
    loadMediaKinds();
    client.listTabUiState<TabState>().then(
      (state) => setTabUiState(state && typeof state === 'object' ? state : {}),
      (error: unknown) => toast(app().loadQueueViewSettingsFailed(client.failureText(error))),
    );
    loadProfiles((error) => app().loadOutputProfilesFailed(client.failureText(error)));
    client.listFastUndoPaths().then(
      (paths) => setFastUndoPaths(Array.isArray(paths) ? paths : []),
      (error: unknown) => toast(app().loadFastUndoFailed(client.failureText(error))),
    );
  }, []);

  const refreshAfterSettings = useCallback(() => {
    client.getSkipApplyConfirm().then(
      (value) => setSkipApplyConfirm(value === true),
      () => toast(app().refreshApplyConfirmSettingFailed),
    );
    loadProfiles(() => app().refreshOutputProfilesFailed);
    loadMediaKinds();
    loadPluginDefaults();
  }, [loadMediaKinds, loadPluginDefaults, loadProfiles]);

  return {
    uiLanguage,
    setUiLanguage,
    copy,
    copyRef,
    mediaKinds,
    mediaKindsLoaded,
    providers,
    providersLoaded,
    tabUiState,
    setTabUiState,
    outputProfiles,
    appDefaultProfileId,
    skipApplyConfirm,
    setSkipApplyConfirm,
    fastUndoPaths,
    setFastUndoPaths,
    pluginDefaultProvidersByKind,
    refreshAfterSettings,
  };
}

/** The tab to show for a kind list: the current one when listed, else "movie", else the first. */
export function fallbackTabKind(mediaKinds: readonly MediaKindInfo[], current: string): string {
  if (mediaKinds.length === 0 || mediaKinds.some((k) => k.id === current)) return current;
  return mediaKinds.some((k) => k.id === 'movie') ? 'movie' : mediaKinds[0].id;
}

/** The default provider of a kind: the plugin's choice, else the kind's own default. */
export function defaultProviderForKind(
  kindId: string | null | undefined,
  pluginDefaults: PluginDefaultProviders,
  mediaKinds: readonly MediaKindInfo[],
): string | null {
  if (!kindId) return null;
  // Only the map's own entries count, never names inherited from Object.
  const fromPlugin = Object.prototype.hasOwnProperty.call(pluginDefaults, kindId) ? pluginDefaults[kindId] : null;
  if (typeof fromPlugin === 'string' && fromPlugin !== '') return fromPlugin;
  return mediaKinds.find((k) => k.id === kindId)?.default_provider_id ?? null;
}
