// Listening: the other side through the system audio (the Listen switch) and the user through
// the microphone (its switch and the composer's button). Each source streams to the speech
// service when it can; the system audio otherwise falls back to clips cut by a voice-activity
// detector and transcribed one at a time.
//
// The clips come from the same PCM tap as the realtime path: the engine's media recorder
// cannot be relied on for WebM/Opus.

const CLIP_TYPE = 'audio/pcm-f32';
const CLIP_MIN_BYTES = 1000;
const VAD_TICK_MS = 100;
const IDLE_RESTART_MS = 6000;
const ANALYSER_FFT_SIZE = 512;

const NO_SCREEN_SOURCES = 'No screen sources available.';
const MIC_NEEDS_REALTIME_LANGUAGE =
  'The microphone needs realtime transcription, which this speech language does not have';
const MIC_NEEDS_REALTIME = 'Realtime transcription is off. The microphone needs it';
const MIC_UNAVAILABLE = 'Microphone transcription unavailable';

// The reason each source stopped by itself (a failed stream, a refused start), kept on its switch
// and in the status line until the user acts on that source; '' when none.
const stoppedReasons = { system: '', mic: '' };

// The start under way for each source: {live, done}. A stop clears `live`; the start then
// releases what it got as soon as its current wait returns, and a new start of the source
// waits for that first, so their native captures never cross.
let systemStart = null;
let micStart = null;

// ---- a source that stopped by itself ----

function sourceSwitchLabel(source) {
  const box = source === 'mic' ? dom.micToggle : dom.listenToggle;
  return box && box.closest ? box.closest('label') : null;
}

// Marks the source's switch as stopped, with the reason as its tooltip and in its accessible
// name, and shows the reason in the status line.
function noteSourceStopped(source, reason) {
  stoppedReasons[source] = reason;
  const label = sourceSwitchLabel(source);
  if (label) {
    if (label.dataset.name === undefined) label.dataset.name = label.getAttribute('aria-label') || '';
    label.classList.add('is-stopped');
    label.title = reason;
    label.setAttribute('aria-label', label.dataset.name + '. ' + reason);
  }
  setStatusNotice(source, reason);
}

// The user acted on the source (its switch, End): its mark goes.
function clearSourceStopped(source) {
  releaseStatusNotice(source);
  if (!stoppedReasons[source]) return;
  stoppedReasons[source] = '';
  const label = sourceSwitchLabel(source);
  if (!label) return;
  label.classList.remove('is-stopped');
  if (label.dataset.name !== undefined) {
    label.title = label.dataset.name;
    label.setAttribute('aria-label', label.dataset.name);
  }
}

// ---- voice-activity detection (pure) ----

function meanLevel(bins) {
  if (!bins || bins.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < bins.length; i++) sum += bins[i];
  return sum / bins.length;
}

// One detector tick. `vad` is {speaking, speechStart, silenceStart}; `recordingStart` is when
// the recording began. Gives the next state, whether the frame was loud, and `cut`: "pause"
// (an utterance ended), "max" (an utterance ran too long), "idle" (nobody spoke for a while:
// start a fresh recording) or null.
function vadStep(vad, level, now, recordingStart) {
  let { speaking, speechStart, silenceStart } = vad;
  let cut = null;
  const loud = level > SYS_SILENCE_THRESHOLD;
  if (loud) {
    silenceStart = 0;
    if (!speaking) {
      speaking = true;
      speechStart = now;
    }
  } else if (speaking) {
    if (silenceStart === 0) silenceStart = now;
    if (now - silenceStart >= SYS_SILENCE_DURATION) {
      speaking = false;
      silenceStart = 0;
      cut = 'pause';
    }
  } else if (now - recordingStart > IDLE_RESTART_MS) {
    cut = 'idle';
  }
  if (speaking && now - speechStart >= SYS_MAX_CHUNK_MS) {
    speaking = false;
    silenceStart = 0;
    cut = 'max';
  }
  return { vad: { speaking, speechStart, silenceStart }, loud, cut };
}

// ---- the clip recorder ----

