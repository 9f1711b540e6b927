// The overlay's markdown worker under node: the script the build serves (its parts joined in
// the build's order) run in a worker thread, with importScripts reading the vendored files.
// The page scripts get it through a Worker of the browser's shape. The page side can hold the
// worker's replies back and let them through later, to make the races of a page that moves on
// while the worker reads.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { Worker: ThreadWorker } = require('node:worker_threads');
const { ROOT } = require('./harness');

// As src/context/CMakeLists.txt joins them.
const PARTS = [
  'src/renderer/overlay/js/44-markdown-rules.js',
  'src/renderer/overlay/js/46-markdown-reader.js',
  'src/renderer/overlay/worker/markdown-worker.js',
];
// Served paths the worker imports, relative to the overlay page's folder.
const SERVED = { '../vendor/marked.min.js': path.join(ROOT, 'node_modules/marked/marked.min.js') };

const BOOT = `
'use strict';
const { parentPort, workerData } = require('node:worker_threads');
const fs = require('node:fs');
const vm = require('node:vm');
// An eval worker has CommonJS's names as globals: the scripts would export to them.
delete globalThis.module;
delete globalThis.exports;
delete globalThis.require;
globalThis.self = globalThis;
globalThis.onmessage = null;
globalThis.postMessage = (m) => parentPort.postMessage(m);
globalThis.importScripts = (...urls) => {
  for (const url of urls) {
    const file = workerData.served[url];
    if (!file) throw new Error('importScripts: no such script: ' + url);
    vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: url });
  }
};
parentPort.on('message', (data) => {
  // The test's way to make the worker's thread die as a fault in it would.
  if (data === 'crash') throw new Error('the worker crashed');
  if (globalThis.onmessage) globalThis.onmessage({ data });
});
vm.runInThisContext(workerData.source, { filename: 'markdown-worker.js' });
`;

function workerSource() {
  return PARTS.map((p) => {
    const body = fs.readFileSync(path.join(ROOT, p), 'utf8');
    return body.endsWith('\n') ? body : body + '\n';
  }).join('');
}

// Every worker made, so a test can end them all.
const started = new Set();

class MarkdownWorker {
  constructor(url) {
    if (url !== 'markdown-worker.js') throw new Error('no such worker script: ' + url);
    this.onmessage = null;
    this.onerror = null;
    this.held = null; // replies kept back while holding
    this.asked = 0; // reads posted
    this.answered = 0; // replies come back
    this.thread = new ThreadWorker(BOOT, { eval: true, workerData: { source: workerSource(), served: SERVED } });
    this.thread.on('message', (data) => {
      this.answered++;
      if (this.held) this.held.push(data);
      else this.deliver(data);
    });
    this.thread.on('error', (err) => {
      if (this.onerror) this.onerror({ message: String(err && err.message), preventDefault() {} });
    });
    started.add(this);
    MarkdownWorker.last = this;
  }

  deliver(data) {
    if (this.onmessage) this.onmessage({ data });
  }

  postMessage(m) {
    if (!m.drop) this.asked++;
    this.thread.postMessage(m);
  }

  terminate() {
    started.delete(this);
    return this.thread.terminate();
  }

  // Kills the worker's thread with an uncaught error, as a fault in its script would.
  crash() {
    this.thread.postMessage('crash');
  }

  hold() {
    this.held = [];
  }

  // Lets the replies held back through, in order.
  letGo() {
    const held = this.held || [];
    this.held = null;
    for (const data of held) this.deliver(data);
  }

  // Resolves once every read posted has its reply back (held or delivered).
  async replied() {
    for (let i = 0; this.answered < this.asked; i++) {
      if (i > 30000) throw new Error('the worker did not reply');
      await new Promise((r) => setTimeout(r, 1));
    }
  }

  static endAll() {
    return Promise.all([...started].map((w) => w.terminate()));
  }
}

module.exports = { MarkdownWorker };
