'use strict';
// Realtime transcription in the overlay: the PCM the speech service gets, the language label,
// and what every message of a speech session does to the heard blocks and the sources.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadOverlayScripts } = require('./overlay-scripts');
const { overlayPage } = require('./overlay-page-env');

const o = loadOverlayScripts();
const plain = (v) => JSON.parse(JSON.stringify(v));

test('blocks become 16 kHz 16-bit samples: lengths per rate', () => {
  const block = new Float32Array(4096);
  for (const [rate, length] of [
    [16000, 4096],
    [8000, 8192],
    [48000, 1365],
    [44100, 1486],
    [0, 0],
    [NaN, 0],
    [-16000, 0],
  ]) {
    assert.equal(o.resampleToInt16(block, rate).length, length, `rate ${rate}`);
    assert.equal(o.resampleToFloat16k(block, rate).length, length, `rate ${rate}`);
  }
  assert.equal(o.resampleToInt16(new Float32Array(0), 48000).length, 0);
  // Fewer input samples than one output sample still give one.
  assert.equal(o.resampleToInt16(Float32Array.of(0.5), 48000).length, 1);
});

test('sample values: means going down, interpolation going up, clamped at the edges', () => {
  const at16k = o.resampleToInt16(Float32Array.of(-1, 1, 1.5, -1.5, 0.5, -0.5, 0, 1e-6), 16000);
  assert.deepEqual(Array.from(at16k), [-32768, 32767, 32767, -32768, 16383, -16384, 0, 0]);
  // 48 kHz: each output is the mean of three inputs.
  assert.deepEqual(Array.from(o.resampleToInt16(Float32Array.of(0.25, 0.5, 0.75, -1, -1, -1), 48000)), [16383, -32768]);
  assert.deepEqual(Array.from(o.resampleToFloat16k(Float32Array.of(0.25, 0.5, 0.75, -1, -1, -1), 48000)), [0.5, -1]);
  // 8 kHz: halfway points are interpolated; the last one holds.
  assert.deepEqual(Array.from(o.resampleToFloat16k(Float32Array.of(0, 0.5, 1), 8000)), [0, 0.25, 0.5, 0.75, 1, 1]);
});

test('the language label', () => {
  for (const [code, label] of [
    ['', ''],
    [undefined, ''],
    ['multi', 'Multilingual'],
    ['en', 'English'],
    ['pt-BR', 'Brazilian Portuguese'],
    ['xx', 'XX'],
    ['not a tag', 'NOT A TAG'],
  ]) {
    assert.equal(o.sttLanguageLabel(code), label, String(code));
  }
});

test('what a message means depends on whether its source streams on that session', () => {
  const view = { live: { system: true, mic: false }, sessions: { system: 7, mic: null } };
  const cases = [
    [null, null],
    [{ type: 'ready', source: 'system', sessionId: 7 }, null],
    [{ type: 'speechStarted', source: 'system', sessionId: 7 }, null],
    [{ type: 'transcript', transcript: '  ', isFinal: true, sessionId: 7 }, null],
    [{ type: 'transcript', transcript: ' How ', sessionId: 7 }, { source: 'system', kind: 'interim', text: 'How' }],
    [{ type: 'transcript', transcript: 'How?', isFinal: true, source: 'other', sessionId: 7 }, { source: 'system', kind: 'final', text: 'How?' }],
    [{ type: 'utteranceEnd', source: 'system', sessionId: 7 }, { source: 'system', kind: 'utteranceEnd' }],
    [{ type: 'reconnecting', source: 'system', sessionId: 7, attempt: 1 }, { source: 'system', kind: 'reconnecting' }],
    [{ type: 'error', source: 'system', sessionId: 7 }, { source: 'system', kind: 'failed', reason: 'stream error' }],
    [{ type: 'error', source: 'system', message: 'refused', sessionId: 7 }, { source: 'system', kind: 'failed', reason: 'refused' }],
    [{ type: 'closed', source: 'system', sessionId: 7 }, { source: 'system', kind: 'failed', reason: 'stream closed' }],
    // A late message of a session the page stopped: not this one's.
    [{ type: 'closed', source: 'system', sessionId: 6 }, null],
    [{ type: 'transcript', transcript: 'old', isFinal: true, source: 'system', sessionId: 6 }, null],
    // The microphone does not stream now.
    [{ type: 'transcript', transcript: 'me', source: 'mic', sessionId: 8 }, null],
    [{ type: 'closed', source: 'mic' }, null],
  ];
  for (const [msg, action] of cases) {
    assert.deepEqual(plain(o.sttMessageAction(msg, view)), action, JSON.stringify(msg));
  }
  // A message without a session id is taken as the live session's.
  assert.deepEqual(plain(o.sttMessageAction({ type: 'utteranceEnd' }, view)), { source: 'system', kind: 'utteranceEnd' });
});

