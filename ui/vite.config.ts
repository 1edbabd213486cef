/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import type { Plugin } from 'vite';
import { testTimeScale } from './src/testTimeScale';

// The page's first script imports the rest of the page (src/page.tsx) at
// once; named in the document, that chunk is fetched while the document and
// the first script are still being read instead of after the first script
// has run.
function preloadPage(): Plugin {
  return {
    name: 'quillery-preload-page',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, { bundle }) {
        const page = Object.values(bundle ?? {}).find(
          (file) => file.type === 'chunk' && file.moduleIds.some((id) => id.endsWith('/src/page.tsx')),
        );
        if (!page) throw new Error('the build holds no chunk of src/page.tsx');
        return [{ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${page.fileName}` }, injectTo: 'head' }];
      },
    },
  };
}

// The built files are compiled into the application binary; the page is
// served from the app's own scheme, so every asset path is absolute.
export default defineConfig({
  base: '/',
  plugins: [preloadPage()],
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: 'es2022',
  },
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/testSetup.ts'],
    // The page stylesheet is read by the tests that check its focus rules.
    css: { include: [/styles\/global\.css/] },
    // Deadlines, not expected durations: generous for a loaded machine.
    testTimeout: 60_000 * testTimeScale(),
    hookTimeout: 60_000 * testTimeScale(),
  },
});
