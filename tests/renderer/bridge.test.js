'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { makeEnv, settle, FakeElement } = require('./harness');

function boot(opts) {
  const env = makeEnv(opts);
  env.run();
  return env;
}

const b64 = (bytes) => Buffer.from(bytes).toString('base64');

test('every method reaches its channel with its arguments', async (t) => {
  const u8 = (a) => new Uint8Array(a);
  // [method path, call arguments, channel, args sent, returns a promise]
  const cases = [
    ...['getConfig', 'me', 'signOut', 'cancelGoogle', 'checkUpdate', 'downloadUpdate',
        'checkServer', 'privacyCheck', 'getScreenSources', 'getPrimaryDisplay', 'getWindowState',
        'sttRealtimeInfo', 'endSession'].map((m) => [m, [], 'vantrelo:' + m, [], true]),
    ...['start', 'saveConfig', 'login', 'saveToken', 'forgotPassword', 'googleAvailable',
        'loginGoogle', 'enhanceResume', 'discoverModels', 'probeModel', 'summarizeJD', 'tidy',
        'askLLM', 'captureScreen', 'copyText', 'sttStreamStart'].flatMap((m) => [
      [m, [], 'vantrelo:' + m, [null], true],
      [m, [{ a: 1 }], 'vantrelo:' + m, [{ a: 1 }], true],
    ]),
    ...['quit', 'closeWindow', 'exitRegionCapture', 'minimize', 'maximize', 'hide', 'openSetup',
        'toggleOverlay', 'enterTyping', 'exitTyping', 'finishSession'].map((m) => [m, [], 'vantrelo:' + m, [], false]),
    ...['setupStage', 'enterRegionCapture', 'openExternal', 'sttStreamStop'].flatMap((m) => [
      [m, [], 'vantrelo:' + m, [null], false],
      [m, ['x'], 'vantrelo:' + m, ['x'], false],
    ]),
    ['parseResume', [{ name: 'cv.pdf', data: u8([1, 2, 3]) }], 'vantrelo:parseResume', [{ name: 'cv.pdf', dataBase64: 'AQID' }], true],
    ['parseResume', [], 'vantrelo:parseResume', [{ dataBase64: '' }], true],
    ['parseFile', [{ name: 'a.txt', data: u8([104, 105]).buffer }], 'vantrelo:parseFile', [{ name: 'a.txt', dataBase64: 'aGk=' }], true],
    ['fetchUrl', ['https://example.org/'], 'vantrelo:fetchUrl', [{ url: 'https://example.org/' }], true],
    ['setTranscriptSide', [true], 'vantrelo:overlayTranscript', [true], true],
    ['setTranscriptSide', [], 'vantrelo:overlayTranscript', [null], true],
    ['setPanelExpanded', [], 'vantrelo:overlayExpanded', [false], false],
    ['setPanelExpanded', [1], 'vantrelo:overlayExpanded', [true], false],
    ['reportPerf', [{ longTasks: 2 }], 'vantrelo:perfReport', [{ longTasks: 2 }], false],
    ['transcribeAudio', [new Float32Array([1]), 'audio/pcm-f32'], 'vantrelo:transcribeAudio',
     [{ audioDataBase64: 'AACAPw==', mimeType: 'audio/pcm-f32', autoReply: false }], true],
    ['transcribeAudio', [new Float32Array([1]).buffer, 'audio/pcm-f32', { autoReply: null }], 'vantrelo:transcribeAudio',
     [{ audioDataBase64: 'AACAPw==', mimeType: 'audio/pcm-f32', autoReply: false }], true],
    ['transcribeAudio', [new Float32Array([1, 2]).subarray(1), 'audio/pcm-f32'], 'vantrelo:transcribeAudio',
     [{ audioDataBase64: 'AAAAQA==', mimeType: 'audio/pcm-f32', autoReply: false }], true],
    ['transcribeAudio', [new Float32Array([1]), '', { autoReply: true }], 'vantrelo:transcribeAudio',
     [{ audioDataBase64: 'AACAPw==', mimeType: '', autoReply: true }], true],
    ['sttStreamSend', ['mic', new Int16Array([1, -1])], 'vantrelo:sttStreamSend', ['mic', 'AQD//w=='], false],
    ['reportSessionState', [{ listening: true, mic: false }], 'vantrelo:sessionState', [{ listening: true, mic: false }], false],
    ['isSessionActive', [], 'vantrelo:sessionActive', [], true],
    ['conversations.list', [], 'vantrelo:conversation:list', [{}], true],
    ['conversations.list', [{ limit: 5 }], 'vantrelo:conversation:list', [{ limit: 5 }], true],
    ['conversations.get', ['c1'], 'vantrelo:conversation:get', [{ id: 'c1' }], true],
    ['conversations.getActive', [], 'vantrelo:conversation:getActive', [], true],
    ['conversations.create', ['coding'], 'vantrelo:conversation:create', [{ mode: 'coding' }], true],
    ['conversations.setActive', ['c1'], 'vantrelo:conversation:setActive', [{ id: 'c1' }], true],
    ['conversations.rename', ['c1', 'T'], 'vantrelo:conversation:rename', [{ id: 'c1', title: 'T' }], true],
    ['conversations.remove', ['c1'], 'vantrelo:conversation:delete', [{ id: 'c1' }], true],
    ['conversations.export', ['c1'], 'vantrelo:conversation:export', [{ id: 'c1' }], true],
    ['conversations.appendTranscript', [{ id: 'c1', who: 'you' }], 'vantrelo:conversation:appendTranscript', [{ id: 'c1', who: 'you' }], true],
  ];
  for (const [method, callArgs, channel, args, returnsReply] of cases) {
    await t.test(`${method}(${callArgs.length} args)`, async () => {
      const env = boot({ replies: { [channel]: { answer: 42 } } });
      const [obj, name] = method.includes('.')
        ? [env.api()[method.split('.')[0]], method.split('.')[1]]
        : [env.api(), method];
      const ret = obj[name](...callArgs);
      assert.equal(env.calls.length, 1);
      assert.deepEqual(env.calls[0], { cmd: 'ipc', channel, args });
      if (returnsReply) assert.deepEqual(JSON.parse(JSON.stringify(await ret)), { answer: 42 });
      else assert.equal(ret, undefined);
    });
  }
});

