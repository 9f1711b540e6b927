// Loads the overlay page's script files (all but the boot) into one vm scope, as the build
// joins them, with the shared page modules they read as globals.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { ROOT } = require('./harness');

const SCRIPT_DIR = path.join(ROOT, 'src/renderer/overlay/js');
const SHARED_DIR = path.join(ROOT, 'src/renderer/shared');
const SHARED = { ChatModes: 'chatModes.js', Conversation: 'conversation.js', HistoryStrip: 'historyStrip.js' };

// `globals` become globals of the page scope (a stand-in `window`, timers); `run` evaluates
// code in that scope, where the scripts' top-level state lives.
function loadOverlayPage(globals = {}) {
  const files = fs
    .readdirSync(SCRIPT_DIR)
    .filter((f) => f.endsWith('.js') && !f.startsWith('95-'))
    .sort();
  const source = files.map((f) => fs.readFileSync(path.join(SCRIPT_DIR, f), 'utf8')).join('\n');
  const exported = {};
  const sandbox = {
    console,
    ...globals,
    // Each file hands its pure functions to module.exports; collect them all.
    module: {
      get exports() {
        return exported;
      },
      set exports(v) {
        Object.assign(exported, v);
      },
    },
  };
  for (const [name, file] of Object.entries(SHARED)) {
    const p = path.join(SHARED_DIR, file);
    if (fs.existsSync(p)) sandbox[name] = require(p);
  }
  vm.createContext(sandbox);
  vm.runInContext(source, sandbox, { filename: 'overlay.js' });
  return { exports: exported, run: (code) => vm.runInContext(code, sandbox) };
}

function loadOverlayScripts() {
  return loadOverlayPage().exports;
}

module.exports = { loadOverlayScripts, loadOverlayPage };
