// Setup page: shared state, texts and the small pure helpers every part of the page uses.
// The page's files are joined in name order into one classic script; only 90-boot.js touches
// the document at load.
'use strict';

const api = typeof window !== 'undefined' ? window.Vantrelo : undefined;

// Every element the page drives, resolved once at load (90-boot.js); a missing one is skipped.
const dom = {};

// Plainly not an address: no white space or "@" in the parts, one "@", a dot after it.
const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// Page state.
let themePref = 'system';
let isPortable = false;
let selectedModel = '';
let serverUrlUnlocked = false;
let discoveredModels = [];
let detecting = false;
let lastFetched = '';
let resumeData = null;
let extraFiles = [];
let keyValid = false;
let hasToken = false;
let storedServerUrl = '';
let googleWaiting = false;
let contextReady = false;
let updateUrl = '';
let updating = false;
// Paths of downloaded builds the desktop could not open, and the reply the banner reports.
const unopenedUpdates = new Set();
let updateReply = null;
let startInfo = { continueTitle: '', count: 0 };
// The bar's settings as this page last read or sent them (null until it has read them).
let barSettingsSeen = null;

function escapeHtml(text) {
  return String(text == null ? '' : text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function isEmail(text) {
  return EMAIL_RE.test(String(text == null ? '' : text));
}

// Letter case of the scheme is ignored: "HTTPS://host" passes.
function hasWebScheme(url) {
  return /^https?:\/\//i.test(String(url == null ? '' : url));
}

function stripTrailingSlashes(url) {
  return String(url == null ? '' : url).replace(/\/+$/, '');
}

// Host with port, or "" when the text is not a URL.
function hostOf(url) {
  try {
    return new URL(String(url)).host;
  } catch (e) {
    return '';
  }
}

// Digit grouping of the page's locale.
function groupDigits(n) {
  return typeof n === 'number' ? n.toLocaleString() : String(n);
}

// A rejected call reads like a failed reply carrying the native text.
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

async function callApi(fn) {
  try {
    return await fn();
  } catch (e) {
    return { success: false, ok: false, error: errorText(e) };
  }
}

// ---- small DOM helpers (each skips a missing element) ----

function setText(el, text) {
  if (el) el.textContent = text;
}

function showEl(el, on) {
  if (el) el.hidden = !on;
}

function setDisabled(el, off) {
  if (el) el.disabled = !!off;
}

function inputValue(el) {
  return el ? el.value : undefined;
}

// A run without the desktop keyring stores sign-in and history in the clear: both status lines
// say so for as long as the run lasts. Progress and success texts leave it standing; the page's
// errors and refusals show in its place until the next routine text.
const KEYRING_UNAVAILABLE_TEXT =
  'The keyring is not available: sign-in and history are stored unencrypted on this computer';
let keyringNotice = '';
let statusIsError = false;
let gateIsError = false;
let routineStatus = '';

// The footer's line carries the notice on the home screen; at the gate the gate's line does.
function paintStatus() {
  if (statusIsError) return;
  const gated =
    typeof document !== 'undefined' && !!document.body && document.body.classList.contains('is-gated');
  setText(dom.status, keyringNotice && !gated ? keyringNotice : routineStatus);
}

// A routine text of the status line: progress, success, the running state.
function setStatus(text) {
  statusIsError = false;
  routineStatus = text;
  paintStatus();
}

// An error or a refusal the user has to see now.
function statusError(text) {
  statusIsError = true;
  setText(dom.status, text);
}

function showKeyringNotice() {
  if (keyringNotice) return;
  keyringNotice = KEYRING_UNAVAILABLE_TEXT;
  paintStatus();
  if (!gateIsError) setText(dom.gateStatus, keyringNotice);
}

if (typeof module !== 'undefined') {
  module.exports = {
    EMAIL_RE,
    escapeHtml,
    isEmail,
    hasWebScheme,
    stripTrailingSlashes,
    hostOf,
    groupDigits,
    errorText,
  };
}
