'use strict';
// Listening in the overlay: the voice-activity detector, the clip recorder and queue of the
// clip path under mock timers, and the starts and stops of both sources against stand-ins of
// the page API and the engine's media objects.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadOverlayScripts } = require('./overlay-scripts');
const { overlayPage, deferred, FakeStream, FakeTrack, FakeAudioContext } = require('./overlay-page-env');
const { mockTimeouts } = require('./harness');

const o = loadOverlayScripts();
const plain = (v) => JSON.parse(JSON.stringify(v));

// Runs the detector every 100 ms from 0 to `until` with the level `level(t)`; a recording
// restarts at each cut. Gives [time, cut] for every cut.
function detect(level, until) {
  let vad = { speaking: false, speechStart: 0, silenceStart: 0 };
  let recordingStart = 0;
  const cuts = [];
  for (let t = 0; t <= until; t += 100) {
    const step = o.vadStep(vad, level(t), t, recordingStart);
    vad = step.vad;
    if (step.cut) {
      cuts.push([t, step.cut]);
      recordingStart = t;
    }
  }
  return cuts;
}

test('the detector: levels over time give pauses, long utterances and idle restarts', () => {
  const between = (a, b, loud = 40) => (t) => (t >= a && t < b ? loud : 0);
  const cases = [
    ['silence restarts the recording every 6 s', () => 0, 13000, [[6100, 'idle'], [12200, 'idle']]],
    ['a mean of exactly 15 is quiet', () => 15, 6500, [[6100, 'idle']]],
    ['a mean just above 15 is speech', () => 15.01, 31000, [[30000, 'max']]],
    ['speech ends after a second of quiet', between(1000, 2500), 5000, [[3500, 'pause']]],
    ['a shorter pause does not cut', (t) => (between(0, 1000)(t) || between(1500, 2000)(t)), 4000, [[3000, 'pause']]],
    ['speech without a pause is cut every 30 s', () => 60, 65000, [[30000, 'max'], [60100, 'max']]],
  ];
  for (const [name, level, until, cuts] of cases) {
    assert.deepEqual(detect(level, until), cuts, name);
  }
  assert.equal(o.meanLevel(Uint8Array.of(10, 20, 30)), 20);
  assert.equal(o.meanLevel(new Uint8Array(0)), 0);
});

test('a recording keeps its own mark of speech, read when it ends', async (t) => {
  mockTimeouts(t);
  const page = overlayPage();
  page.run('globalThis.__done = []; globalThis.__rec = createClipRecorder((r) => __done.push(r));');
  page.run(`
    __rec.push(Float32Array.of(1)); // not recording: dropped
    __rec.start();
    __rec.push(Float32Array.of(1, 2));
    __rec.speech = true;
    __rec.cut(); // the next recording begins at once, without the mark
    __rec.push(Float32Array.of(3));
    __rec.stop();
    __rec.stop(); // not recording: nothing
  `);
  assert.equal(page.run('__done.length'), 0);
  t.mock.timers.tick(0);
  assert.deepEqual(page.get('__done.map((r) => [r.speech, Array.from(joinSamples(r.chunks))])'), [
    [true, [1, 2]],
    [false, [3]],
  ]);
});

// The clip path running on the page's own loop: an analyser reading `level(now)`, 100 ms of
// samples reaching the recorder every 100 ms, transcriptions answered when the test says.
// A page whose transcriptions stay under way until the test settles `replies[i]`.
function pageHoldingTranscriptions(now) {
  const replies = [];
  const page = overlayPage(
    {
      transcribeAudio: () => {
        const d = deferred();
        replies.push(d);
        return d.promise;
      },
    },
    undefined,
    now
  );
  return { page, replies };
}

// Mock timers and a page clock from 0 that move together: the timers of a step run seeing the
// clock at the end of the step.
function mockClock(t) {
  mockTimeouts(t);
  let ms = 0;
  return {
    now: () => ms,
    tick(step) {
      ms += step;
      t.mock.timers.tick(step);
    },
  };
}