test('the API object has its 77 members and the nine conversation methods', () => {
  const env = boot();
  const api = env.api();
  assert.equal(Object.keys(api).length, 77);
  assert.deepEqual(Object.keys(api.conversations).sort(),
    ['appendTranscript', 'create', 'export', 'get', 'getActive', 'list', 'remove', 'rename', 'setActive']);
  assert.equal(api.platform, 'linux');
});

// A File as the engine makes one, for the bridge's files of a native drop.
class FakeFile {
  constructor(parts, name, options) {
    this.bytes = Buffer.concat(parts.map((p) => Buffer.from(p)));
    this.name = name;
    this.type = options.type;
  }
}

test('a drop gives the engine\'s files, else the native side\'s read one at a time', async (t) => {
  const native = [
    { name: 'notes.txt', type: 'text/plain', dataBase64: b64([104, 105]) },
    { name: 'pipe', error: 'Could not read pipe: not a file' },
    { name: 'pixel', type: '', dataBase64: '' },
  ];
  const drop = (files) => ({ dataTransfer: { files } });
  const cases = [
    // [what, the engine's files, max, reply to a call, indices asked, what comes back]
    ['the engine\'s own', ['a', 'b'], undefined, null, [], ['a', 'b']],
    ['the engine\'s first', ['a', 'b'], 1, null, [], ['a']],
    ['every native file, up to the end', [], undefined, (i) => native[i] || null, [0, 1, 2, 3],
     ['notes.txt:text/plain:hi', 'Error:Could not read pipe: not a file', 'pixel::']],
    ['the first native file', [], 1, (i) => native[i] || null, [0], ['notes.txt:text/plain:hi']],
    ['none', [], undefined, () => null, [0], []],
    ['a refused call ends the list', [], undefined, () => Promise.reject('unknown channel'), [0],
     ['Error:unknown channel']],
  ];
  for (const [what, given, max, reply, asked, want] of cases) {
    await t.test(what, async () => {
      const env = boot({ replies: { 'vantrelo:droppedFile': (args) => reply(args[0].index) } });
      env.sandbox.File = FakeFile;
      const got = await env.api().droppedFiles(drop(given), max);
      assert.deepEqual(env.calls.map((c) => c.args[0].index), asked);
      // Read into this realm: the list is the bridge's.
      const seen = Array.from(got, (f) =>
        typeof f === 'string' ? f : f instanceof FakeFile ? `${f.name}:${f.type}:${f.bytes}` : 'Error:' + f.message
      );
      assert.deepEqual(seen, want);
    });
  }
});

