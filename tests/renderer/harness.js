// Runs the bridge script in a fresh vm context with a scriptable stand-in for the shell's page
// API and the few browser objects the bridge touches.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const ROOT = path.resolve(__dirname, '..', '..');
const BRIDGE = fs.readFileSync(path.join(ROOT, 'src/bridge/bridge.js'), 'utf8');
const SHELL_API = fs.readFileSync(path.join(ROOT, 'src/bridge/shell-api.js'), 'utf8');

// WebKit and Node 19+ have CustomEvent; Node 18 (Debian 12's) has only Event.
const CustomEvent =
  globalThis.CustomEvent ??
  class CustomEvent extends Event {
    #detail;
    constructor(type, init = {}) {
      super(type, init);
      this.#detail = init.detail ?? null;
    }
    get detail() {
      return this.#detail;
    }
  };

// Mocks setTimeout and clearTimeout alone for test `t`. Node 20 takes `{ apis }` (and mocks
// every timer and Date when given a list); Node 18 takes only the list.
function mockTimeouts(t) {
  try {
    t.mock.timers.enable({ apis: ['setTimeout'] });
  } catch (e) {
    if (e.code !== 'ERR_INVALID_ARG_TYPE') throw e;
    t.mock.timers.enable(['setTimeout']);
  }
}

// A minimal element tree: enough for closest/matches/parentElement and computed styles.
class FakeElement {
  constructor(tag, attrs = {}, style = {}) {
    this.nodeType = 1;
    this.tagName = tag.toUpperCase();
    this.attrs = attrs;
    this.style = style;
    this.parentElement = null;
    this.focused = 0;
  }
  append(child) {
    child.parentElement = this;
    return child;
  }
  matches(selector) {
    return selector.split(',').some((s) => matchesOne(this, s.trim()));
  }
  closest(selector) {
    for (let el = this; el; el = el.parentElement) if (el.matches(selector)) return el;
    return null;
  }
  focus() {
    this.focused++;
  }
}

// Supports the selector forms the bridge uses: tag, tag:not([a]), tag[a="v"], [a="v"].
function matchesOne(el, sel) {
  const m = /^([a-z]*)(:not\(\[([a-z]+)\]\))?(\[([a-z]+)="([^"]*)"\])?$/.exec(sel);
  if (!m) throw new Error('selector not supported by the fake: ' + sel);
  const [, tag, , notAttr, , attr, value] = m;
  if (tag && el.tagName !== tag.toUpperCase()) return false;
  if (notAttr && notAttr in el.attrs) return false;
  if (attr && el.attrs[attr] !== value) return false;
  return true;
}

class FakeAudioContext {
  constructor(env) {
    this.env = env;
    this.currentTime = env.clock;
    this.closed = false;
    this.started = [];
    env.contexts.push(this);
  }
  resume() {
    return Promise.reject(new Error('autoplay refused'));
  }
  close() {
    this.closed = true;
    return Promise.resolve();
  }
  createMediaStreamDestination() {
    const track = { kind: 'audio', stopped: 0, stop() { this.stopped++; } };
    return { stream: { getAudioTracks: () => [track], getVideoTracks: () => [], track } };
  }
  createBuffer(channels, frames, rate) {
    const data = new Float32Array(frames);
    return { numberOfChannels: channels, length: frames, sampleRate: rate, duration: frames / rate,
             getChannelData: () => data };
  }
  createBufferSource() {
    const ctx = this;
    return {
      buffer: null,
      connect(dest) { this.dest = dest; },
      start(at) { ctx.started.push({ at, frames: this.buffer.length, data: this.buffer.getChannelData(0) }); },
    };
  }
}

// env.replies: channel -> value | function(args) returning a value or a Promise.
function makeEnv(opts = {}) {
  const env = {
    calls: [], // {cmd, channel, args}
    drags: 0,
    warnings: [],
    listeners: new Map(), // event -> Set(handler)
    unlistens: 0,
    docListeners: [],
    contexts: [],
    clock: 0,
    replies: Object.assign({}, opts.replies || {}),
  };
  const shell = {
    invoke(cmd, a) {
      env.calls.push({ cmd, channel: a.channel, args: JSON.parse(JSON.stringify(a.args)) });
      const r = env.replies[a.channel];
      const v = typeof r === 'function' ? r(a.args) : r === undefined ? null : r;
      return v instanceof Promise ? v : Promise.resolve(v);
    },
    listen(event, handler) {
      if (!env.listeners.has(event)) env.listeners.set(event, new Set());
      env.listeners.get(event).add(handler);
      return Promise.resolve(() => {
        env.unlistens++;
        env.listeners.get(event).delete(handler);
      });
    },
    startDragging() {
      env.drags++;
      return Promise.resolve();
    },
  };
  const realGUM = opts.realGetUserMedia;
  const mediaDevices = opts.noMediaDevices
    ? undefined
    : realGUM
    ? { getUserMedia: realGUM }
    : {};
  const sandbox = {
    console: {
      warn: (...a) => env.warnings.push(a.map(String).join(' ')),
      error: () => {},
      log: () => {},
    },
    navigator: { userAgent: opts.userAgent || 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', mediaDevices },
    document: {
      activeElement: null,
      addEventListener: (type, fn, capture) => env.docListeners.push({ type, fn, capture }),
    },
    getComputedStyle: (el) => ({
      getPropertyValue: (name) => (name === '-webkit-app-region' ? el.style.webkitAppRegionProp || '' : name === '--app-region' ? el.style.custom || '' : ''),
      webkitAppRegion: el.style.webkitAppRegion,
      appRegion: el.style.appRegion,
    }),
    btoa,
    atob,
  };
  sandbox.window = sandbox;
  sandbox.AudioContext = function (options) {
    if (opts.refusedRate && options && options.sampleRate === opts.refusedRate) {
      throw new Error('NotSupportedError');
    }
    const ctx = new FakeAudioContext(env);
    ctx.options = options;
    return ctx;
  };
  if (!opts.noShell) sandbox.__vantreloShell = shell;
  vm.createContext(sandbox);
  if (opts.nativeBase64) {
    // The engine's base64 of typed arrays (node has none): the bridge's other road.
    sandbox.__b64 = { from: (t) => Buffer.from(t, 'base64'), to: (u) => Buffer.from(u).toString('base64') };
    vm.runInContext(
      `Uint8Array.fromBase64 = function (text) {
         if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) throw new SyntaxError('not base64');
         const b = __b64.from(text); const out = new Uint8Array(b.length); out.set(b); return out;
       };
       Uint8Array.prototype.toBase64 = function () { return __b64.to(this); };`,
      sandbox
    );
  }
  env.sandbox = sandbox;
  env.run = (code = BRIDGE) => vm.runInContext(code, sandbox);
  env.api = () => sandbox.Vantrelo;
  env.push = (event, payload) => {
    for (const h of Array.from(env.listeners.get(event) || [])) h({ event, payload });
  };
  env.press = (target, init = {}) => {
    const ev = { target, button: 0, detail: 1, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, ...init };
    for (const l of env.docListeners) if (l.type === 'mousedown') l.fn(ev);
    return ev;
  };
  return env;
}

const settle = () => new Promise((r) => setImmediate(r));

module.exports = { makeEnv, settle, FakeElement, CustomEvent, mockTimeouts, BRIDGE, SHELL_API, ROOT };