function clipPath(t, level) {
  const clock = mockClock(t);
  const { page, replies } = pageHoldingTranscriptions(clock.now);
  page.run(`
    isListening = true;
    isSystemAudioCapturing = true;
    systemAudioStream = { active: true, getTracks: () => [] };
  `);
  page.run('globalThis').__level = level;
  page.run(`
    systemAudioAnalyser = {
      frequencyBinCount: 256,
      getByteFrequencyData(bins) { bins.fill(__level(Date.now())); },
    };
    systemAudioRecorder = createClipRecorder(onClipRecorded);
    systemAudioRecorder.start();
    chunkStartTime = Date.now();
  `);
  page.run('startSystemAudioVAD()');
  // The tap: 1600 samples (100 ms at 16 kHz) every 100 ms, half-way between the detector's
  // ticks, each holding its time.
  const feed = () => {
    page.run(`if (systemAudioRecorder) systemAudioRecorder.push(new Float32Array(1600).fill(Date.now()))`);
    if (page.run('isSystemAudioCapturing')) setTimeout(feed, 100);
  };
  setTimeout(feed, 50);
  // Each clip sent: [first sample's time, length in samples].
  const sent = () =>
    page.callsTo('transcribeAudio').map(([samples, type, options]) => {
      assert.equal(type, 'audio/pcm-f32');
      assert.deepEqual(plain(options), { autoReply: true });
      return [samples[0], samples.length];
    });
  return { page, replies, sent, clock };
}

// Lets the page's pending promises run (setImmediate is not mocked).
const settle = () => new Promise((r) => setImmediate(r));

// In steps of 50 ms: the clock shows the end of a step to every timer it runs.
async function advance(clock, ms) {
  for (let i = 0; i < ms; i += 50) {
    clock.tick(50);
    await settle();
  }
}

test('clips: silence is thrown away, speech is cut at its pause and transcribed', async (t) => {
  const { page, replies, sent, clock } = clipPath(t, (now) => (now >= 7000 && now < 9000 ? 50 : 0));
  await advance(clock, 12000);
  // The idle recording restarted at 6.1 s; the clip runs from there to the cut at 10 s.
  assert.deepEqual(sent(), [[6150, 39 * 1600]]);
  assert.equal(page.status(), 'Transcribing…');
  replies[0].resolve({ success: true });
  await advance(clock, 100);
  assert.equal(page.status(), 'Listening…');
  page.run('stopSystemAudioCapture()');
});

test('clips: speaking without a pause gives 30 s clips, sent one after another in order', async (t) => {
  const { page, replies, sent, clock } = clipPath(t, () => 80);
  await advance(clock, 95000);
  // The first transcription is still under way: the next two wait for it.
  assert.equal(sent().length, 1);
  assert.equal(page.run('systemAudioQueue.length'), 2);
  replies[0].resolve({ success: true });
  await advance(clock, 100);
  assert.equal(sent().length, 2);
  replies[1].reject('Could not reach the server');
  await advance(clock, 100);
  // Cut at 30 s, then 30 s after speech began again at 30.1 s, and so on: no block lost.
  assert.deepEqual(sent(), [
    [50, 300 * 1600],
    [30050, 301 * 1600],
    [60150, 301 * 1600],
  ]);
  page.run('stopSystemAudioCapture()');
});

test('the queue: small clips are never sent; Listen off drops waiting clips, not the one under way', async (t) => {
  mockTimeouts(t);
  const { page, replies } = pageHoldingTranscriptions();
  const clip = (n, v) => page.run(`queueSystemAudioChunk(new Float32Array(${n}).fill(${v}), 'audio/pcm-f32')`);
  const sent = () => page.callsTo('transcribeAudio').map(([s]) => s[0]);
  page.run('isListening = true');
  clip(249, 1); // 996 bytes: too small
  clip(250, 2);
  clip(250, 3);
  assert.deepEqual(sent(), [2]);
  // Listen off while clip 2 is transcribed: clip 3 is dropped.
  page.run('isListening = false; stopSystemAudioCapture()');
  clip(250, 4); // not listening: dropped
  page.run('isListening = true');
  clip(250, 5);
  // Clip 2 still holds the queue: clip 5 waits for it.
  assert.deepEqual(sent(), [2]);
  replies[0].resolve({ success: true });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(sent(), [2, 5]);
});

