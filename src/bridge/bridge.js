// The pages' one road to the native side: window.Vantrelo. Injected into both windows before
// any page script runs; the pages' content security policy does not apply to it.
(function () {
  'use strict';
  if (window.Vantrelo) return;

  const BASE64_STEP = 0x8000;
  const DEFAULT_SAMPLE_RATE = 16000;
  const PLAYBACK_LEAD = 0.06;
  const DRIFT_LIMIT = 0.5;
  const TEXT_FIELD =
    'textarea, input:not([type]), input[type="text"], input[type="search"], input[type="url"], ' +
    'input[type="email"], input[type="password"], [contenteditable=""], [contenteditable="true"]';
  const INTERACTIVE =
    'button, input, select, textarea, a, label, [contenteditable=""], [contenteditable="true"]';

  // The shell's page API is looked up at each use: it may be replaced between loads.
  function shell() {
    const s = window.__vantreloShell;
    if (!s) throw 'The native shell is not available';
    return s;
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(channel, ...args) {
    const list = args.map((a) => (a === undefined ? null : a));
    try {
      return shell().invoke('ipc', { channel: channel, args: list });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
  }

  function send(channel, ...args) {
    invoke(channel, ...args).catch((e) => console.warn(`[bridge] ${channel}:`, e));
  }

  function listen(event, handler) {
    try {
      return Promise.resolve(shell().listen(event, handler));
    } catch (e) {
      return Promise.reject(errorText(e));
    }
  }

  const listeners = new Map();

  function on(channel, fn) {
    const handle = listen(channel, (ev) => fn(ev ? ev.payload : undefined));
    handle.catch(() => {});
    if (!listeners.has(channel)) listeners.set(channel, []);
    listeners.get(channel).push(handle);
  }

  function off(channel) {
    const handles = listeners.get(channel);
    if (!handles) return;
    listeners.delete(channel);
    for (const h of handles) {
      h.then((unlisten) => unlisten()).catch(() => {});
    }
  }

  function bytesOf(data) {
    if (ArrayBuffer.isView(data)) {
      // A view covers only its own window of the buffer, whatever its element size.
      return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    }
    return new Uint8Array(data === null ? undefined : data);
  }

  // The engine's own base64 where it has it: one native pass instead of a string built byte by
  // byte (an audio block every 60 ms per source goes each way).
  const nativeBase64 =
    typeof Uint8Array.fromBase64 === 'function' && typeof Uint8Array.prototype.toBase64 === 'function';

  function toBase64(data) {
    const bytes = bytesOf(data);
    if (nativeBase64) return bytes.toBase64();
    let binary = '';
    for (let i = 0; i < bytes.length; i += BASE64_STEP) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_STEP));
    }
    return btoa(binary);
  }

  function upload(u) {
    if (!u) return { name: undefined, dataBase64: '' };
    return { name: u.name, dataBase64: toBase64(u.data) };
  }

  const ua = (navigator && navigator.userAgent) || '';
  const platform = ua.includes('Windows') ? 'win32' : ua.includes('Mac OS X') ? 'darwin' : 'linux';

  // --- audio: the native capture stands in for the web view's own ---

  // Throws on text that is not base64, as atob does.
  function bytesFromBase64(b64) {
    if (nativeBase64) return Uint8Array.fromBase64(b64);
    const binary = atob(b64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < bytes.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

  function decodeSamples(b64) {
    let bytes;
    try {
      bytes = bytesFromBase64(b64);
    } catch (e) {
      return null;
    }
    const count = Math.floor(bytes.length / 4);
    if (count === 0) return null;
    // The samples are little-endian: on such a machine the bytes are read in place.
    if (littleEndian) return new Float32Array(bytes.buffer, bytes.byteOffset, count);
    const view = new DataView(bytes.buffer, bytes.byteOffset, count * 4);
    const samples = new Float32Array(count);
    for (let i = 0; i < count; i++) samples[i] = view.getFloat32(i * 4, true);
    return samples;
  }

  // The context plays the blocks at their own rate: it only feeds the media stream, whose
  // listener resamples to its own context's rate anyway. At the engine's default rate (three
  // times the blocks') it rendered, resampled and handed on three times the samples: about a
  // fifth of the audio road's time while listening. Where the engine refuses that rate, its
  // default.
  function playbackContext(Ctx, sampleRate) {
    try {
      return new Ctx({ sampleRate: sampleRate });
    } catch (e) {
      return new Ctx();
    }
  }

  async function nativeAudioStream(source) {
    const reply = await invoke('vantrelo:loopbackStart', { source: source });
    if (!reply || reply.ok !== true) {
      throw new Error((reply && reply.error) || 'System audio is not available');
    }
    const sampleRate = reply.sampleRate || DEFAULT_SAMPLE_RATE;
    // The native capture runs from here on: whatever ends this stream, or keeps it from being
    // built, also stops that capture.
    let ctx = null;
    let unlisten = null;
    function release() {
      try {
        if (unlisten) Promise.resolve(unlisten()).catch(() => {});
      } catch (e) {}
      try {
        if (ctx) Promise.resolve(ctx.close()).catch(() => {});
      } catch (e) {}
      invoke('vantrelo:loopbackStop', { source: source }).catch(() => {});
    }
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      ctx = playbackContext(Ctx, sampleRate);
      try {
        Promise.resolve(ctx.resume()).catch(() => {});
      } catch (e) {}
      const dest = ctx.createMediaStreamDestination();
      const stream = { source: source, ctx: ctx, dest: dest, next: 0 };

      unlisten = await listen('vantrelo:loopbackPcm', (ev) => {
        const p = ev ? ev.payload : null;
        if (!p || p.s !== source || typeof p.d !== 'string') return;
        const samples = decodeSamples(p.d);
        if (!samples) return;
        const buffer = ctx.createBuffer(1, samples.length, sampleRate);
        buffer.getChannelData(0).set(samples);
        const node = ctx.createBufferSource();
        node.buffer = buffer;
        node.connect(dest);
        const now = ctx.currentTime;
        if (stream.next < now || stream.next > now + DRIFT_LIMIT) stream.next = now + PLAYBACK_LEAD;
        node.start(stream.next);
        stream.next += samples.length / sampleRate;
      });

      const track = dest.stream.getAudioTracks()[0];
      const stopTrack = track.stop.bind(track);
      track.stop = function () {
        stopTrack();
        release();
      };
      return dest.stream;
    } catch (e) {
      release();
      throw e;
    }
  }

  if (!navigator.mediaDevices) {
    try {
      Object.defineProperty(navigator, 'mediaDevices', { value: {}, configurable: true });
    } catch (e) {}
  }
  const mediaDevices = navigator.mediaDevices;
  const realGetUserMedia =
    mediaDevices && typeof mediaDevices.getUserMedia === 'function'
      ? mediaDevices.getUserMedia.bind(mediaDevices)
      : null;
  if (mediaDevices) {
    mediaDevices.getUserMedia = function (constraints) {
      const c = constraints || {};
      const audio = c.audio;
      if (audio && audio.mandatory && audio.mandatory.chromeMediaSource === 'desktop') {
        return nativeAudioStream('system');
      }
      if (audio && !c.video) return nativeAudioStream('mic');
      if (!realGetUserMedia) return Promise.reject(new Error('Media capture is not available'));
      return realGetUserMedia(c);
    };
  }

  // --- presses: keyboard focus for text fields, drag regions ---

  function elementOf(target) {
    if (!target) return null;
    return target.nodeType === 1 ? target : target.parentElement || null;
  }

  document.addEventListener(
    'mousedown',
    (e) => {
      if (e.button !== 0) return;
      const el = elementOf(e.target);
      const field = el && el.closest(TEXT_FIELD);
      if (!field) return;
      invoke('vantrelo:focusForTyping')
        .then((ok) => {
          if (ok === true && document.activeElement !== field) field.focus();
        })
        .catch(() => {});
    },
    true
  );

  // WebKitGTK does not report -webkit-app-region; the pages also declare --app-region beside it.
  function regionOf(el) {
    const cs = window.getComputedStyle(el);
    const v =
      cs.getPropertyValue('-webkit-app-region') ||
      cs.webkitAppRegion ||
      cs.appRegion ||
      cs.getPropertyValue('--app-region') ||
      '';
    return String(v).trim();
  }

  document.addEventListener(
    'mousedown',
    (e) => {
      if (e.button !== 0 || e.detail > 1) return;
      for (let el = elementOf(e.target); el; el = el.parentElement) {
        if (el.matches(INTERACTIVE)) return;
        const region = regionOf(el);
        if (region === 'no-drag') return;
        if (region === 'drag') {
          e.preventDefault();
          try {
            Promise.resolve(shell().startDragging()).catch(() => {});
          } catch (err) {}
          return;
        }
      }
    },
    true
  );

  // --- the API object ---

  const api = {};
  for (const m of ['getConfig', 'me', 'signOut', 'cancelGoogle', 'checkUpdate', 'downloadUpdate',
                   'checkServer', 'privacyCheck', 'getScreenSources', 'getPrimaryDisplay',
                   'getWindowState', 'sttRealtimeInfo', 'endSession']) {
    api[m] = () => invoke('vantrelo:' + m);
  }
  for (const m of ['start', 'saveConfig', 'login', 'saveToken', 'forgotPassword', 'googleAvailable',
                   'loginGoogle', 'enhanceResume', 'discoverModels', 'probeModel', 'summarizeJD',
                   'tidy', 'askLLM', 'captureScreen', 'copyText', 'sttStreamStart']) {
    api[m] = (arg) => invoke('vantrelo:' + m, arg);
  }
  for (const m of ['quit', 'closeWindow', 'exitRegionCapture', 'minimize', 'maximize', 'hide',
                   'openSetup', 'toggleOverlay', 'enterTyping', 'exitTyping', 'finishSession']) {
    api[m] = () => {
      send('vantrelo:' + m);
    };
  }
  for (const m of ['setupStage', 'enterRegionCapture', 'openExternal', 'sttStreamStop']) {
    api[m] = (arg) => {
      send('vantrelo:' + m, arg);
    };
  }

  // The files a drop brought, at most `max` (all without one): the engine's own, else those the
  // native side took from the drop, read there (the engine gives a page no file dropped from
  // another program). Each is a File, or an Error that says why that file could not be read.
  api.droppedFiles = async (event, max) => {
    const limit = max == null ? Infinity : max;
    // Read before anything is awaited: a drop's data is gone once its handlers have run.
    const given = event && event.dataTransfer ? Array.from(event.dataTransfer.files || []) : [];
    if (given.length) return given.slice(0, limit);
    const files = [];
    for (let i = 0; i < limit; i++) {
      let f;
      try {
        f = await invoke('vantrelo:droppedFile', { index: i });
      } catch (e) {
        files.push(new Error(errorText(e)));
        break;
      }
      if (!f) break;
      files.push(
        typeof f.dataBase64 === 'string'
          ? new File([bytesFromBase64(f.dataBase64)], f.name, { type: f.type || '' })
          : new Error(f.error || 'The file could not be read')
      );
    }
    return files;
  };
  api.parseResume = (u) => invoke('vantrelo:parseResume', upload(u));
  api.parseFile = (u) => invoke('vantrelo:parseFile', upload(u));
  api.fetchUrl = (url) => invoke('vantrelo:fetchUrl', { url: url });
  api.setTranscriptSide = (open) => invoke('vantrelo:overlayTranscript', open);
  api.setPanelExpanded = (expanded) => {
    send('vantrelo:overlayExpanded', !!expanded);
  };
  api.reportPerf = (stats) => {
    send('vantrelo:perfReport', stats);
  };
  api.transcribeAudio = (audioData, mimeType, options) =>
    invoke('vantrelo:transcribeAudio', {
      audioDataBase64: toBase64(audioData),
      mimeType: mimeType,
      autoReply: options && options.autoReply != null ? options.autoReply : false,
    });
  api.sttStreamSend = (source, chunk) => {
    send('vantrelo:sttStreamSend', source, toBase64(chunk));
  };
  api.reportSessionState = (state) => {
    send('vantrelo:sessionState', state);
  };
  api.isSessionActive = () => invoke('vantrelo:sessionActive');

  api.conversations = {
    list: (opts) => invoke('vantrelo:conversation:list', opts == null ? {} : opts),
    get: (id) => invoke('vantrelo:conversation:get', { id: id }),
    getActive: () => invoke('vantrelo:conversation:getActive'),
    create: (mode) => invoke('vantrelo:conversation:create', { mode: mode }),
    setActive: (id) => invoke('vantrelo:conversation:setActive', { id: id }),
    rename: (id, title) => invoke('vantrelo:conversation:rename', { id: id, title: title }),
    remove: (id) => invoke('vantrelo:conversation:delete', { id: id }),
    export: (id) => invoke('vantrelo:conversation:export', { id: id }),
    appendTranscript: (p) => invoke('vantrelo:conversation:appendTranscript', p),
  };

  const withPayload = {
    onUpdateProgress: 'vantrelo:updateProgress',
    onOpenFailed: 'vantrelo:openFailed',
    onLoadConversation: 'vantrelo:loadConversation',
    onLlmChunk: 'vantrelo:llmChunk',
    onLlmDone: 'vantrelo:llmDone',
    onLlmError: 'vantrelo:llmError',
    onScreenshotResult: 'vantrelo:screenshotResult',
    onStatus: 'vantrelo:statusUpdate',
    onThemeChanged: 'vantrelo:themeChanged',
    onTranscription: 'vantrelo:transcription',
    onSttTranscript: 'vantrelo:sttTranscript',
  };
  for (const [m, channel] of Object.entries(withPayload)) {
    api[m] = (cb) => {
      on(channel, (payload) => cb(payload));
    };
  }
  const bare = {
    onTriggerAsk: 'vantrelo:triggerAsk',
    onTriggerFocusComposer: 'vantrelo:triggerFocusComposer',
    onSessionFinished: 'vantrelo:sessionFinished',
    onKeyringUnavailable: 'vantrelo:keyringUnavailable',
    onTriggerEndSession: 'vantrelo:triggerEndSession',
    onTriggerToggleListen: 'vantrelo:triggerToggleListen',
  };
  for (const [m, channel] of Object.entries(bare)) {
    api[m] = (cb) => {
      on(channel, () => cb());
    };
  }
  const flags = {
    onCursorMasked: ['vantrelo:cursorMasked', 'vantrelo:getCursorMasked'],
    onCursorNative: ['vantrelo:cursorNative', 'vantrelo:getCursorNative'],
  };
  for (const [m, [channel, query]] of Object.entries(flags)) {
    api[m] = (cb) => {
      on(channel, (payload) => cb(!!payload));
      invoke(query)
        .then((v) => cb(!!v))
        .catch(() => {});
    };
  }

  api.off = off;
  api.platform = platform;

  window.Vantrelo = api;
})();