test('platform follows the user agent', () => {
  for (const [ua, want] of [
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'win32'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'darwin'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
  ]) {
    assert.equal(boot({ userAgent: ua }).api().platform, want);
  }
});

test('a rejected call reaches the page as the plain native text', async () => {
  const env = boot({ replies: { 'vantrelo:me': () => Promise.reject('unknown channel vantrelo:me') } });
  await assert.rejects(env.api().me(), (e) => e === 'unknown channel vantrelo:me');
});

test('without the shell a call rejects with text and a send only warns', async () => {
  const env = boot({ noShell: true });
  await assert.rejects(env.api().getConfig(), (e) => typeof e === 'string' && e.length > 0);
  assert.equal(env.api().hide(), undefined);
  await settle();
  assert.equal(env.warnings.length, 1);
});

test('a failed send logs exactly one warning and returns nothing', async () => {
  const env = boot({ replies: { 'vantrelo:hide': () => Promise.reject('no window') } });
  assert.equal(env.api().hide(), undefined);
  await settle();
  assert.deepEqual(env.warnings, ['[bridge] vantrelo:hide: no window']);
});

// Base64 both ways: by the engine's typed-array methods where it has them, else by hand.
const roads = [['by hand', {}], ['the engine\'s base64', { nativeBase64: true }]];

for (const [road, opts] of roads) test(`toBase64 encodes the bytes it is given (${road})`, () => {
  const big = new Uint8Array(70000).map((_, i) => (i * 7) & 255);
  const backing = new Uint8Array([0, 1, 2, 3, 4, 5, 6, 7]);
  const cases = [
    ['nothing', undefined, ''],
    ['null', null, ''],
    ['empty bytes', new Uint8Array(0), ''],
    ['70,000 bytes in one piece', big, b64(big)],
    ['an ArrayBuffer', backing.buffer, b64(backing)],
    ['a byte view into a larger buffer', backing.subarray(2, 5), b64([2, 3, 4])],
    ['a float view: its own bytes', new Float32Array([1, -2]), b64(Buffer.from(new Float32Array([1, -2]).buffer))],
    ['an Int16 view at an offset', new Int16Array(backing.buffer, 2, 2), b64([2, 3, 4, 5])],
    ['a DataView', new DataView(backing.buffer, 6, 2), b64([6, 7])],
    ['an array of numbers: one byte each', [1, 2, 300], b64([1, 2, 44])],
  ];
  for (const [name, input, want] of cases) {
    const env = boot(opts);
    env.api().sttStreamSend('system', input);
    assert.equal(env.calls[0].args[1], want, name);
  }
});

