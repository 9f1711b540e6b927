// A session on the page: the status pill and the thinking bar, the session timer, End and the
// next session on the same page, what is live reported to the native side (the tray), the
// pushed events, keyboard focus, the cursor classes and the stutter probe.

const STATUS_TEXTS = {
  idle: 'Ready',
  listening: 'Listening',
  thinking: 'Thinking',
  answering: 'Answering',
  recording: 'Recording',
};

const SERVER_UNREACHABLE = 'Server unreachable. Check Setup';
const LONG_TASK_REPORT_MS = 30000;
const TIMER_TICK_MS = 1000;

let timerHandle = null;

function statusTextFor(state, text) {
  if (text !== undefined && text !== null && text !== '') return String(text);
  return STATUS_TEXTS[state] || 'Ready';
}

// The reason a source stopped by itself, or what this desktop does not allow (source
// 'desktop'), while the pill shows it: {source, text}, else null. The routine statuses of
// listening do not replace it; any other status does.
let statusNotice = null;

// The pill's word can drop on narrow windows; its accessible label keeps the text.
function setStatus(state, text) {
  statusNotice = null;
  const shown = statusTextFor(state, text);
  if (dom.statusPill) {
    dom.statusPill.className = 'status-pill status-pill--' + state;
    dom.statusPill.setAttribute('aria-label', shown);
    // The whole text on hover, where a long one is cut after two lines.
    dom.statusPill.title = shown;
  }
  if (dom.statusText) dom.statusText.textContent = shown;
  showThinkingBar(state === 'thinking' || state === 'answering');
}

// What the pill says when nothing else holds it: what records (`live`: {system, mic}), the
// other side first, as after an answer.
function restingStatus(live) {
  if (live && live.system) return { state: 'listening', text: 'Listening…' };
  if (live && live.mic) return { state: 'recording', text: 'Microphone on' };
  return { state: 'idle', text: STATUS_TEXTS.idle };
}

function recordingNow() {
  return { system: isSystemAudioCapturing, mic: isRecording };
}

function showWhatRecords() {
  const shown = restingStatus(recordingNow());
  setStatus(shown.state, shown.text);
}

// A source was switched off: the pill tells what still records, whatever notice stood. With
// nothing recording, an answer under way keeps its own status, and takes the pill back from a
// notice.
function showWhatRecordsAfterStop() {
  if (isSystemAudioCapturing || isRecording || (!streaming && !currentAiId)) showWhatRecords();
  else if (statusNotice) setStatus('answering');
}

// A source stopped by itself: its reason stays in the pill until the user acts. The dot goes
// on telling what records.
function setStatusNotice(source, text, state = restingStatus(recordingNow()).state) {
  setStatus(state, text);
  statusNotice = { source, text: String(text) };
}

// What listening says of itself as it goes (listening, reconnecting, transcribing, the switch
// to clips): it gives way to a notice still on show.
function setRoutineStatus(state, text) {
  if (statusNotice) return;
  setStatus(state, text);
}

// The user acted on the source: its notice no longer holds the pill, nor does the desktop's,
// which has been read by then.
function releaseStatusNotice(source) {
  if (statusNotice && (statusNotice.source === source || statusNotice.source === 'desktop')) statusNotice = null;
}

function showThinkingBar(on) {
  if (dom.thinkingBar) dom.thinkingBar.hidden = !on;
}

// ---- session timer ----