// A start of the system source against a back end offering realtime transcription, with the
// capture request and the stream start answered when the test says.
function systemStart() {
  const capture = deferred();
  const streamStart = deferred();
  const page = overlayPage(
    {
      getScreenSources: [{ id: 'w1', name: 'Window' }, { id: 's0', name: 'Entire screen' }],
      sttRealtimeInfo: { enabled: true, language: 'en' },
      sttStreamStart: () => streamStart.promise,
    },
    () => capture.promise
  );
  page.run(`
    dom.listenToggle = { checked: true };
    isListening = true;
  `);
  return { page, capture, streamStart };
}

const tick = settle;

test('the system source starts on the realtime path with the screen source it picked', async () => {
  const { page, capture, streamStart } = systemStart();
  const started = page.run('startSystemAudioCapture()');
  await tick();
  const [constraints] = page.callsTo('getUserMedia')[0];
  assert.equal(constraints.audio.mandatory.chromeMediaSource, 'desktop');
  assert.equal(constraints.audio.mandatory.chromeMediaSourceId, 's0');
  assert.equal(constraints.video.mandatory.maxWidth, 1);
  const video = new FakeTrack('video');
  capture.resolve(new FakeStream([new FakeTrack('audio'), video]));
  await tick();
  streamStart.resolve({ ok: true, sessionId: 9 });
  await started;
  assert.equal(video.stopped, 1);
  assert.equal(page.run('isSystemAudioCapturing && sttRealtimeActive && dom.listenToggle.checked'), true);
  assert.equal(page.run('sttSessionIds.system'), 9);
  assert.equal(page.status(), 'Listening… · English');
  assert.equal(page.run('sttProcessors.system !== null'), true);
});

test('Listen off during a start: the start gives back what it got once its wait returns', async () => {
  // Stopped while the capture request is answered.
  {
    const { page, capture } = systemStart();
    const started = page.run('startSystemAudioCapture()');
    await tick();
    page.run('isListening = false; stopSystemAudioCapture()');
    const stream = new FakeStream();
    capture.resolve(stream);
    await started;
    assert.equal(stream.tracks[0].stopped, 1);
    assert.equal(page.callsTo('sttRealtimeInfo').length, 0);
    assert.equal(page.run('isSystemAudioCapturing || systemAudioStream !== null'), false);
  }
  // Stopped while the speech stream starts: that stream is stopped too.
  {
    const { page, capture, streamStart } = systemStart();
    const made = FakeAudioContext.made.length;
    const started = page.run('startSystemAudioCapture()');
    const stream = new FakeStream();
    capture.resolve(stream);
    await tick();
    assert.equal(page.callsTo('sttStreamStart').length, 1);
    page.run('isListening = false; stopSystemAudioCapture()');
    streamStart.resolve({ ok: true, sessionId: 3 });
    await started;
    assert.equal(stream.tracks[0].stopped, 1);
    assert.deepEqual(page.callsTo('sttStreamStop'), [['system']]);
    assert.equal(FakeAudioContext.made.slice(made).every((c) => c.closed), true);
    assert.equal(page.run('isSystemAudioCapturing || sttRealtimeActive || sttProcessors.system !== null'), false);
    assert.equal(page.run('dom.listenToggle.checked'), false);
  }
});