test('subscriptions deliver payloads until off', async () => {
  const env = boot();
  const api = env.api();
  const got = [];
  api.onLlmChunk((p) => got.push(['a', p]));
  api.onLlmChunk((p) => got.push(['b', p]));
  const bare = [];
  api.onTriggerAsk((...a) => bare.push(a.length));
  await settle();
  env.push('vantrelo:llmChunk', { text: 'hi' });
  env.push('vantrelo:triggerAsk', { ignored: true });
  assert.deepEqual(got, [['a', { text: 'hi' }], ['b', { text: 'hi' }]]);
  assert.deepEqual(bare, [0]);

  api.off('vantrelo:nothingHere');
  api.off('vantrelo:llmChunk');
  await settle();
  env.push('vantrelo:llmChunk', { text: 'late' });
  assert.equal(got.length, 2);
  assert.equal(env.unlistens, 2);
  env.push('vantrelo:triggerAsk', null);
  assert.deepEqual(bare, [0, 0]);
});

test('the event table maps each subscription to its event', async () => {
  const table = {
    onUpdateProgress: 'vantrelo:updateProgress', onOpenFailed: 'vantrelo:openFailed',
    onLoadConversation: 'vantrelo:loadConversation',
    onLlmChunk: 'vantrelo:llmChunk', onLlmDone: 'vantrelo:llmDone', onLlmError: 'vantrelo:llmError',
    onScreenshotResult: 'vantrelo:screenshotResult', onStatus: 'vantrelo:statusUpdate',
    onThemeChanged: 'vantrelo:themeChanged', onTranscription: 'vantrelo:transcription',
    onSttTranscript: 'vantrelo:sttTranscript', onTriggerAsk: 'vantrelo:triggerAsk',
    onTriggerFocusComposer: 'vantrelo:triggerFocusComposer', onSessionFinished: 'vantrelo:sessionFinished',
    onKeyringUnavailable: 'vantrelo:keyringUnavailable',
    onTriggerEndSession: 'vantrelo:triggerEndSession', onTriggerToggleListen: 'vantrelo:triggerToggleListen',
    onCursorMasked: 'vantrelo:cursorMasked', onCursorNative: 'vantrelo:cursorNative',
  };
  for (const [method, event] of Object.entries(table)) {
    const env = boot();
    let n = 0;
    env.api()[method](() => n++);
    await settle();
    const before = n;
    env.push(event, 'x');
    assert.equal(n, before + 1, method);
  }
});

test('cursor subscriptions also ask the current flag once, as a boolean', async () => {
  const env = boot({ replies: { 'vantrelo:getCursorNative': 1, 'vantrelo:getCursorMasked': () => Promise.reject('gone') } });
  const native = [];
  const masked = [];
  env.api().onCursorNative((v) => native.push(v));
  env.api().onCursorMasked((v) => masked.push(v));
  await settle();
  assert.deepEqual(native, [true]);
  assert.deepEqual(masked, []);
  env.push('vantrelo:cursorNative', 0);
  env.push('vantrelo:cursorMasked', 'yes');
  assert.deepEqual(native, [true, false]);
  assert.deepEqual(masked, [true]);
  assert.deepEqual(env.warnings, []);
  env.api().off('vantrelo:cursorNative');
  await settle();
  env.push('vantrelo:cursorNative', true);
  assert.deepEqual(native, [true, false]);
});

test('the script does nothing on a second run', () => {
  const env = boot();
  const first = env.api();
  const listeners = env.docListeners.length;
  const gum = env.sandbox.navigator.mediaDevices.getUserMedia;
  env.run();
  assert.equal(env.api(), first);
  assert.equal(env.docListeners.length, listeners);
  assert.equal(env.sandbox.navigator.mediaDevices.getUserMedia, gum);
});

// ---- media capture ----

const started = { 'vantrelo:loopbackStart': { ok: true, sampleRate: 16000 } };

