// The sample plugin (a program built beside the fake services) installed by
// hand into a data folder, as the app finds plugins at start-up.
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

export const SAMPLE_PLUGIN =
  process.env.QUILLERY_SAMPLE_PLUGIN ||
  join(dirname(dirname(process.env.QUILLERY_FAKE_SERVICES || '')), 'sample_plugin', 'sample_plugin');

// Installs the sample plugin in `dataDir`/plugins/`folder` with the manifest
// "sample" whose one provider "sample_p" serves the one media kind `kind`
// ({id, display_name}); `manifest` adds or replaces manifest keys. Returns
// the plugin's folder.
export function installSample(dataDir, { folder = 'sample', kind, manifest = {} }) {
  const dir = join(dataDir, 'plugins', folder);
  mkdirSync(dir, { recursive: true });
  copyFileSync(SAMPLE_PLUGIN, join(dir, 'run'));
  chmodSync(join(dir, 'run'), 0o755);
  const full = {
    schema_version: 1,
    id: 'sample',
    version: '1.0.0',
    display_name: 'Sample',
    binary: 'run',
    media_kinds: [{ ...kind, default_provider_id: 'sample_p' }],
    providers: [{ id: 'sample_p', display_name: 'Sample provider', supported_kinds: [kind.id] }],
    ...manifest,
  };
  writeFileSync(join(dir, 'manifest.json'), JSON.stringify(full, null, 2));
  return dir;
}

// The host capabilities that let the plugin fetch from the loopback server on
// `port` (a plain-http host must also be listed on its own).
export const loopbackFetch = (port) => ({
  http_fetch: { allowed_hosts: [`localhost:${port}`, 'localhost'] },
  allow_http_hosts: ['localhost'],
});
