#!/usr/bin/env node
// Fails when the page's modules import one another in a circle. Reads every
// .ts/.tsx file under ui/src (tests left out), follows its relative imports
// and exports (type-only ones too: a circle of types is still a circle of
// modules) and prints each circle found.
//
//   node scripts/check-page-imports.mjs [ui/src folder]
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const src = resolve(process.argv[2] ?? join(here, '..', 'ui', 'src'));

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sources(path));
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.(ts|tsx)$/.test(name) && !name.endsWith('.d.ts'))
      out.push(path);
  }
  return out;
}

function target(from, spec) {
  const base = resolve(dirname(from), spec);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts'), join(base, 'index.tsx')]) {
    if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
}

const files = sources(src);
const edges = new Map();
const specifier = /(?:^|\n)\s*(?:import|export)\b[^'"]*?\bfrom\s*['"](\.[^'"]+)['"]|(?:^|\n)\s*import\s*['"](\.[^'"]+)['"]|\bimport\(\s*['"](\.[^'"]+)['"]\s*\)/g;
for (const file of files) {
  const text = readFileSync(file, 'utf8');
  const to = new Set();
  for (const m of text.matchAll(specifier)) {
    const resolved = target(file, m[1] ?? m[2] ?? m[3]);
    if (resolved) to.add(resolved);
  }
  edges.set(file, [...to]);
}

// Tarjan's strongly connected components: every component of more than one
// module (or a module importing itself) is a circle.
let index = 0;
const state = new Map();
const stack = [];
const circles = [];
function visit(v) {
  state.set(v, { index, low: index, onStack: true });
  index += 1;
  stack.push(v);
  for (const w of edges.get(v) ?? []) {
    if (!state.has(w)) {
      visit(w);
      state.get(v).low = Math.min(state.get(v).low, state.get(w).low);
    } else if (state.get(w).onStack) {
      state.get(v).low = Math.min(state.get(v).low, state.get(w).index);
    }
  }
  if (state.get(v).low === state.get(v).index) {
    const component = [];
    let w;
    do {
      w = stack.pop();
      state.get(w).onStack = false;
      component.push(w);
    } while (w !== v);
    if (component.length > 1 || (edges.get(v) ?? []).includes(v)) circles.push(component);
  }
}
for (const file of files) if (!state.has(file)) visit(file);

for (const circle of circles) {
  console.error(`import circle: ${circle.map((f) => relative(src, f)).sort().join(', ')}`);
}
console.log(`${files.length} modules, ${[...edges.values()].reduce((n, e) => n + e.length, 0)} imports, ${circles.length} circles`);
process.exit(circles.length === 0 ? 0 : 1);