test('capture requests choose their source', async () => {
  const realCalls = [];
  const real = (c) => {
    realCalls.push(c);
    return Promise.resolve('real-stream');
  };
  const cases = [
    ['desktop capture with video', { audio: { mandatory: { chromeMediaSource: 'desktop' } }, video: { mandatory: {} } }, 'system'],
    ['audio with constraints only', { audio: { echoCancellation: true } }, 'mic'],
    ['audio: true', { audio: true }, 'mic'],
  ];
  for (const [name, constraints, source] of cases) {
    const env = boot({ replies: started, realGetUserMedia: real });
    const stream = await env.sandbox.navigator.mediaDevices.getUserMedia(constraints);
    assert.deepEqual(env.calls[0], { cmd: 'ipc', channel: 'vantrelo:loopbackStart', args: [{ source }] }, name);
    assert.equal(stream.getAudioTracks().length, 1, name);
    assert.equal(stream.getVideoTracks().length, 0, name);
  }
  const env = boot({ replies: started, realGetUserMedia: real });
  assert.equal(await env.sandbox.navigator.mediaDevices.getUserMedia({ audio: true, video: true }), 'real-stream');
  assert.equal(env.calls.length, 0);

  const bare = boot({ replies: started });
  await assert.rejects(bare.sandbox.navigator.mediaDevices.getUserMedia({ audio: true, video: true }),
    (e) => e.message === 'Media capture is not available');
  const none = boot({ replies: started, noMediaDevices: true });
  await assert.rejects(none.sandbox.navigator.mediaDevices.getUserMedia({ video: true }),
    (e) => e.message === 'Media capture is not available');
});

test('a refused capture start rejects with its text', async () => {
  const cases = [
    [{ ok: false }, 'system', (e) => e.message === 'System audio is not available'],
    [{ ok: false }, 'mic', (e) => e.message === 'System audio is not available'],
    [null, 'mic', (e) => e.message === 'System audio is not available'],
    [{ ok: false, error: 'No microphone' }, 'mic', (e) => e.message === 'No microphone'],
    [() => Promise.reject('capture busy'), 'system', (e) => e === 'capture busy'],
  ];
  for (const [reply, source, check] of cases) {
    const env = boot({ replies: { 'vantrelo:loopbackStart': reply } });
    const c = source === 'system' ? { audio: { mandatory: { chromeMediaSource: 'desktop' } } } : { audio: true };
    await assert.rejects(env.sandbox.navigator.mediaDevices.getUserMedia(c), check);
  }
});

function pcm(samples, extraBytes = 0) {
  const buf = Buffer.alloc(samples.length * 4 + extraBytes);
  samples.forEach((v, i) => buf.writeFloatLE(v, i * 4));
  return buf.toString('base64');
}

for (const [road, opts] of roads) test(`PCM pushes of the stream source are decoded and scheduled (${road})`, async () => {
  const env = boot({ ...opts, replies: { 'vantrelo:loopbackStart': { ok: true } } });
  env.clock = 10;
  await env.sandbox.navigator.mediaDevices.getUserMedia({ audio: { mandatory: { chromeMediaSource: 'desktop' } } });
  const ctx = env.contexts[0];

  // ignored: another source, no payload, empty data, fewer than four bytes
  env.push('vantrelo:loopbackPcm', { s: 'mic', d: pcm([0.5]) });
  env.push('vantrelo:loopbackPcm', null);
  env.push('vantrelo:loopbackPcm', { s: 'system', d: '' });
  env.push('vantrelo:loopbackPcm', { s: 'system', d: Buffer.from([1, 2, 3]).toString('base64') });
  env.push('vantrelo:loopbackPcm', { s: 'system', d: 'not base64!' });
  assert.equal(ctx.started.length, 0);

  // 3,843 bytes: 960 samples, the 3 trailing bytes dropped
  const samples = Array.from({ length: 960 }, (_, i) => (i % 10) / 10 - 0.5);
  env.push('vantrelo:loopbackPcm', { s: 'system', d: pcm(samples, 3) });
  assert.equal(ctx.started.length, 1);
  assert.equal(ctx.started[0].frames, 960);
  assert.deepEqual(Array.from(ctx.started[0].data), samples.map(Math.fround));
  assert.ok(Math.abs(ctx.started[0].at - 10.06) < 1e-9);

  // chunks queue one after another until the schedule runs 0.5 s ahead, then it is pulled back
  for (let i = 0; i < 8; i++) env.push('vantrelo:loopbackPcm', { s: 'system', d: pcm(samples) });
  const at = ctx.started.map((s) => Math.round(s.at * 100) / 100);
  assert.deepEqual(at, [10.06, 10.12, 10.18, 10.24, 10.3, 10.36, 10.42, 10.48, 10.06]);

  // after a gap longer than the queue, the next chunk starts 0.06 s after it arrives
  ctx.currentTime = 30;
  env.push('vantrelo:loopbackPcm', { s: 'system', d: pcm(samples) });
  assert.ok(Math.abs(ctx.started.at(-1).at - 30.06) < 1e-9);
});

