// Loads the setup page's script files (all but the boot file) the way the build joins them,
// into one fresh vm context, so node can call the page's own functions without a document.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const ROOT = path.resolve(__dirname, '..', '..');
const JS_DIR = path.join(ROOT, 'src/renderer/setup/js');

function loadSetupPage(extra = {}) {
  const files = fs
    .readdirSync(JS_DIR)
    .filter((f) => f.endsWith('.js') && !f.startsWith('90-'))
    .sort();
  const text = files.map((f) => fs.readFileSync(path.join(JS_DIR, f), 'utf8')).join('\n');
  const context = vm.createContext({
    console,
    URL,
    setTimeout: extra.setTimeout || setTimeout,
    clearTimeout: extra.clearTimeout || clearTimeout,
    ...extra,
  });
  vm.runInContext(text, context, { filename: 'setup.js' });
  return context;
}

// A shared page module as the page loads it (it attaches its object to the global).
function loadShared(name) {
  return require(path.join(ROOT, 'src/renderer/shared', name));
}

module.exports = { loadSetupPage, loadShared, ROOT };