test('the messages of both sessions land in their own blocks; failures stop or fall back', async () => {
  const page = overlayPage({ getScreenSources: [], sttStreamStop: undefined });
  page.run(`
    isListening = true; sttRealtimeActive = true; sttSessionIds.system = 5;
    isRecording = true; micRealtimeActive = true; sttSessionIds.mic = 6;
  `);
  const send = (msg) => page.run(`handleSttTranscript(${JSON.stringify(msg)})`);
  const blocks = () => page.get('({ system: heard.system, mic: heard.mic })');
  const only = (b) => ({ buffer: b.buffer, live: b.live, settled: b.settled });

  // [message, system block, mic block, status]
  const steps = [
    [{ type: 'ready', source: 'system', sessionId: 5 }, ['', '', false], ['', '', false]],
    [{ type: 'transcript', transcript: 'Tell me', source: 'system', sessionId: 5 }, ['', 'Tell me', false], ['', '', false]],
    [{ type: 'transcript', transcript: 'ghost', isFinal: true, source: 'system', sessionId: 4 }, ['', 'Tell me', false], ['', '', false]],
    [{ type: 'transcript', transcript: 'I built', source: 'mic', sessionId: 6 }, ['', 'Tell me', false], ['', 'I built', false]],
    [{ type: 'transcript', transcript: 'Tell me about it.', isFinal: true, source: 'system', sessionId: 5 }, ['Tell me about it.', '', false], ['', 'I built', false]],
    [{ type: 'utteranceEnd', source: 'system', sessionId: 5 }, ['Tell me about it.', '', true], ['', 'I built', false]],
    // The user's words were only interim: the end of the utterance keeps them.
    [{ type: 'utteranceEnd', source: 'mic', sessionId: 6 }, ['Tell me about it.', '', true], ['I built', '', true]],
    [{ type: 'transcript', transcript: 'And', source: 'system', sessionId: 5 }, ['Tell me about it.', 'And', false], ['I built', '', true]],
    // A late "closed" of an older microphone session changes nothing.
    [{ type: 'closed', source: 'mic', sessionId: 3 }, ['Tell me about it.', 'And', false], ['I built', '', true]],
  ];
  for (const [msg, system, mic] of steps) {
    send(msg);
    const b = blocks();
    assert.deepEqual(only(b.system), { buffer: system[0], live: system[1], settled: system[2] }, JSON.stringify(msg));
    assert.deepEqual(only(b.mic), { buffer: mic[0], live: mic[1], settled: mic[2] }, JSON.stringify(msg));
  }
  assert.equal(page.run('isRecording'), true);

  send({ type: 'reconnecting', source: 'mic', sessionId: 6, attempt: 1 });
  assert.equal(page.status(), 'Microphone reconnecting…');
  send({ type: 'reconnecting', source: 'system', sessionId: 5, attempt: 1 });
  assert.equal(page.status(), 'Reconnecting…');

  // The microphone's stream fails: it stops, with the reason; its block stays.
  send({ type: 'error', source: 'mic', sessionId: 6 });
  assert.equal(page.status(), 'Microphone transcription stopped: stream error');
  assert.equal(page.run('isRecording || micRealtimeActive'), false);
  assert.deepEqual(page.callsTo('sttStreamStop'), [['mic']]);
  assert.equal(page.get('heard.mic').buffer, 'I built');

  // The system's stream fails: clips from now on, once; the heard text stays. The switch to
  // clips does not cover the microphone's reason.
  send({ type: 'closed', source: 'system', sessionId: 5 });
  assert.equal(page.status(), 'Microphone transcription stopped: stream error');
  assert.equal(page.run('sttForceBatch && isListening && !sttRealtimeActive'), true);
  assert.deepEqual(page.callsTo('sttStreamStop'), [['mic'], ['system']]);
  assert.equal(page.get('heard.system').buffer, 'Tell me about it.');
  // The clip path's start asks for the screen sources; with none it gives up listening.
  await page.run('systemStart.done');
  assert.equal(page.callsTo('getScreenSources').length, 1);
  assert.equal(page.callsTo('sttRealtimeInfo').length, 0);
  assert.equal(page.status(), 'No screen sources available.');
  assert.equal(page.run('isListening'), false);
});
