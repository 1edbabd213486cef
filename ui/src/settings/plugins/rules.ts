// The rules of the plugins tab, apart from any view: where an install source
// goes, which kind settings a plugin's schema really offers, which providers a
// plugin kind can choose from, the template pair shown for a kind and the
// notice after saving it, and the providers a reachability check covers.

import type { InstalledPluginInfo, PluginKindFilenameTemplateSettings } from '../../client';

// ---------------------------------------------------------------- install

export type InstallRoute =
  | { command: 'prepare_plugin_install_from_file'; filePath: string }
  | { command: 'prepare_plugin_install_from_latest_json'; latestJsonUrl: string }
  | { command: 'prepare_plugin_install_from_url'; url: string };

/**
 * Where the text of the install field goes, or null when it is blank. Text
 * that does not start with an http(s) scheme is a local file; an address
 * whose path ends with "/latest.json" (any case) is a plugin version file;
 * any other address, and text that does not parse as one, a package URL.
 * The core, not the page, insists on HTTPS.
 */
export function installRoute(text: string): InstallRoute | null {
  const source = text.trim();
  if (source === '') return null;
  if (!/^https?:\/\//i.test(source)) return { command: 'prepare_plugin_install_from_file', filePath: source };
  let path: string | null = null;
  try {
    path = new URL(source).pathname;
  } catch {
    path = null;
  }
  if (path !== null && path.toLowerCase().endsWith('/latest.json')) {
    return { command: 'prepare_plugin_install_from_latest_json', latestJsonUrl: source };
  }
  return { command: 'prepare_plugin_install_from_url', url: source };
}

// ---------------------------------------------------------------- kind settings

export interface KindSettingOption {
  value: string;
  label: string;
}

export interface KindSetting {
  kindId: string;
  id: string;
  label: string;
  description?: string;
  default: string;
  options: KindSettingOption[];
}

const trimmedText = (value: unknown): string => (typeof value === 'string' ? value.trim() : '');
const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** One declaration of a schema as the page keeps it, or null when it is not a usable enumerated setting. */
export function keptDeclaration(kindId: string, raw: unknown): KindSetting | null {
  if (!isObject(raw)) return null;
  const id = trimmedText(raw.id);
  if (id === '') return null;
  // A missing, blank or non-text type counts as "enum".
  const type = trimmedText(raw.type);
  if (type !== '' && type !== 'enum') return null;
  const options: KindSettingOption[] = [];
  for (const option of Array.isArray(raw.options) ? raw.options : []) {
    if (!isObject(option) || typeof option.value !== 'string' || option.value.trim() === '') continue;
    const label = typeof option.label === 'string' && option.label.trim() !== '' ? option.label : option.value;
    options.push({ value: option.value, label });
  }
  const def = trimmedText(raw.default);
  if (!options.some((o) => o.value === def)) return null;
  const setting: KindSetting = { kindId, id, label: trimmedText(raw.label) || id, default: def, options };
  const description = trimmedText(raw.description);
  if (description !== '') setting.description = description;
  return setting;
}

/** The kept declarations of a plugin: its media kinds in order, each kind's declarations in schema order. */
export function kindSettings(plugin: InstalledPluginInfo): KindSetting[] {
  const schema = plugin.settings_schema;
  const byKind = isObject(schema) && isObject(schema.kind_settings) ? schema.kind_settings : {};
  const kept: KindSetting[] = [];
  for (const kind of plugin.media_kinds ?? []) {
    const declarations = Object.prototype.hasOwnProperty.call(byKind, kind.id) ? byKind[kind.id] : null;
    if (!Array.isArray(declarations)) continue;
    for (const raw of declarations) {
      const setting = keptDeclaration(kind.id, raw);
      if (setting) kept.push(setting);
    }
  }
  return kept;
}

// ---------------------------------------------------------------- providers

export type PluginProvider = InstalledPluginInfo['providers'][number];

/** The providers of the plugin that support the kind, in the plugin's order. */
export const kindProviders = (plugin: InstalledPluginInfo, kindId: string): PluginProvider[] =>
  (plugin.providers ?? []).filter((p) => (p.supported_kinds ?? []).includes(kindId));

/** How the default provider of a plugin kind is offered: nothing, one fixed provider, or a choice. */
export type ProviderChoice =
  | { kind: 'none' }
  | { kind: 'single'; provider: PluginProvider }
  | { kind: 'select'; providers: PluginProvider[] };

export function providerChoice(plugin: InstalledPluginInfo, kindId: string): ProviderChoice {
  const providers = kindProviders(plugin, kindId);
  if (providers.length === 0) return { kind: 'none' };
  if (providers.length === 1) return { kind: 'single', provider: providers[0] };
  return { kind: 'select', providers };
}

export const providerKey = (pluginId: string, kindId: string) => `${pluginId}:${kindId}`;
export const settingKey = (pluginId: string, kindId: string, settingId: string) => `${pluginId}:${kindId}:${settingId}`;
export const reachabilityKey = (pluginId: string, providerId: string) => `${pluginId}:${providerId}`;

export interface ReachabilityTarget {
  pluginId: string;
  providerId: string;
  key: string;
}

/** Every (plugin, provider) pair whose provider names a reachability host, in plugin then provider order. */
export function reachabilityTargets(plugins: readonly InstalledPluginInfo[]): ReachabilityTarget[] {
  const targets: ReachabilityTarget[] = [];
  for (const plugin of plugins) {
    for (const provider of plugin.providers ?? []) {
      if ((provider.reachability_hosts ?? []).length === 0) continue;
      targets.push({ pluginId: plugin.plugin_id, providerId: provider.id, key: reachabilityKey(plugin.plugin_id, provider.id) });
    }
  }
  return targets;
}

// ---------------------------------------------------------------- templates

export type TemplatePair = PluginKindFilenameTemplateSettings;

export const BLANK_PAIR: TemplatePair = { folder_template: '', basename_template: '' };

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** A pair from whatever the core sent (missing members read as empty). */
export const asPair = (value: unknown): TemplatePair =>
  isObject(value) ? { folder_template: text(value.folder_template), basename_template: text(value.basename_template) } : BLANK_PAIR;

export const isBlankPair = (pair: TemplatePair) => pair.folder_template.trim() === '' && pair.basename_template.trim() === '';

/** Every media kind id of the installed plugins, each once, in list order. */
export function pluginKindIds(plugins: readonly InstalledPluginInfo[]): string[] {
  const ids: string[] = [];
  for (const plugin of plugins) for (const kind of plugin.media_kinds ?? []) if (!ids.includes(kind.id)) ids.push(kind.id);
  return ids;
}

/** The kind's own template pair in the installed list, else the blank pair. */
export function defaultPair(plugins: readonly InstalledPluginInfo[], kindId: string): TemplatePair {
  for (const plugin of plugins) {
    const kind = (plugin.media_kinds ?? []).find((k) => k.id === kindId && k.filename_template);
    if (kind?.filename_template) return asPair(kind.filename_template);
  }
  return BLANK_PAIR;
}

export interface ResolvedPair {
  settings: TemplatePair;
  usingDefault: boolean;
}

/** A stored pair that is not blank is shown as it is; else the default, flagged when it is not blank itself. */
export function resolvePair(stored: TemplatePair, def: TemplatePair): ResolvedPair {
  if (!isBlankPair(stored)) return { settings: stored, usingDefault: false };
  return { settings: def, usingDefault: !isBlankPair(def) };
}

export type TemplateField = 'folder_template' | 'basename_template';

/** One field typed: a blank pair takes the default as its base so the other field keeps the default's value. */
export function editPair(shown: TemplatePair, def: TemplatePair, field: TemplateField, value: string): TemplatePair {
  const base = isBlankPair(shown) ? def : shown;
  return { ...base, [field]: value };
}

/** The pair a save sends: the blank pair while the default is shown. */
export const pairToSave = (shown: TemplatePair, usingDefault: boolean): TemplatePair => (usingDefault ? BLANK_PAIR : shown);

export type SaveNotice = 'usingDefault' | 'saved' | 'cleared';

/** Which notice follows a save, from the stored pair the core sent back. */
export function saveNotice(stored: TemplatePair, def: TemplatePair): SaveNotice {
  if (resolvePair(stored, def).usingDefault) return 'usingDefault';
  return stored.basename_template.trim() !== '' ? 'saved' : 'cleared';
}

/** The fields of the plugin template palette and the keys of their labels. */
export const PLUGIN_TEMPLATE_FIELDS = [
  ['{id}', 'id'],
  ['{title}', 'title'],
  ['{studio}', 'studio'],
  ['{maker}', 'maker'],
  ['{label}', 'label'],
  ['{director}', 'director'],
  ['{actor}', 'actor'],
  ['{actors}', 'actors'],
  ['{date}', 'date'],
  ['{year}', 'year'],
] as const;