function joinSamples(chunks) {
  let length = 0;
  for (const c of chunks) length += c.length;
  const out = new Float32Array(length);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// Records 16 kHz samples between start and stop. Each recording carries its own mark of
// speech, read when it ends, so a restart never loses a clip or keeps the wrong one. `onStop`
// gets the finished recording a task later, as a media recorder's stop event would come.
function createClipRecorder(onStop) {
  return {
    state: 'inactive',
    speech: false,
    chunks: [],
    start() {
      this.state = 'recording';
      this.speech = false;
      this.chunks = [];
    },
    push(samples) {
      if (this.state === 'recording' && samples.length > 0) this.chunks.push(samples);
    },
    stop() {
      if (this.state !== 'recording') return;
      const recording = { speech: this.speech, chunks: this.chunks };
      this.state = 'inactive';
      this.speech = false;
      this.chunks = [];
      setTimeout(() => onStop(recording), 0);
    },
    // Ends this recording and begins the next at once, so no block falls between the two.
    cut() {
      this.stop();
      this.start();
    },
  };
}

function onClipRecorded(recording) {
  if (recording.speech && recording.chunks.length > 0) {
    queueSystemAudioChunk(joinSamples(recording.chunks), CLIP_TYPE);
  }
}

function streamIsActive(stream) {
  return !!stream && stream.active !== false;
}

function startSystemAudioVAD() {
  if (!systemAudioAnalyser || !isSystemAudioCapturing) return;
  const analyser = systemAudioAnalyser;
  const bins = new Uint8Array(analyser.frequencyBinCount);
  let vad = { speaking: false, speechStart: 0, silenceStart: 0 };
  const tick = () => {
    systemVadTimeout = null;
    if (!isSystemAudioCapturing || systemAudioAnalyser !== analyser) return;
    analyser.getByteFrequencyData(bins);
    const now = Date.now();
    const step = vadStep(vad, meanLevel(bins), now, chunkStartTime);
    vad = step.vad;
    const recorder = systemAudioRecorder;
    if (step.loud && recorder) recorder.speech = true;
    if (step.cut && recorder && streamIsActive(systemAudioStream)) {
      recorder.cut();
      chunkStartTime = now;
    } else if (step.cut && recorder) {
      recorder.stop();
    }
    if (isSystemAudioCapturing) systemVadTimeout = setTimeout(tick, VAD_TICK_MS);
  };
  tick();
}

// ---- the clip queue ----

function queueSystemAudioChunk(samples, mimeType) {
  if (!isListening || !samples || samples.byteLength < CLIP_MIN_BYTES) return;
  systemAudioQueue.push({ samples, mimeType });
  processSystemAudioQueue();
}

// One clip at a time, in the order they were cut. The text comes back as the push
// "vantrelo:transcription". A stop drops the waiting clips, but a transcription under way
// keeps its mark until it ends, so no second one can start beside it.
async function processSystemAudioQueue() {
  if (isProcessingSystemAudio || systemAudioQueue.length === 0) return;
  isProcessingSystemAudio = true;
  const clip = systemAudioQueue.shift();
  setRoutineStatus('thinking', 'Transcribing…');
  try {
    await api.transcribeAudio(clip.samples, clip.mimeType, { autoReply: true });
  } catch (e) {
    console.warn('[overlay] clip transcription:', errorMessage(e));
  }
  isProcessingSystemAudio = false;
  if (isSystemAudioCapturing && !currentAiId) setRoutineStatus('listening', 'Listening…');
  processSystemAudioQueue();
}

// Decodes an encoded clip (an audio attachment) to mono float samples at 16 kHz.
async function resampleAudioTo16kHz(bytes) {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  const temp = new Ctx();
  try {
    const data =
      bytes instanceof ArrayBuffer
        ? bytes.slice(0)
        : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    const decoded = await temp.decodeAudioData(data);
    const frames = Math.max(1, Math.ceil(decoded.duration * STT_RATE));
    const offline = new OfflineAudioContext(1, frames, STT_RATE);
    const player = offline.createBufferSource();
    player.buffer = decoded;
    player.connect(offline.destination);
    player.start();
    const rendered = await offline.startRendering();
    return rendered.getChannelData(0);
  } finally {
    try {
      await temp.close();
    } catch (e) {
      // already closed
    }
  }
}

// ---- shared by both sources ----

function stopTracks(stream) {
  if (!stream) return;
  for (const track of stream.getTracks()) {
    try {
      track.stop();
    } catch (e) {
      // already ended
    }
  }
}

function closeContext(ctx) {
  if (!ctx) return;
  try {
    Promise.resolve(ctx.close()).catch(() => {});
  } catch (e) {
    // already closed
  }
}

function newAudioContext() {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  return new Ctx();
}

// Runs `body` as the source's one start. A start asked for while one is under way joins it;
// one asked for after a stop first lets the stopped start release what it got.
async function runStart(current, assign, body) {
  if (current && current.live) return current.done;
  const start = { live: true, done: null };
  assign(start);
  start.done = (async () => {
    if (current) await current.done;
    if (start.live) await body(start);
  })();
  try {
    await start.done;
  } finally {
    start.live = false;
  }
  return undefined;
}

// Whether a source's start is under way: what is about to record is not known yet.
function captureStarting() {
  return !!((systemStart && systemStart.live) || (micStart && micStart.live));
}

// ---- the system source ----

// `options.resume`: the same side goes on recording by another road (clips after a failed
// stream), which changes nothing the pill must tell over a notice.
function startSystemAudioCapture(options) {
  if (isSystemAudioCapturing) return Promise.resolve();
  const resume = !!(options && options.resume === true);
  return runStart(systemStart, (s) => (systemStart = s), (start) => runSystemStart(start, resume));
}

function pickScreenSource(sources) {
  return sources.find((s) => /entire screen|screen 1/i.test(String((s && s.name) || ''))) || sources[0];
}

// The realtime attempt: the accepted start reply with the probe's language, else null.
async function openSystemRealtime(start, got) {
  if (sttForceBatch) return null;
  try {
    const info = await api.sttRealtimeInfo();
    if (!start.live || !info || info.enabled !== true || sttForceBatch) return null;
    got.streamStarted = true;
    const reply = await api.sttStreamStart('system');
    if (start.live && reply && reply.ok === true) {
      got.streamStarted = false;
      return { sessionId: reply.sessionId, language: info.language };
    }
    api.sttStreamStop('system');
    got.streamStarted = false;
  } catch (e) {
    console.warn('[overlay] realtime transcription:', errorMessage(e));
  }
  return null;
}

async function runSystemStart(start, resume) {
  // Recording starts: the pill says so, whatever notice stood before.
  const tell = resume ? setRoutineStatus : setStatus;
  // What this start holds and has not handed to the page state yet.
  const got = { stream: null, ctx: null, streamStarted: false };
  const release = () => {
    stopTracks(got.stream);
    closeContext(got.ctx);
    if (got.streamStarted) api.sttStreamStop('system');
  };
  try {
    const sources = await api.getScreenSources();
    if (!start.live) return;
    if (!Array.isArray(sources) || sources.length === 0) {
      noteSourceStopped('system', NO_SCREEN_SOURCES);
      abandonListening();
      return;
    }
    const pick = pickScreenSource(sources);
    const desktop = { chromeMediaSource: 'desktop', chromeMediaSourceId: pick.id };
    got.stream = await navigator.mediaDevices.getUserMedia({
      audio: { mandatory: desktop },
      video: { mandatory: { ...desktop, maxWidth: 1, maxHeight: 1, maxFrameRate: 1 } },
    });
    if (!start.live) return release();
    for (const track of got.stream.getVideoTracks()) track.stop();
    const tracks = got.stream.getAudioTracks();
    if (tracks.length === 0) throw new Error('No audio tracks from desktop capture.');
    const audioOnly = new MediaStream(tracks);
    got.ctx = newAudioContext();
    const analyser = got.ctx.createAnalyser();
    analyser.fftSize = ANALYSER_FFT_SIZE;
    streamSourceNode(got.ctx, audioOnly).connect(analyser);

    sttRealtimeActive = false;
    const realtime = await openSystemRealtime(start, got);
    if (!start.live) {
      if (realtime) api.sttStreamStop('system');
      return release();
    }

    systemAudioStream = got.stream;
    systemAudioContext = got.ctx;
    systemAudioAnalyser = analyser;
    got.stream = null;
    got.ctx = null;
    if (realtime) {
      sttRealtimeActive = true;
      sttSessionIds.system = realtime.sessionId === undefined ? null : realtime.sessionId;
      dismissHeard('system');
      startRealtimeAudioTap('system', systemAudioContext, audioOnly);
      markSystemCapturing();
      const label = sttLanguageLabel(realtime.language);
      tell('listening', label ? 'Listening… · ' + label : 'Listening…');
      return;
    }

    const rate = systemAudioContext.sampleRate;
    const recorder = createClipRecorder(onClipRecorded);
    systemAudioRecorder = recorder;
    startPcmTap('system', systemAudioContext, audioOnly, (block) => {
      if (systemAudioRecorder === recorder) recorder.push(resampleToFloat16k(block, rate));
    });
    recorder.start();
    chunkStartTime = Date.now();
    markSystemCapturing();
    tell('listening', 'Listening…');
    startSystemAudioVAD();
  } catch (e) {
    release();
    if (!start.live) return;
    const message = errorMessage(e);
    console.warn('[overlay] system audio:', message);
    noteSourceStopped('system', 'Audio capture failed: ' + message);
    abandonListening();
  }
}

function markSystemCapturing() {
  isSystemAudioCapturing = true;
  if (dom.listenToggle) dom.listenToggle.checked = true;
  reportSessionState();
}

// A start that failed leaves nothing listening: neither the capture, the state nor the switch.
function abandonListening() {
  isListening = false;
  stopSystemAudioCapture();
}

function stopSystemAudioCapture() {
  if (systemStart) systemStart.live = false;
  isSystemAudioCapturing = false;
  systemAudioQueue = [];
  stopRealtime('system', sttRealtimeActive);
  sttRealtimeActive = false;
  if (systemVadTimeout !== null) clearTimeout(systemVadTimeout);
  systemVadTimeout = null;
  if (systemAudioRecorder) {
    try {
      systemAudioRecorder.stop();
    } catch (e) {
      // not recording
    }
    systemAudioRecorder = null;
  }
  // Stopping the tracks makes the bridge end the native capture.
  stopTracks(systemAudioStream);
  systemAudioStream = null;
  closeContext(systemAudioContext);
  systemAudioContext = null;
  systemAudioAnalyser = null;
  if (dom.listenToggle) dom.listenToggle.checked = false;
  reportSessionState();
}

// ---- the microphone ----

function startMicCapture() {
  if (isRecording) return Promise.resolve();
  return runStart(micStart, (s) => (micStart = s), runMicStart);
}

function micStartFailed(text) {
  if (dom.micToggle) dom.micToggle.checked = false;
  updateMicButtonState(false);
  noteSourceStopped('mic', text);
  reportSessionState();
}

async function runMicStart(start) {
  let stream = null;
  try {
    const info = await api.sttRealtimeInfo();
    if (!start.live) return;
    if (info && info.clipOnly === true) return micStartFailed(MIC_NEEDS_REALTIME_LANGUAGE);
    if (!info || info.enabled !== true) return micStartFailed(MIC_NEEDS_REALTIME);
    stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true },
    });
    if (!start.live) return stopTracks(stream);
    const reply = await api.sttStreamStart('mic');
    if (!start.live) {
      if (reply && reply.ok === true) api.sttStreamStop('mic');
      return stopTracks(stream);
    }
    if (!reply || reply.ok !== true) {
      stopTracks(stream);
      const error = reply && reply.error ? ' — ' + reply.error : '';
      return micStartFailed(MIC_UNAVAILABLE + error);
    }
    micStream = stream;
    stream = null;
    micContext = newAudioContext();
    micRealtimeActive = true;
    isRecording = true;
    sttSessionIds.mic = reply.sessionId === undefined ? null : reply.sessionId;
    dismissHeard('mic');
    startRealtimeAudioTap('mic', micContext, micStream);
    if (dom.micToggle) dom.micToggle.checked = true;
    updateMicButtonState(true);
    setStatus('recording', 'Microphone on');
    reportSessionState();
  } catch (e) {
    stopTracks(stream);
    if (!start.live) return;
    console.warn('[overlay] microphone:', errorMessage(e));
    stopMicCapture({ reason: 'Microphone unavailable: ' + ((e && e.name) || errorMessage(e)) });
  }
}