test('Listen off and on again during a start: the new start waits until the old one let go', async () => {
  const first = deferred();
  const second = deferred();
  const answers = [first, second];
  const page = overlayPage(
    { getScreenSources: [{ id: 's0', name: 'Entire screen' }], sttRealtimeInfo: { enabled: false } },
    () => answers.shift().promise
  );
  page.run('dom.listenToggle = { checked: true }; isListening = true;');
  const a = page.run('startSystemAudioCapture()');
  await tick();
  page.run('stopSystemAudioCapture(); dom.listenToggle.checked = true;');
  const b = page.run('startSystemAudioCapture()');
  await tick();
  // Only the first capture request is out; the second start has not begun.
  assert.equal(page.callsTo('getUserMedia').length, 1);
  const old = new FakeStream();
  first.resolve(old);
  await a;
  await tick();
  assert.equal(old.tracks[0].stopped, 1);
  assert.equal(page.callsTo('getUserMedia').length, 2);
  second.resolve(new FakeStream());
  await b;
  assert.equal(page.run('isSystemAudioCapturing'), true);
  assert.equal(page.status(), 'Listening…');
  page.run('isListening = false; stopSystemAudioCapture()');
});

test('a failed start leaves nothing listening: not the capture, the state or the switch', async () => {
  const page = overlayPage({ getScreenSources: [{ id: 's0', name: 'Entire screen' }] }, () =>
    Promise.reject('Could not open system audio (PulseAudio/PipeWire): Connection refused')
  );
  page.run('dom.listenToggle = { checked: true }; isListening = true;');
  await page.run('startSystemAudioCapture()');
  assert.equal(page.status(), 'Audio capture failed: Could not open system audio (PulseAudio/PipeWire): Connection refused');
  assert.equal(page.run('isListening || isSystemAudioCapturing || dom.listenToggle.checked'), false);
  assert.deepEqual(plain(page.callsTo('reportSessionState').at(-1)), [{ listening: false, mic: false }]);
  assert.deepEqual(page.warnings, [
    ['[overlay] system audio:', 'Could not open system audio (PulseAudio/PipeWire): Connection refused'],
  ]);
});

test('the microphone: its three refusals and a stop during its start leave it off', async () => {
  const cases = [
    [{ enabled: true, clipOnly: true }, null, 'The microphone needs realtime transcription, which this speech language does not have'],
    [{ enabled: false }, null, 'Realtime transcription is off. The microphone needs it'],
    [null, null, 'Realtime transcription is off. The microphone needs it'],
    [{ enabled: true }, { ok: false, error: 'not configured' }, 'Microphone transcription unavailable — not configured'],
    [{ enabled: true }, { ok: false }, 'Microphone transcription unavailable'],
  ];
  for (const [info, reply, status] of cases) {
    const stream = new FakeStream();
    const page = overlayPage({ sttRealtimeInfo: info, sttStreamStart: reply }, () => Promise.resolve(stream));
    page.run('dom.micToggle = { checked: true }');
    await page.run('startMicCapture()');
    assert.equal(page.status(), status);
    assert.equal(page.run('isRecording || dom.micToggle.checked'), false, status);
    assert.equal(stream.tracks[0].stopped, reply ? 1 : 0, status);
  }
  // Switched off while its speech stream starts.
  const streamStart = deferred();
  const stream = new FakeStream();
  const page = overlayPage(
    { sttRealtimeInfo: { enabled: true }, sttStreamStart: () => streamStart.promise },
    () => Promise.resolve(stream)
  );
  page.run('dom.micToggle = { checked: true }');
  const started = page.run('startMicCapture()');
  await tick();
  page.run('dom.micToggle.checked = false; stopMicCapture()');
  streamStart.resolve({ ok: true, sessionId: 4 });
  await started;
  assert.equal(stream.tracks[0].stopped, 1);
  assert.deepEqual(page.callsTo('sttStreamStop'), [['mic']]);
  assert.equal(page.run('isRecording || micRealtimeActive || dom.micToggle.checked'), false);
  assert.equal(page.status(), 'Ready');
});

