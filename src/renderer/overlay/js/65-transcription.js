// Realtime transcription: the speech language's name, the audio tap that turns a source's
// stream into 16 kHz 16-bit PCM one block at a time, and what each message of a speech session
// does to the page.

const STT_RATE = 16000;
const TAP_BLOCK = 4096;
const TAP_MODULE = 'pcm-tap.worklet.js';

// The speech session each source streams on, from its start reply. A message that names
// another session is late news of a stream this page has already stopped.
const sttSessionIds = { system: null, mic: null };

// ---- language ----

function sttLanguageLabel(code) {
  if (!code) return '';
  if (code === 'multi') return 'Multilingual';
  try {
    const name = new Intl.DisplayNames(['en'], { type: 'language', fallback: 'none' }).of(code);
    if (name) return name;
  } catch (e) {
    // not a language tag: the code itself below
  }
  return String(code).toUpperCase();
}

// ---- PCM conversion (pure) ----

// Averages each output sample's span of input when going down in rate, interpolates when going
// up; `store` writes output sample i. Each block stands alone: nothing carries over.
function resampleTo16k(input, rate, Out, store) {
  const ratio = rate / STT_RATE;
  if (!(ratio > 0) || !input || input.length === 0) return new Out(0);
  const n = input.length;
  const out = new Out(Math.max(1, Math.floor(n / ratio)));
  for (let i = 0; i < out.length; i++) {
    let v = 0;
    if (ratio >= 1) {
      const from = Math.floor(i * ratio);
      const to = Math.min(Math.floor((i + 1) * ratio), n);
      if (to > from) {
        let sum = 0;
        for (let k = from; k < to; k++) sum += input[k];
        v = sum / (to - from);
      }
    } else {
      const pos = i * ratio;
      const a = Math.floor(pos);
      const b = Math.min(a + 1, n - 1);
      v = input[a] + (input[b] - input[a]) * (pos - a);
    }
    store(out, i, v);
  }
  return out;
}

// Signed 16-bit samples at 16 kHz, as the speech service takes them.
function resampleToInt16(input, rate) {
  return resampleTo16k(input, rate, Int16Array, (out, i, v) => {
    const c = Math.max(-1, Math.min(1, v));
    out[i] = Math.trunc(c < 0 ? c * 0x8000 : c * 0x7fff);
  });
}

// Float samples at 16 kHz, as clip transcription takes them.
function resampleToFloat16k(input, rate) {
  return resampleTo16k(input, rate, Float32Array, (out, i, v) => {
    out[i] = v;
  });
}

// ---- the tap ----

function disconnectAll(...nodes) {
  for (const node of nodes) {
    try {
      if (node) node.disconnect();
    } catch (e) {
      // already disconnected
    }
  }
}

// Connects node → tap → a silent sink → the destination: the sink keeps the tap pulled by the
// graph without playing the audio back. Gives the sink.
function connectThroughSilence(ctx, node, tap) {
  const sink = ctx.createGain();
  sink.gain.value = 0;
  node.connect(tap);
  tap.connect(sink);
  sink.connect(ctx.destination);
  return sink;
}

function tapIsCurrent(source, token) {
  return !!sttProcessors[source] && sttProcessors[source].token === token;
}

// One media-stream source node per stream and context: the system audio's analyser and its tap
// take the same node. The engine runs a media pipeline of its own for every such node, so a
// second node of the same stream cost about a tenth of a core more for the very same samples.
const streamSources = new WeakMap(); // context -> Map(stream -> node)

function streamSourceNode(ctx, stream) {
  let nodes = streamSources.get(ctx);
  if (!nodes) {
    nodes = new Map();
    streamSources.set(ctx, nodes);
  }
  let node = nodes.get(stream);
  if (!node) {
    node = ctx.createMediaStreamSource(stream);
    nodes.set(stream, node);
  }
  return node;
}

// Takes `node` off `from` alone: the same node may also feed the analyser.
function detach(node, from) {
  try {
    node.disconnect(from);
  } catch (e) {
    // not connected to it
  }
}

// Hands every block of TAP_BLOCK samples of `stream`, at the context's rate, to `onBlock` until
// the source's tap is stopped. The token lets a stop win over a module that loads later.
function startPcmTap(source, ctx, stream, onBlock) {
  const node = streamSourceNode(ctx, stream);
  const token = {};
  sttProcessors[source] = { token, node, stop() {} };
  if (!ctx.audioWorklet || typeof AudioWorkletNode === 'undefined') {
    startScriptProcessorTap(source, ctx, node, onBlock, token);
    return;
  }
  ctx.audioWorklet.addModule(TAP_MODULE).then(
    () => {
      if (!tapIsCurrent(source, token)) return;
      const worklet = new AudioWorkletNode(ctx, 'pcm-tap', {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [1],
        processorOptions: { blockSize: TAP_BLOCK },
      });
      worklet.port.onmessage = (e) => onBlock(e.data);
      const sink = connectThroughSilence(ctx, node, worklet);
      sttProcessors[source] = {
        token,
        node,
        stop() {
          worklet.port.onmessage = null;
          detach(node, worklet);
          disconnectAll(worklet, sink);
        },
      };
    },
    (e) => {
      console.warn('[STT] AudioWorklet unavailable, using ScriptProcessor:', errorMessage(e));
      if (tapIsCurrent(source, token)) startScriptProcessorTap(source, ctx, node, onBlock, token);
    }
  );
}

