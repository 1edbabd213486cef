// Builds the start-up benchmark's React floor (see main.jsx) with the page's
// own React and build tool: vite build --config bench/react-floor/vite.config.mjs
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export default {
  root: here,
  base: '/',
  logLevel: 'warn',
  esbuild: { jsx: 'automatic' },
  build: { outDir: process.env.REACT_FLOOR_OUT_DIR ?? resolve(here, 'dist'), emptyOutDir: true, target: 'es2022' },
};
