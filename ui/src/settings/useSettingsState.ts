// The dialog's state outside the output tab: the general preferences, the
// provider keys, defaults and TMDB host, the proxy form, reachability and the
// update check, each with its busy flag, error and notice.

import { useRef, useState } from 'react';
import * as client from '../client';
import type { InstalledPluginInfo, MediaKindInfo, ProviderInfo, ProxyMode, ReachabilityResult, UpdateCheckResult } from '../client';
import type { Strings } from '../i18n';
import type { KeySourceState } from './derive';
import { keyConfigured, proxyTestPossible, typedKeyCounts } from './derive';
import { TMDB_API_HOST_PRIMARY } from './tmdbHosts';

/** The page's own version, shown when an update result carries none. */
export const PAGE_VERSION = '1.0.4';

export type KeyService = 'tmdb' | 'omdb';
export type KeyBusy = null | 'save' | 'test' | 'clear';
export type DefaultKind = 'movie' | 'tv_episode';

interface KeyState {
  source: KeySourceState;
  typed: string;
  busy: KeyBusy;
  error: string | null;
  notice: string | null;
}
interface DefaultState {
  value: string | null;
  busy: boolean;
  error: string | null;
  notice: string | null;
}

const freshKey = (source: KeySourceState = null): KeyState => ({ source, typed: '', busy: null, error: null, notice: null });
const freshDefault = (): DefaultState => ({ value: null, busy: false, error: null, notice: null });

const KEY_COMMANDS = {
  tmdb: {
    set: client.setTmdbApiKey,
    clear: client.clearTmdbApiKey,
    status: client.tmdbApiKeyStatus,
    test: client.testTmdbApiKey,
    testCurrent: client.testCurrentTmdbApiKey,
  },
  omdb: {
    set: client.setOmdbApiKey,
    clear: client.clearOmdbApiKey,
    status: client.omdbApiKeyStatus,
    test: client.testOmdbApiKey,
    testCurrent: client.testCurrentOmdbApiKey,
  },
};

/** An "unavailable" result standing for a failed check. */
export function failedUpdateResult(error: unknown): UpdateCheckResult {
  return {
    status: 'unavailable',
    current_version: PAGE_VERSION,
    latest_version: null,
    published_at: null,
    release_notes: [],
    download_url: null,
    error: client.failureText(error),
  };
}

export interface SettingsPageHooks {
  copyRef: { readonly current: Strings };
  setUiLanguage: (language: unknown) => void;
  setFastUndoPaths: (paths: string[]) => void;
  /** A key of the service is stored now. */
  onKeySaved?: (service: KeyService) => void;
}