test('the blocks play in a context at their own rate, the default one where it is refused', async () => {
  const cases = [
    ['the reply\'s rate', { ok: true, sampleRate: 44100 }, {}, { sampleRate: 44100 }],
    ['16000 without one', { ok: true }, {}, { sampleRate: 16000 }],
    ['the default when refused', { ok: true }, { refusedRate: 16000 }, undefined],
  ];
  for (const [name, reply, opts, want] of cases) {
    const env = boot({ ...opts, replies: { 'vantrelo:loopbackStart': reply } });
    await env.sandbox.navigator.mediaDevices.getUserMedia({ audio: true });
    assert.equal(env.contexts.length, 1, name);
    // As JSON: the options were made in the page's realm.
    assert.equal(JSON.stringify(env.contexts[0].options), JSON.stringify(want), name);
    env.push('vantrelo:loopbackPcm', { s: 'mic', d: pcm([0.25]) });
    assert.equal(env.contexts[0].started.length, 1, name);
  }
});

test('the sample rate comes from the start reply', async () => {
  const env = boot({ replies: { 'vantrelo:loopbackStart': { ok: true, sampleRate: 48000 } } });
  await env.sandbox.navigator.mediaDevices.getUserMedia({ audio: true });
  env.push('vantrelo:loopbackPcm', { s: 'mic', d: pcm([0, 0, 0, 0]) });
  env.push('vantrelo:loopbackPcm', { s: 'mic', d: pcm([0, 0, 0, 0]) });
  const [a, b] = env.contexts[0].started;
  assert.ok(Math.abs(b.at - a.at - 4 / 48000) < 1e-12);
});

test('stopping the track ends the native capture once per stop', async () => {
  const env = boot({ replies: started });
  const stream = await env.sandbox.navigator.mediaDevices.getUserMedia({ audio: true });
  const track = stream.getAudioTracks()[0];
  track.stop();
  await settle();
  const stops = env.calls.filter((c) => c.channel === 'vantrelo:loopbackStop');
  assert.deepEqual(stops.map((c) => c.args), [[{ source: 'mic' }]]);
  assert.equal(stream.track.stopped, 1);
  assert.ok(env.contexts[0].closed);
  env.push('vantrelo:loopbackPcm', { s: 'mic', d: pcm([1]) });
  assert.equal(env.contexts[0].started.length, 0);
  track.stop();
  await settle();
  assert.equal(env.calls.filter((c) => c.channel === 'vantrelo:loopbackStop').length, 2);
});

test('a stream that cannot be built once the capture started stops the capture', async () => {
  const failing = (method, value) => (env) => {
    const make = env.sandbox.AudioContext;
    env.sandbox.AudioContext = function () {
      const ctx = make();
      ctx[method] = () => {
        if (value === undefined) throw new Error(method + ' failed');
        return value;
      };
      return ctx;
    };
  };
  const cases = [
    ['no audio context', (env) => { env.sandbox.AudioContext = undefined; }, false],
    ['no stream destination', failing('createMediaStreamDestination'), true],
    ['a destination without a track', failing('createMediaStreamDestination', { stream: { getAudioTracks: () => [] } }), true],
    ['the PCM listener refused', (env) => { env.sandbox.__vantreloShell.listen = () => Promise.reject('no events'); }, true],
  ];
  for (const [name, breakIt, hadContext] of cases) {
    const env = makeEnv({ replies: started });
    breakIt(env);
    env.run();
    await assert.rejects(env.sandbox.navigator.mediaDevices.getUserMedia({ audio: true }), name);
    await settle();
    const stops = env.calls.filter((c) => c.channel === 'vantrelo:loopbackStop');
    assert.deepEqual(stops.map((c) => c.args), [[{ source: 'mic' }]], name);
    assert.equal(env.contexts.length > 0, hadContext, name);
    if (hadContext) assert.ok(env.contexts[0].closed, name);
  }
});

