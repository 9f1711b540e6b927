// The overlay page: the heads-up display of a session. This file holds what every concern of
// the page shares: the page API, the element map, the page state and the constants.
'use strict';

const api = typeof window !== 'undefined' ? window.Vantrelo : undefined;

// ---- constants ----

const HEARD_SOURCES = ['system', 'mic'];
const HEARD_MAX_CHARS = 1500;
const SPEAKER_OF = { system: 'interviewer', mic: 'candidate' };
const SYS_SILENCE_THRESHOLD = 15;
const SYS_SILENCE_DURATION = 1000;
const SYS_MIN_CHUNK_MS = 800;
const SYS_MAX_CHUNK_MS = 30000;
const HISTORY_PAGE = 50;
const FONT_SCALES = [0.85, 1, 1.15, 1.3, 1.5];
const TX_MAX = 500;
const TX_JOIN_MS = 30000;

// ---- page state ----

let messages = [];
let currentAiId = null;
let conversationId = null;
let streaming = false;
let sendQueued = false;
let sessionEnded = false;
let isRecording = false;
let isListening = false;
let config = {};
let sessionStart = null;
let totalTokens = 0;
let panelExpanded = false;
let focusMode = false;
let chatMode = 'general';
let openDropdown = null;
let pendingRegionCrop = null;
let regionDisplayWidth = 0;
let pendingImages = [];
let attachmentContext = [];
let userScrolledUp = false;
const heard = {
  system: { buffer: '', live: '', settled: false },
  mic: { buffer: '', live: '', settled: false },
};

// System-audio capture.
let isSystemAudioCapturing = false;
let systemAudioStream = null;
let systemAudioRecorder = null;
let systemAudioContext = null;
let systemAudioAnalyser = null;
let systemVadTimeout = null;
let systemAudioQueue = [];
let isProcessingSystemAudio = false;
let chunkStartTime = Date.now();

// Realtime transcription.
let sttRealtimeActive = false;
const sttProcessors = { system: null, mic: null };
let micStream = null;
let micContext = null;
let micRealtimeActive = false;
let sttForceBatch = false;

// ---- elements ----

// Element ids by the key the page keeps them under; resolved once at boot. A missing element
// is simply absent from the map.
const DOM_IDS = {
  appShell: 'app-shell',
  hudBar: 'hud-bar',
  listenToggle: 'listen-toggle',
  micToggle: 'mic-toggle',
  statusPill: 'status-pill',
  statusText: 'status-text',
  sessionTimer: 'session-timer',
  btnEndSession: 'btn-end-session',
  opacitySlider: 'tb-opacity-slider',
  opacityValue: 'tb-opacity-value',
  btnTheme: 'btn-theme',
  btnTogglePanel: 'btn-toggle-panel',
  panelToggleIcon: 'panel-toggle-icon',
  thinkingBar: 'thinking-bar',
  responsePanel: 'response-panel',
  btnMode: 'btn-mode',
  modeLabel: 'mode-label',
  chatMode: 'chat-mode',
  conversationTitle: 'conversation-title',
  modelSelect: 'model-select',
  latencyBadge: 'latency-badge',
  tokenBadge: 'token-badge',
  btnViewFull: 'btn-view-full',
  btnViewFocus: 'btn-view-focus',
  fontScaleDown: 'font-scale-down',
  fontScaleValue: 'font-scale-value',
  fontScaleUp: 'font-scale-up',
  btnToggleTranscript: 'btn-toggle-transcript',
  btnNewChat: 'btn-new-chat',
  btnHistory: 'btn-history',
  btnExport: 'btn-export',
  transcriptStrip: 'transcript-strip',
  btnTranscriptClose: 'btn-transcript-close',
  transcriptFeed: 'transcript-feed',
  historyPanel: 'history-panel',
  btnHistoryClose: 'btn-history-close',
  historyList: 'history-list',
  chat: 'chat',
  pendingAttachments: 'pending-attachments',
  urlRow: 'url-row',
  inputUrl: 'input-url',
  btnUrlAttach: 'btn-url-attach',
  btnUrlCancel: 'btn-url-cancel',
  composer: 'composer',
  questionInput: 'question-input',
  btnAsk: 'btn-ask',
  fileImage: 'file-image',
  filePdf: 'file-pdf',
  fileDocx: 'file-docx',
  fileTxt: 'file-txt',
  fileAudio: 'file-audio',
  regionSelector: 'region-selector',
  regionBox: 'region-box',
  regionCancel: 'region-cancel',
};

const HEARD_IDS = {
  system: { row: 'heard-row', text: 'heard-text', use: 'heard-use', ask: 'heard-ask', dismiss: 'heard-dismiss' },
  mic: {
    row: 'heard-row-mic',
    text: 'heard-text-mic',
    use: 'heard-use-mic',
    ask: 'heard-ask-mic',
    dismiss: 'heard-dismiss-mic',
  },
};

const dom = { heard: { system: {}, mic: {} } };

function resolveElements(doc) {
  for (const [key, id] of Object.entries(DOM_IDS)) {
    const el = doc.getElementById(id);
    if (el) dom[key] = el;
  }
  for (const source of HEARD_SOURCES) {
    for (const [key, id] of Object.entries(HEARD_IDS[source])) {
      const el = doc.getElementById(id);
      if (el) dom.heard[source][key] = el;
    }
  }
}

// Adds a listener when the element exists; a control missing from the page is skipped.
function listenTo(el, type, fn) {
  if (el) el.addEventListener(type, fn);
}

// ---- helpers ----

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeHtml(text) {
  if (text === null || text === undefined) return '';
  return String(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// The text of a failure, whether the native side rejected with a plain text or code threw.
function errorMessage(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string' && e.message) return e.message;
  return String(e);
}

if (typeof module !== 'undefined') {
  module.exports = { escapeHtml, errorMessage, FONT_SCALES, HEARD_SOURCES, DOM_IDS, HEARD_IDS };
}