function stopMicCapture(options) {
  const reason = options && options.reason;
  if (micStart) micStart.live = false;
  stopRealtime('mic', micRealtimeActive);
  micRealtimeActive = false;
  isRecording = false;
  stopTracks(micStream);
  micStream = null;
  closeContext(micContext);
  micContext = null;
  if (dom.micToggle) dom.micToggle.checked = false;
  updateMicButtonState(false);
  reportSessionState();
  if (reason) noteSourceStopped('mic', reason);
  else if (isListening) setStatus('listening', 'Listening…');
  else if (!currentAiId) setStatus('idle');
  else if (statusNotice) setStatus('answering');
}

function onMicToggle() {
  clearSourceStopped('mic');
  if (dom.micToggle.checked) startMicCapture();
  else stopMicCapture();
}

// The composer's button goes through the switch, the one place that starts and stops the
// microphone.
function toggleCandidateMic() {
  if (dom.micToggle) {
    dom.micToggle.checked = !dom.micToggle.checked;
    dom.micToggle.dispatchEvent(new Event('change', { bubbles: true }));
    return;
  }
  if (isRecording) stopMicCapture();
  else startMicCapture();
}

function updateMicButtonState(recording) {
  const on = recording === undefined ? isRecording : !!recording;
  const button = document.getElementById('cmp-mic');
  if (!button) return;
  button.classList.toggle('recording', on);
  button.setAttribute('aria-label', on ? 'Stop recording' : 'Record voice');
}

function bindListeningControls() {
  listenTo(dom.micToggle, 'change', onMicToggle);
  listenTo(document.getElementById('cmp-mic'), 'click', toggleCandidateMic);
}

if (typeof module !== 'undefined') {
  module.exports = { meanLevel, vadStep, joinSamples, createClipRecorder, pickScreenSource };
}