// A switch's label as the page marks it: class, tooltip and accessible name.
function fakeSwitch(name) {
  const classes = new Set();
  const label = {
    dataset: {},
    title: name,
    attrs: { 'aria-label': name },
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c), contains: (c) => classes.has(c) },
    getAttribute(a) {
      return this.attrs[a];
    },
    setAttribute(a, v) {
      this.attrs[a] = v;
    },
  };
  return { checked: false, closest: () => label, label };
}

test('a source that stops by itself keeps its reason in view until the user acts on it', async (t) => {
  const page = overlayPage({
    getScreenSources: [{ id: 's0', name: 'Entire screen' }],
    sttRealtimeInfo: { enabled: true, language: 'en' },
    sttStreamStart: { ok: false, error: 'Could not reach the server' },
    transcribeAudio: () => new Promise(() => {}),
  });
  // The clip path's detector keeps ticking until the capture stops.
  t.after(() => page.run('isListening = false; stopSystemAudioCapture()'));
  const mic = fakeSwitch('Your microphone');
  const listen = fakeSwitch('Listen to the interviewer');
  page.run('globalThis.__mic = null; globalThis.__listen = null;');
  Object.assign(page.run('globalThis'), { __mic: mic, __listen: listen });
  page.run(`
    dom.micToggle = __mic; dom.listenToggle = __listen;
    isListening = true; sttRealtimeActive = true; sttSessionIds.system = 5;
    isRecording = true; micRealtimeActive = true; sttSessionIds.mic = 6; dom.micToggle.checked = true;
  `);
  const send = (msg) => page.run(`handleSttTranscript(${JSON.stringify(msg)})`);
  const stopped = 'Microphone transcription stopped: stream closed';
  const marked = (s) => [s.label.classList.contains('is-stopped'), s.label.title, s.label.getAttribute('aria-label')];

  // The back end goes away: the microphone's stream ends first, then the system's, which
  // carries on in clips. None of the system's own statuses covers the microphone's reason.
  send({ type: 'reconnecting', source: 'mic', sessionId: 6, attempt: 1 });
  send({ type: 'closed', source: 'mic', sessionId: 6 });
  assert.equal(page.status(), stopped);
  send({ type: 'reconnecting', source: 'system', sessionId: 5, attempt: 1 });
  send({ type: 'closed', source: 'system', sessionId: 5 });
  await page.run('systemStart.done');
  assert.equal(page.run('isSystemAudioCapturing && sttForceBatch && !sttRealtimeActive'), true);
  page.run("queueSystemAudioChunk(new Float32Array(400), 'audio/pcm-f32')");
  assert.equal(page.callsTo('transcribeAudio').length, 1);
  assert.equal(page.status(), stopped);
  assert.deepEqual(marked(mic), [true, stopped, 'Your microphone. ' + stopped]);
  assert.deepEqual(marked(listen), [false, 'Listen to the interviewer', 'Listen to the interviewer']);

  // The user switches the microphone on again: the start is refused, and that reason holds
  // the pill and the switch the same way.
  page.run('dom.micToggle.checked = true; onMicToggle()');
  await page.run('micStart.done');
  const refused = 'Microphone transcription unavailable — Could not reach the server';
  assert.equal(page.status(), refused);
  assert.deepEqual(marked(mic), [true, refused, 'Your microphone. ' + refused]);
  page.run("setRoutineStatus('listening', 'Listening…')");
  assert.equal(page.status(), refused);

  // Any other status replaces the notice in the pill (the switch keeps its mark), and the
  // routine ones flow again.
  page.run("setStatus('answering')");
  page.run("setRoutineStatus('listening', 'Listening…')");
  assert.equal(page.status(), 'Listening…');
  assert.equal(marked(mic)[0], true);

  // Switched off by the user: the mark goes.
  page.run('dom.micToggle.checked = false; onMicToggle()');
  assert.deepEqual(marked(mic), [false, 'Your microphone', 'Your microphone']);
});
