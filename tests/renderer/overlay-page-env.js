// The overlay's scripts in one scope with a stand-in page API that records every call, the
// page's status elements as plain objects, and timers that node's mock timers can drive.
'use strict';
const { loadOverlayPage } = require('./overlay-scripts');

// Calls are recorded as [method, ...args]; `replies[method]` (a value or a function of the
// arguments) is what a call returns.
function recordingApi(replies = {}) {
  const calls = [];
  const api = new Proxy(
    {},
    {
      get: (_, name) =>
        (...args) => {
          calls.push([name, ...args]);
          const reply = replies[name];
          return typeof reply === 'function' ? reply(...args) : reply;
        },
    }
  );
  return { api, calls };
}

// A promise with its settling functions, for replies the test hands over when it chooses.
function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Stand-ins for the engine's media objects: streams whose tracks count their stops, and audio
// contexts whose nodes only connect (no worklet, so taps use the script processor).
class FakeTrack {
  constructor(kind) {
    this.kind = kind;
    this.stopped = 0;
  }
  stop() {
    this.stopped++;
  }
}

class FakeStream {
  constructor(tracks = [new FakeTrack('audio')]) {
    this.tracks = tracks;
  }
  get active() {
    return this.tracks.some((t) => t.stopped === 0);
  }
  getTracks() {
    return this.tracks;
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === 'audio');
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === 'video');
  }
}

function fakeNode(extra = {}) {
  return { connect() {}, disconnect() {}, ...extra };
}

class FakeAudioContext {
  constructor() {
    this.sampleRate = 48000;
    this.closed = false;
    this.destination = fakeNode();
    FakeAudioContext.made.push(this);
  }
  createAnalyser() {
    return fakeNode({ fftSize: 2048, frequencyBinCount: 256, getByteFrequencyData() {} });
  }
  createMediaStreamSource() {
    return fakeNode();
  }
  createScriptProcessor() {
    return fakeNode({ onaudioprocess: null });
  }
  createGain() {
    return fakeNode({ gain: { value: 1 } });
  }
  close() {
    this.closed = true;
    return Promise.resolve();
  }
}
FakeAudioContext.made = [];

// The page's Date, telling the time `now()` gives (Date.now and new Date()).
function pageDate(now) {
  return class extends Date {
    constructor(...args) {
      if (args.length > 0) super(...args);
      else super(now());
    }
    static now() {
      return now();
    }
  };
}

// `media(constraints)` answers each capture request (a promise of a stream); `now()` is the
// page's clock, the real one unless the test keeps its own.
function overlayPage(replies, media = () => Promise.resolve(new FakeStream()), now = () => Date.now()) {
  const { api, calls } = recordingApi(replies);
  // The page's warnings are kept for the test to read.
  const warnings = [];
  const pageConsole = { ...console, warn: (...args) => warnings.push(args) };
  const page = loadOverlayPage({
    console: pageConsole,
    window: { Vantrelo: api, AudioContext: FakeAudioContext },
    navigator: {
      mediaDevices: {
        getUserMedia: (constraints) => {
          calls.push(['getUserMedia', constraints]);
          return media(constraints);
        },
      },
    },
    MediaStream: FakeStream,
    Event: class {
      constructor(type) {
        this.type = type;
      }
    },
    document: { getElementById: () => null },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h),
    // The session timer's interval must not keep the test process alive.
    setInterval: (fn, ms) => {
      const handle = setInterval(fn, ms);
      if (handle && typeof handle.unref === 'function') handle.unref();
      return handle;
    },
    clearInterval: (h) => clearInterval(h),
    Date: pageDate(now),
  });
  page.run(`
    dom.statusText = { textContent: '' };
    dom.statusPill = { className: '', setAttribute() {} };
  `);
  return {
    ...page,
    calls,
    warnings,
    // Plain copies of page values, comparable with the test's own objects.
    get: (expr) => JSON.parse(JSON.stringify(page.run(expr) ?? null)),
    status: () => page.run('dom.statusText.textContent'),
    callsTo: (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1)),
  };
}

module.exports = { overlayPage, deferred, FakeStream, FakeTrack, FakeAudioContext };
