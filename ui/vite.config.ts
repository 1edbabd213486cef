/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { testTimeScale } from './src/testTimeScale';

// The built files are compiled into the application binary; the page is
// served from the app's own scheme, so every asset path is absolute.
export default defineConfig({
  base: '/',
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
    // Deadlines, not expected durations: generous for a loaded machine.
    testTimeout: 60_000 * testTimeScale(),
    hookTimeout: 60_000 * testTimeScale(),
  },
});