function startScriptProcessorTap(source, ctx, node, onBlock, token) {
  const processor = ctx.createScriptProcessor(TAP_BLOCK, 1, 1);
  processor.onaudioprocess = (e) => onBlock(e.inputBuffer.getChannelData(0));
  const sink = connectThroughSilence(ctx, node, processor);
  sttProcessors[source] = {
    token,
    node,
    stop() {
      processor.onaudioprocess = null;
      detach(node, processor);
      disconnectAll(processor, sink);
    },
  };
}

function sourceStreaming(source) {
  return source === 'mic' ? micRealtimeActive : sttRealtimeActive;
}

// Streams the source's audio to its speech session while the source streams.
function startRealtimeAudioTap(source, ctx, stream) {
  const rate = ctx.sampleRate;
  startPcmTap(source, ctx, stream, (block) => {
    if (!sourceStreaming(source)) return;
    const pcm = resampleToInt16(block, rate);
    if (pcm.length === 0) return;
    try {
      api.sttStreamSend(source, pcm.buffer);
    } catch (e) {
      // the stream may be closing
    }
  });
}

function stopRealtimeAudioTap(source) {
  const tap = sttProcessors[source];
  if (!tap) return;
  sttProcessors[source] = null;
  tap.stop();
}

// Ends the realtime side of a source: its tap, its speech stream when it streams, and its live
// words in the sheet.
function stopRealtime(source, streaming) {
  stopRealtimeAudioTap(source);
  if (streaming) {
    try {
      api.sttStreamStop(source);
    } catch (e) {
      // the stream is going anyway
    }
  }
  sttSessionIds[source] = null;
  clearSttInterim(source);
}

// ---- messages of a speech session ----

// What one message means for the page (pure). `view` says which sources stream now and on
// which session. Null: the message changes nothing.
function sttMessageAction(msg, view) {
  if (!msg || typeof msg !== 'object') return null;
  const source = msg.source === 'mic' ? 'mic' : 'system';
  if (!view.live[source]) return null;
  const own = view.sessions[source];
  if (own !== null && own !== undefined && msg.sessionId !== undefined && msg.sessionId !== own) {
    return null;
  }
  switch (msg.type) {
    case 'reconnecting':
      return { source, kind: 'reconnecting' };
    case 'error':
      return {
        source,
        kind: 'failed',
        reason: typeof msg.message === 'string' && msg.message ? msg.message : 'stream error',
      };
    case 'closed':
      return { source, kind: 'failed', reason: 'stream closed' };
    case 'utteranceEnd':
      return { source, kind: 'utteranceEnd' };
    case 'transcript': {
      const text = typeof msg.transcript === 'string' ? msg.transcript.trim() : '';
      if (!text) return null;
      return { source, kind: msg.isFinal === true ? 'final' : 'interim', text };
    }
    default:
      return null;
  }
}

function handleSttTranscript(msg) {
  const action = sttMessageAction(msg, {
    live: { system: isListening && sttRealtimeActive, mic: isRecording && micRealtimeActive },
    sessions: sttSessionIds,
  });
  if (!action) return;
  const { source } = action;
  if (action.kind === 'reconnecting') {
    if (source === 'mic') setRoutineStatus('recording', 'Microphone reconnecting…');
    else setRoutineStatus('listening', 'Reconnecting…');
    return;
  }
  if (action.kind === 'failed') {
    if (source === 'mic') stopMicCapture({ reason: 'Microphone transcription stopped: ' + action.reason });
    else degradeRealtimeToBatch(action.reason);
    return;
  }
  if (action.kind === 'utteranceEnd') {
    const settled = heardSettle(heard[source]);
    if (settled.block === heard[source]) return;
    if (settled.final && typeof addTranscriptLine === 'function') {
      addTranscriptLine(settled.final, SPEAKER_OF[source]);
    }
    Object.assign(heard[source], settled.block);
    renderHeardRow(source);
    expandPanel();
    return;
  }
  expandPanel();
  const final = action.kind === 'final';
  Object.assign(heard[source], heardAddWords(heard[source], action.text, final));
  if (final && typeof addTranscriptLine === 'function') addTranscriptLine(action.text, SPEAKER_OF[source]);
  renderHeardRow(source);
}

// The system source's stream failed after it had started: go on with clips, once per stretch
// of listening, keeping what was heard.
function degradeRealtimeToBatch(reason) {
  if (!sttRealtimeActive || sttForceBatch) return;
  console.warn('[STT] realtime transcription failed, using clips:', reason);
  sttForceBatch = true;
  setRoutineStatus('listening', 'Standard transcription…');
  stopSystemAudioCapture();
  isListening = true;
  startSystemAudioCapture({ resume: true });
}

if (typeof module !== 'undefined') {
  module.exports = {
    sttLanguageLabel,
    resampleToInt16,
    resampleToFloat16k,
    sttMessageAction,
  };
}