export function useSettingsState(page: SettingsPageHooks) {
  const t = () => page.copyRef.current.settings;
  const [installedPlugins, setInstalledPlugins] = useState<InstalledPluginInfo[] | null>(null);
  const [skipConfirm, setSkipConfirm] = useState<boolean | null>(null);
  const [skipConfirmBusy, setSkipConfirmBusy] = useState(false);
  const [languageBusy, setLanguageBusy] = useState(false);
  const [languageError, setLanguageError] = useState<string | null>(null);
  const [languageSaved, setLanguageSaved] = useState(false);
  const [fastUndoBusy, setFastUndoBusy] = useState<null | 'add' | string>(null);
  const [generalError, setGeneralError] = useState<string | null>(null);
  const [updateChecking, setUpdateChecking] = useState(false);
  const [updateResult, setUpdateResult] = useState<UpdateCheckResult | null>(null);

  const [providers, setProviders] = useState<ProviderInfo[]>([]);
  const [mediaKinds, setMediaKinds] = useState<MediaKindInfo[]>([]);
  const [defaults, setDefaults] = useState<Record<DefaultKind, DefaultState>>({ movie: freshDefault(), tv_episode: freshDefault() });
  const [keys, setKeys] = useState<Record<KeyService, KeyState>>({ tmdb: freshKey(), omdb: freshKey() });
  const keysRef = useRef(keys);
  keysRef.current = keys;
  const [apiHost, setApiHost] = useState(TMDB_API_HOST_PRIMARY);
  const [apiHostBusy, setApiHostBusy] = useState(false);
  const [proxyMode, setProxyMode] = useState<ProxyMode>('system');
  const [proxyUrl, setProxyUrl] = useState('');
  const [proxyBusy, setProxyBusy] = useState(false);
  const [proxyTestBusy, setProxyTestBusy] = useState(false);
  const [proxyError, setProxyError] = useState<string | null>(null);
  const [proxyNotice, setProxyNotice] = useState<string | null>(null);
  const [reachBusy, setReachBusy] = useState(false);
  const [reachError, setReachError] = useState<string | null>(null);
  const [reachResults, setReachResults] = useState<ReachabilityResult[] | null>(null);

  const patchKey = (service: KeyService, patch: Partial<KeyState>) =>
    setKeys((all) => {
      const next = { ...all, [service]: { ...all[service], ...patch } };
      keysRef.current = next;
      return next;
    });
  const patchDefault = (kind: DefaultKind, patch: Partial<DefaultState>) =>
    setDefaults((all) => ({ ...all, [kind]: { ...all[kind], ...patch } }));

  const readSkipConfirm = () => client.getSkipApplyConfirm().then((v) => setSkipConfirm(v === true), () => setSkipConfirm(null));

  /** Everything read when the dialog opens; every read fails on its own. */
  const open = () => {
    client.listInstalledPlugins().then(setInstalledPlugins);
    void readSkipConfirm();
    setKeys({ tmdb: freshKey(), omdb: freshKey() });
    keysRef.current = { tmdb: freshKey(), omdb: freshKey() };
    setReachError(null);
    setReachResults(null);
    Promise.all([client.tmdbApiKeyStatus(), client.getTmdbApiBase(), client.omdbApiKeyStatus()]).then(
      ([tmdb, host, omdb]) => {
        setKeys((all) => ({ tmdb: { ...all.tmdb, source: tmdb }, omdb: { ...all.omdb, source: omdb } }));
        setApiHost(host);
      },
      () => setKeys((all) => ({ tmdb: { ...all.tmdb, source: 'disabled' }, omdb: { ...all.omdb, source: 'disabled' } })),
    );
    setDefaults({ movie: freshDefault(), tv_episode: freshDefault() });
    Promise.all([
      client.listProviders(),
      client.listMediaKinds(),
      client.getMediaKindDefaultProvider('movie'),
      client.getMediaKindDefaultProvider('tv_episode'),
    ]).then(
      ([list, kinds, movie, tv]) => {
        setProviders(Array.isArray(list) ? list : []);
        setMediaKinds(Array.isArray(kinds) ? kinds : []);
        setDefaults({ movie: { ...freshDefault(), value: movie ?? null }, tv_episode: { ...freshDefault(), value: tv ?? null } });
      },
      (e: unknown) => {
        const error = t().metadataProviders.defaultProviderLoadFailed(client.failureText(e));
        setProviders([]);
        setMediaKinds([]);
        setDefaults({ movie: { ...freshDefault(), error }, tv_episode: { ...freshDefault(), error } });
      },
    );
    setProxyError(null);
    setProxyNotice(null);
    client.getNetworkProxy().then(
      (info) => {
        setProxyMode(info.mode);
        setProxyUrl(info.url ?? '');
      },
      (e: unknown) => setProxyError(t().networkProxy.loadFailed(client.failureText(e))),
    );
  };

  const chooseLanguage = async (id: string) => {
    setLanguageBusy(true);
    setLanguageError(null);
    setLanguageSaved(false);
    try {
      page.setUiLanguage(await client.setUiLanguage(id === 'zh-Hans' || id === 'zh-Hant' ? id : 'en'));
      setLanguageSaved(true);
    } catch (e) {
      setLanguageError(`${t().language.errorPrefix}: ${client.failureText(e)}`);
    } finally {
      setLanguageBusy(false);
    }
  };

  const addFastUndo = async () => {
    setGeneralError(null);
    setFastUndoBusy('add');
    try {
      if (!(await client.confirmWarning(t().fastUndo.addConfirm))) return;
      const path = await client.pickFolder();
      if (!path) return;
      page.setFastUndoPaths(await client.addFastUndoPath(path));
    } catch (e) {
      setGeneralError(t().fastUndo.addFailed(client.failureText(e)));
    } finally {
      setFastUndoBusy(null);
    }
  };

  const removeFastUndo = async (path: string) => {
    setGeneralError(null);
    setFastUndoBusy(path);
    try {
      page.setFastUndoPaths(await client.removeFastUndoPath(path));
    } catch (e) {
      setGeneralError(t().fastUndo.removeFailed(client.failureText(e)));
    } finally {
      setFastUndoBusy(null);
    }
  };

  const toggleSkipConfirm = async (value: boolean) => {
    setSkipConfirmBusy(true);
    try {
      await client.setSkipApplyConfirm(value);
      setSkipConfirm(value);
    } catch (e) {
      await readSkipConfirm();
      setGeneralError(t().applyBehavior.saveFailed(client.failureText(e)));
    } finally {
      setSkipConfirmBusy(false);
    }
  };

  /** Reads the key source again; a failed read keeps the source shown. */
  const refreshSource = async (service: KeyService) => {
    const source = await KEY_COMMANDS[service].status().catch(() => keysRef.current[service].source);
    patchKey(service, { source });
  };

  const saveKey = async (service: KeyService) => {
    const texts = t().metadataProviders;
    patchKey(service, { busy: 'save', error: null, notice: null });
    try {
      const stored = await KEY_COMMANDS[service].set(keysRef.current[service].typed);
      if (stored) page.onKeySaved?.(service);
      await refreshSource(service);
      const notice =
        service === 'tmdb' ? (stored ? texts.saved : texts.cleared) : stored ? texts.omdbSaved : texts.omdbCleared;
      patchKey(service, { typed: '', notice });
    } catch (e) {
      patchKey(service, { error: texts.saveFailed(client.failureText(e)) });
    } finally {
      patchKey(service, { busy: null });
    }
  };

  const testKey = async (service: KeyService) => {
    const texts = t().metadataProviders;
    const { typed, source } = keysRef.current[service];
    patchKey(service, { error: null, notice: null });
    if (!typedKeyCounts(typed) && !keyConfigured(source)) {
      patchKey(service, { error: texts.enterKeyToTest });
      return;
    }
    patchKey(service, { busy: 'test' });
    try {
      if (typedKeyCounts(typed)) {
        await KEY_COMMANDS[service].test(typed);
        patchKey(service, { notice: service === 'tmdb' ? texts.typedKeyValid : texts.omdbTypedKeyValid });
      } else {
        await KEY_COMMANDS[service].testCurrent();
        patchKey(service, { notice: service === 'tmdb' ? texts.currentKeyValid : texts.omdbCurrentKeyValid });
      }
    } catch (e) {
      patchKey(service, { error: texts.testFailed(client.failureText(e)) });
    } finally {
      patchKey(service, { busy: null });
    }
  };

  const clearKey = async (service: KeyService) => {
    const texts = t().metadataProviders;
    patchKey(service, { busy: 'clear', error: null, notice: null });
    try {
      await KEY_COMMANDS[service].clear();
      await refreshSource(service);
      patchKey(service, { typed: '', notice: service === 'tmdb' ? texts.cleared : texts.omdbCleared });
    } catch (e) {
      patchKey(service, { error: texts.clearFailed(client.failureText(e)) });
    } finally {
      patchKey(service, { busy: null });
    }
  };

  const chooseApiHost = async (host: string) => {
    const texts = t().metadataProviders;
    setApiHostBusy(true);
    patchKey('tmdb', { error: null, notice: null });
    try {
      const stored = await client.setTmdbApiBase(host);
      setApiHost(stored);
      setReachResults(null);
      patchKey('tmdb', { notice: texts.apiBaseSaved(stored) });
    } catch (e) {
      patchKey('tmdb', { error: texts.apiBaseSaveFailed(client.failureText(e)) });
    } finally {
      setApiHostBusy(false);
    }
  };

  const chooseDefault = async (kind: DefaultKind, providerId: string) => {
    const texts = t().metadataProviders;
    patchDefault(kind, { busy: true, error: null, notice: null });
    try {
      const stored = await client.setMediaKindDefaultProvider(kind, providerId);
      setMediaKinds((list) => list.map((k) => (k.id === kind ? { ...k, default_provider_id: stored } : k)));
      const name = providers.find((p) => p.id === stored)?.display_name || stored;
      patchDefault(kind, { value: stored, notice: texts.defaultProviderSaved(name) });
    } catch (e) {
      patchDefault(kind, { error: texts.defaultProviderSaveFailed(client.failureText(e)) });
    } finally {
      patchDefault(kind, { busy: false });
    }
  };

  const proxyArgs = (): [ProxyMode, string | null] => [proxyMode, proxyMode === 'custom' ? proxyUrl : null];

  const saveProxy = async () => {
    const texts = t().networkProxy;
    setProxyBusy(true);
    setProxyError(null);
    setProxyNotice(null);
    try {
      const info = await client.setNetworkProxy(...proxyArgs());
      setProxyMode(info.mode);
      setProxyUrl(info.url ?? '');
      setReachResults(null);
      setProxyNotice(info.plugin_restart_error ? texts.savedWithRestartWarning(info.plugin_restart_error) : texts.saved);
    } catch (e) {
      setProxyError(texts.saveFailed(client.failureText(e)));
    } finally {
      setProxyBusy(false);
    }
  };

  const testProxy = async () => {
    const texts = t().networkProxy;
    setProxyError(null);
    setProxyNotice(null);
    if (!proxyTestPossible(keysRef.current.tmdb.source)) {
      setProxyError(texts.noProviderEndpoint);
      return;
    }
    setProxyTestBusy(true);
    try {
      const result = await client.testNetworkProxy(...proxyArgs());
      if (result.reachable) setProxyNotice(texts.testSucceeded(result.status));
      else setProxyError(texts.testUnreachable(result.error || 'unreachable'));
    } catch (e) {
      setProxyError(texts.testFailed(client.failureText(e)));
    } finally {
      setProxyTestBusy(false);
    }
  };

  /** Resolves true when the report came back. */
  const checkReachability = async (): Promise<boolean> => {
    setReachBusy(true);
    setReachError(null);
    try {
      setReachResults(await client.providerReachabilityReport());
      return true;
    } catch (e) {
      setReachError(t().metadataProviders.reachabilityFailed(client.failureText(e)));
      return false;
    } finally {
      setReachBusy(false);
    }
  };

  const checkUpdates = async () => {
    setUpdateChecking(true);
    try {
      setUpdateResult(await client.checkForUpdates());
    } catch (e) {
      setUpdateResult(failedUpdateResult(e));
    } finally {
      setUpdateChecking(false);
    }
  };

  /** Reads the installed plugins again; a failed read keeps the list shown. */
  const reloadInstalledPlugins = () => {
    void client.listInstalledPlugins().then((list) => {
      if (list) setInstalledPlugins(list);
    });
  };

  return {
    open,
    installedPlugins,
    reloadInstalledPlugins,
    general: {
      skipConfirm,
      skipConfirmBusy,
      toggleSkipConfirm,
      languageBusy,
      languageError,
      languageSaved,
      chooseLanguage,
      fastUndoBusy,
      generalError,
      addFastUndo,
      removeFastUndo,
    },
    providers: {
      providers,
      mediaKinds,
      defaults,
      chooseDefault,
      keys,
      setTyped: (service: KeyService, typed: string) => patchKey(service, { typed }),
      saveKey,
      testKey,
      clearKey,
      apiHost,
      apiHostBusy,
      chooseApiHost,
    },
    proxy: {
      mode: proxyMode,
      url: proxyUrl,
      setMode: setProxyMode,
      setUrl: setProxyUrl,
      busy: proxyBusy,
      testBusy: proxyTestBusy,
      error: proxyError,
      notice: proxyNotice,
      save: saveProxy,
      test: testProxy,
      testPossible: proxyTestPossible(keys.tmdb.source),
    },
    reachability: { busy: reachBusy, error: reachError, results: reachResults, check: checkReachability },
    updates: { checking: updateChecking, result: updateResult, check: checkUpdates },
    /** A typed, unsaved key (the dialog asks before closing). */
    hasTypedKey: () => typedKeyCounts(keysRef.current.tmdb.typed) || typedKeyCounts(keysRef.current.omdb.typed),
  };
}

export type SettingsState = ReturnType<typeof useSettingsState>;