// "MM:SS" under an hour, "H:MM:SS" from an hour on.
function formatElapsed(totalSeconds) {
  const s = Math.max(0, Math.floor(Number(totalSeconds) || 0));
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}:${two(m)}:${two(s % 60)}`;
  return `${two(m)}:${two(s % 60)}`;
}

function paintTimer() {
  if (!dom.sessionTimer) return;
  const since = sessionStart === null ? Date.now() : sessionStart;
  dom.sessionTimer.textContent = formatElapsed((Date.now() - since) / 1000);
}

// The timer's start is kept with the page's session storage, which outlives the page: when the
// engine process under the page dies and the page is loaded again during a session, the
// session's time goes on from its own start rather than from the reload.
const SESSION_START_KEY = 'vantrelo.sessionStart';

function keptSessionStart() {
  try {
    const kept = Number(window.sessionStorage.getItem(SESSION_START_KEY));
    return Number.isFinite(kept) && kept > 0 ? kept : null;
  } catch (e) {
    return null;
  }
}

function keepSessionStart(start) {
  try {
    if (start === null) window.sessionStorage.removeItem(SESSION_START_KEY);
    else window.sessionStorage.setItem(SESSION_START_KEY, String(start));
  } catch (e) {
    // No storage: the timer counts from this page's own start.
  }
}

function runTimerFrom(start) {
  sessionStart = start;
  keepSessionStart(start);
  paintTimer();
  timerHandle = setInterval(paintTimer, TIMER_TICK_MS);
}

function initSessionTimer() {
  if (timerHandle !== null) clearInterval(timerHandle);
  timerHandle = null;
  sessionStart = null;
  keepSessionStart(null);
  paintTimer();
  if (dom.sessionTimer) dom.sessionTimer.classList.remove('hud-timer--stopped');
}

// At the page's start: a session that was counting when an earlier page of this window died
// goes on counting; else the timer starts afresh.
function resumeSessionTimer() {
  const kept = keptSessionStart();
  initSessionTimer();
  if (kept !== null) runTimerFrom(Math.min(kept, Date.now()));
}

function startSessionTimer() {
  if (dom.sessionTimer) dom.sessionTimer.classList.remove('hud-timer--stopped');
  if (timerHandle !== null) return;
  runTimerFrom(Date.now());
}

function stopSessionTimer() {
  if (timerHandle !== null) clearInterval(timerHandle);
  timerHandle = null;
  keepSessionStart(null);
  paintTimer();
  if (dom.sessionTimer) dom.sessionTimer.classList.add('hud-timer--stopped');
}

// ---- what is live ----

function listenSwitchOn() {
  return !!(dom.listenToggle && dom.listenToggle.checked);
}

function isSessionActive() {
  return listenSwitchOn() || isSystemAudioCapturing || isRecording || !!currentAiId;
}

// Called on every change of a capture state, so the tray is told at once and never polls.
function reportSessionState() {
  const active = isSessionActive();
  if (active) startSessionTimer();
  if (typeof renderTranscript === 'function') renderTranscript();
  if (api) api.reportSessionState({ listening: listenSwitchOn() || isSystemAudioCapturing, mic: isRecording });
  if (dom.btnEndSession) dom.btnEndSession.classList.toggle('active', active);
}

// ---- the back end, the launch settings and the listen switch ----

async function checkServerReachable() {
  let reply = null;
  try {
    reply = await api.checkServer();
  } catch (e) {
    reply = null;
  }
  if (!reply || reply.ok !== true) setStatus('idle', SERVER_UNREACHABLE);
}

function transcriptIsOpen() {
  return typeof txOpen !== 'undefined' && txOpen === true;
}

// Opens or closes the transcript without saving that choice.
function followTranscript(open) {
  if (typeof toggleTranscript === 'function') return toggleTranscript(open, { remember: false });
  return undefined;
}

async function applyLaunchConfig() {
  const show = config.showTranscript === true;
  if (dom.btnToggleTranscript) dom.btnToggleTranscript.hidden = !show;
  if (!show) {
    if (transcriptIsOpen()) await followTranscript(false);
  } else if (config.transcriptOpen === true && panelExpanded && !transcriptIsOpen()) {
    await followTranscript(true);
  }
  if (config.autoListen === true) {
    if (typeof clearSourceStopped === 'function') clearSourceStopped('system');
    if (dom.listenToggle) dom.listenToggle.checked = true;
    sttForceBatch = false;
    isListening = true;
    if (typeof startSystemAudioCapture === 'function') await startSystemAudioCapture();
    else reportSessionState();
  }
}

function onListenToggle() {
  if (typeof clearSourceStopped === 'function') clearSourceStopped('system');
  if (listenSwitchOn()) {
    // A fresh Listen tries realtime transcription before any fallback.
    sttForceBatch = false;
    isListening = true;
    if (typeof startSystemAudioCapture === 'function') startSystemAudioCapture();
  } else {
    isListening = false;
    if (typeof stopSystemAudioCapture === 'function') stopSystemAudioCapture();
    showWhatRecordsAfterStop();
  }
  reportSessionState();
}

// The tray's and the shortcut's "pause": the switch's own handler does the work.
function onTriggerToggleListen() {
  if (!dom.listenToggle) return;
  dom.listenToggle.checked = !dom.listenToggle.checked;
  dom.listenToggle.dispatchEvent(new Event('change', { bubbles: true }));
}

// ---- End and the next session ----

async function endSession() {
  // A send queued behind the running answer belongs to this session: drop it before the
  // answer's end can flush it.
  sendQueued = false;
  for (const stop of [
    typeof stopSystemAudioCapture === 'function' ? stopSystemAudioCapture : null,
    typeof stopMicCapture === 'function' ? stopMicCapture : null,
  ]) {
    try {
      if (stop) await stop();
    } catch (e) {
      console.warn('[overlay] stop capture:', errorMessage(e));
    }
  }
  isListening = false;
  if (dom.listenToggle) dom.listenToggle.checked = false;
  if (typeof clearSourceStopped === 'function') HEARD_SOURCES.forEach(clearSourceStopped);
  // A region selection gives the display back before the window is hidden.
  if (typeof regionOccurs === 'function') regionOccurs('session-end');
  pendingRegionCrop = null;

  let reply = null;
  try {
    reply = await api.endSession();
  } catch (e) {
    console.warn('[overlay] endSession:', errorMessage(e));
    reply = null;
  }

  if (currentAiId) {
    const msg = messages.find((m) => m.id === currentAiId);
    if (msg) msg.status = 'interrupted';
    currentAiId = null;
    cancelStreamPaint();
    showMessages(msg ? [msg] : []);
  }
  streaming = false;
  sendQueued = false;
  pendingImages = [];
  attachmentContext = [];
  if (typeof refreshPendingAttachmentsUI === 'function') refreshPendingAttachmentsUI();
  if (dom.btnAsk) dom.btnAsk.disabled = false;
  showThinkingBar(false);

  stopSessionTimer();
  setStatus('idle', 'Session ended');
  reportSessionState();
  sessionEnded = true;
  api.finishSession();
  return reply;
}

async function onLoadConversation(payload) {
  if (!payload) return;
  if (sessionEnded) {
    sessionEnded = false;
    // What the ended session heard is not this one's. Emptied before the configuration's mode
    // is applied: entering Verbatim stores a settled block, and the conversation still on
    // screen then is the ended one.
    if (typeof dismissHeard === 'function') dismissHeard();
    setStatus('idle');
    initSessionTimer();
    await loadConfig();
  }
  // The session's conversation is not the user's switch: what they attached meanwhile stays.
  if (payload.id) await loadConversationById(payload.id, { keepComposer: true });
  else applyConversation(null, { keepComposer: true });
  if (payload.openHistory === true) await openHistory();
}

// ---- keyboard focus ----

// A press in the composer while the window lacks the keyboard asks the native side for it.
function onComposerPress() {
  if (!document.hasFocus()) api.enterTyping();
}

function onTriggerFocusComposer() {
  expandPanel();
  if (dom.questionInput) dom.questionInput.focus();
}

// ---- pushed texts, theme and cursor ----

// A pushed text is work under way when it ends in an ellipsis ("Capturing screen..."); any other
// reports a step that has ended ("Saved ... to ~/Downloads", "Screen capture failed") and
// leaves the bar at rest, with no pulsing dot or thinking bar left behind.
function pushedStatusState(text) {
  return /(\.\.\.|…)$/.test(text) ? 'thinking' : 'idle';
}

// At rest, the dot tells what records.
function onStatusPush(text) {
  const shown = typeof text === 'string' ? text : '';
  const state = pushedStatusState(shown.trim());
  setStatus(state === 'idle' ? restingStatus(recordingNow()).state : state, shown);
}

function onThemeChanged(theme) {
  config.theme = theme;
  applyTheme(theme);
}

// This platform always shows the native pointer; only a masked request hides it.
function onCursorNative() {
  document.documentElement.classList.add('cursor-native');
}

function onCursorMasked(masked) {
  document.documentElement.classList.toggle('cursor-masked', masked === true);
}

// ---- stutter probe ----

function startLongTaskProbe() {
  if (typeof PerformanceObserver === 'undefined' || !api || typeof api.reportPerf !== 'function') {
    return;
  }
  const supported = PerformanceObserver.supportedEntryTypes || [];
  if (!supported.includes('longtask')) return;
  let stats = { longTasks: 0, maxMs: 0, totalMs: 0 };
  try {
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        stats.longTasks += 1;
        stats.totalMs += entry.duration;
        stats.maxMs = Math.max(stats.maxMs, entry.duration);
      }
    });
    observer.observe({ entryTypes: ['longtask'] });
  } catch (e) {
    return;
  }
  setInterval(() => {
    if (stats.longTasks === 0) return;
    const report = stats;
    stats = { longTasks: 0, maxMs: 0, totalMs: 0 };
    api.reportPerf(report);
  }, LONG_TASK_REPORT_MS);
}

// ---- subscriptions ----

// Subscribes every [page-API method, handler] pair. A handler's failure is logged, never
// left to break the page.
function bindIpc(subscriptions) {
  document.documentElement.classList.add('cursor-native');
  if (!api) return;
  for (const [method, handler] of subscriptions) {
    if (typeof api[method] !== 'function') continue;
    api[method]((payload) => {
      try {
        const done = handler(payload);
        if (done && typeof done.catch === 'function') {
          done.catch((e) => console.error(`[overlay] ${method}:`, errorMessage(e)));
        }
      } catch (e) {
        console.error(`[overlay] ${method}:`, errorMessage(e));
      }
    });
  }
  startLongTaskProbe();
}

if (typeof module !== 'undefined') {
  module.exports = { formatElapsed, statusTextFor, pushedStatusState, restingStatus };
}
