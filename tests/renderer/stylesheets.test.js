'use strict';
// The stylesheets of the pages against the theme's tokens: everything they read is defined in
// the dark base (the light palette only replaces), colours with an alpha go through their
// -rgb companions, and each companion holds the channels of its colour in both palettes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const RENDERER = path.resolve(__dirname, '../../src/renderer');

function stylesheets(dir = RENDERER) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory() && e.name !== 'vendor') out.push(...stylesheets(p));
    else if (e.isFile() && e.name.endsWith('.css')) out.push(p);
  }
  return out.sort();
}

// Innermost blocks: {selector, decls: [[name, value]]}. At-rule headers stay in the selector.
function blocks(css) {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const out = [];
  for (const m of text.matchAll(/([^{}]*)\{([^{}]*)\}/g)) {
    const decls = m[2]
      .split(';')
      .map((d) => d.trim())
      .filter((d) => d.includes(':'))
      .map((d) => [d.slice(0, d.indexOf(':')).trim(), d.slice(d.indexOf(':') + 1).trim()]);
    out.push({ selector: m[1].trim().replace(/\s+/g, ' '), decls });
  }
  return out;
}

const LIGHT = /^:root\[data-theme=(['"])light\1\]$/;

function collect() {
  const base = new Map();
  const light = new Map();
  const local = new Map(); // custom properties set by other rules (component tokens)
  const uses = []; // [file, name, hasFallback]
  const alphas = []; // [file, name] of rgb()/rgba() over a token
  for (const file of stylesheets()) {
    const rel = path.relative(RENDERER, file);
    for (const b of blocks(fs.readFileSync(file, 'utf8'))) {
      for (const [name, value] of b.decls) {
        if (name.startsWith('--')) {
          const into = b.selector === ':root' ? base : LIGHT.test(b.selector) ? light : local;
          into.set(name, value);
        }
        for (const u of value.matchAll(/var\(\s*(--[\w-]+)\s*(,)?/g)) uses.push([rel, u[1], !!u[2]]);
        for (const a of value.matchAll(/rgba?\(\s*var\(\s*(--[\w-]+)\s*\)/g)) alphas.push([rel, a[1]]);
      }
    }
  }
  return { base, light, local, uses, alphas };
}

test('the theme stylesheet is among the pages\' stylesheets', () => {
  assert.ok(stylesheets().some((f) => f.endsWith(path.join('shared', 'theme.css'))));
});

test('every token a stylesheet reads is defined in the dark base; light only replaces', () => {
  const { base, light, local, uses } = collect();
  const missing = uses
    .filter(([, name, fallback]) => !fallback && !base.has(name) && !local.has(name))
    .map(([file, name]) => `${file}: ${name}`);
  assert.deepEqual([...new Set(missing)], []);
  assert.deepEqual([...light.keys()].filter((name) => !base.has(name)), []);
});

test('colours with an alpha go through -rgb companions that match their colours', () => {
  const { base, light, alphas } = collect();
  assert.deepEqual(
    alphas.filter(([, name]) => !name.endsWith('-rgb') || !base.has(name)).map((a) => a.join(': ')),
    []
  );
  const channels = (hex) => {
    const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
    return m ? m.slice(1).map((h) => parseInt(h, 16)).join(', ') : null;
  };
  let compared = 0;
  for (const [palette, get] of [
    ['dark', (n) => base.get(n)],
    ['light', (n) => (light.has(n) ? light.get(n) : base.get(n))],
  ]) {
    for (const name of base.keys()) {
      if (!name.endsWith('-rgb')) continue;
      const colour = name.slice(0, -4);
      if (!base.has(colour)) continue; // an ink of its own (--line-rgb, --well-rgb)
      assert.equal(get(name).replace(/\s+/g, ' '), channels(get(colour)), `${palette}: ${name}`);
      compared++;
    }
  }
  assert.ok(compared >= 12, 'accent, them, me, ok, warn and danger in both palettes');
});