test('off never removes the bridge PCM listener', async () => {
  const env = boot({ replies: started });
  await env.sandbox.navigator.mediaDevices.getUserMedia({ audio: true });
  env.api().off('vantrelo:loopbackPcm');
  await settle();
  env.push('vantrelo:loopbackPcm', { s: 'mic', d: pcm([1]) });
  assert.equal(env.contexts[0].started.length, 1);
});

// ---- presses ----

test('pressing a text field asks for keyboard focus', async () => {
  const cases = [
    ['text input, reply true', new FakeElement('input', { type: 'text' }), 0, true, 1, 1],
    ['input without type', new FakeElement('input'), 0, true, 1, 1],
    ['textarea, reply false', new FakeElement('textarea'), 0, false, 1, 0],
    ['contenteditable', new FakeElement('div', { contenteditable: 'true' }), 0, true, 1, 1],
    ['middle button', new FakeElement('textarea'), 1, true, 0, 0],
    ['a checkbox', new FakeElement('input', { type: 'checkbox' }), 0, true, 0, 0],
    ['a button', new FakeElement('button'), 0, true, 0, 0],
  ];
  for (const [name, el, button, reply, asks, focuses] of cases) {
    const env = boot({ replies: { 'vantrelo:focusForTyping': reply } });
    const ev = env.press(el, { button });
    await settle();
    const n = env.calls.filter((c) => c.channel === 'vantrelo:focusForTyping').length;
    assert.equal(n, asks, name);
    assert.equal(el.focused, focuses, name);
    assert.equal(ev.defaultPrevented, false, name);
  }
  // a field already focused is left alone; a child of a field counts as the field
  const env = boot({ replies: { 'vantrelo:focusForTyping': true } });
  const field = new FakeElement('div', { contenteditable: '' });
  const child = field.append(new FakeElement('span'));
  env.sandbox.document.activeElement = field;
  env.press(child);
  await settle();
  assert.equal(field.focused, 0);
  assert.equal(env.calls.length, 1);
});

test('drag regions start a window drag', () => {
  const region = (decl) => ({ webkitAppRegionProp: decl });
  const build = () => {
    const bar = new FakeElement('header', {}, region('drag'));
    const title = bar.append(new FakeElement('span'));
    const button = bar.append(new FakeElement('button'));
    const icon = button.append(new FakeElement('span'));
    const controls = bar.append(new FakeElement('div', {}, region(' no-drag ')));
    const text = controls.append(new FakeElement('span'));
    const member = new FakeElement('div', {}, { webkitAppRegion: 'drag' });
    const custom = new FakeElement('div', {}, { custom: ' drag' });
    const plain = new FakeElement('div');
    return { bar, title, button, icon, text, member, custom, plain };
  };
  const cases = [
    ['the bar itself', 'bar', {}, 1],
    ['plain text in the bar', 'title', {}, 1],
    ['a button in the bar', 'button', {}, 0],
    ['an icon inside that button', 'icon', {}, 0],
    ['text inside no-drag', 'text', {}, 0],
    ['the second press of a double click', 'bar', { detail: 2 }, 0],
    ['the secondary button', 'bar', { button: 2 }, 0],
    ['the style member', 'member', {}, 1],
    ['the custom property', 'custom', {}, 1],
    ['no region at all', 'plain', {}, 0],
  ];
  for (const [name, key, init, drags] of cases) {
    const env = boot();
    const ev = env.press(build()[key], init);
    assert.equal(env.drags, drags, name);
    assert.equal(ev.defaultPrevented, drags === 1, name);
  }
});
