// What this desktop lets the bar do, as the native side found it at start: whether the bar stays
// on top of other windows, and which global shortcuts are the program's here. The composer
// offers its key only where it works, and the status line says once what does not.

const COMPOSER_KEY_HINT = ' (Ctrl+Shift+T)';
// Short enough for the status pill at the bar's narrowest.
const NOT_ON_TOP_TEXT = 'Bar cannot stay on top on this desktop';
const NO_SHORTCUTS_TEXT = 'Shortcuts not available on this desktop';
const NOT_ON_TOP_NOR_SHORTCUTS_TEXT = 'This desktop: no bar on top, no shortcuts';

// Whether the shortcut of `action` is registered, by the reply of "vantrelo:getWindowState".
// A reply without the list (an older native side) counts every shortcut as working.
function shortcutWorks(state, action) {
  const list = state && Array.isArray(state.shortcuts) ? state.shortcuts : null;
  if (!list) return true;
  return list.some((s) => s && s.action === action && s.registered === true);
}

// The one status text about what this desktop does not allow; empty where it allows it all.
function desktopNotice(state) {
  if (!state || typeof state !== 'object') return '';
  const notOnTop = state.alwaysOnTop === false;
  const list = Array.isArray(state.shortcuts) ? state.shortcuts.filter((s) => s && typeof s === 'object') : [];
  const missing = list.filter((s) => s.registered !== true);
  const noShortcuts = list.length > 0 && missing.length === list.length;
  if (notOnTop && noShortcuts) return NOT_ON_TOP_NOR_SHORTCUTS_TEXT;
  if (noShortcuts) return NO_SHORTCUTS_TEXT;
  const keys = missing.map((s) => String(s.keys || '')).filter((k) => k);
  const some = keys.length ? (keys.length === 1 ? 'Shortcut' : 'Shortcuts') + ' not available: ' + keys.join(', ') : '';
  if (notOnTop) return some ? NOT_ON_TOP_TEXT + '. ' + some : NOT_ON_TOP_TEXT;
  return some;
}

// The composer's placeholder, without its key where the key does nothing.
function composerPlaceholder(text, typeKeyWorks) {
  const s = String(text || '');
  return typeKeyWorks ? s : s.replace(COMPOSER_KEY_HINT, '');
}

let desktopState = null;
let desktopStateAsked = null;
let desktopNoticeSaid = false;

// At boot: the composer's key hint follows the desktop at once.
function applyDesktopSupport() {
  desktopStateAsked = askDesktopState();
  return desktopStateAsked;
}

async function askDesktopState() {
  if (!api || typeof api.getWindowState !== 'function') return;
  try {
    desktopState = await api.getWindowState();
  } catch (e) {
    desktopState = null;
  }
  if (dom.questionInput) {
    dom.questionInput.placeholder = composerPlaceholder(
      dom.questionInput.placeholder,
      shortcutWorks(desktopState, 'type')
    );
  }
}

// Whether the notice may take the status line from what it shows: the resting states only,
// never a failure or a step under way, which stay until the user acts.
function noticeMayReplace(state, text) {
  if (state === 'listening' || state === 'recording') return true;
  return state === 'idle' && text === statusTextFor('idle');
}

// Once, when the first session has come in and the status line has rested a moment in a
// resting state, with no start of a source under way (the launch settings and the speech
// service set theirs first): the notice takes it in the state the pill is in. Listening's
// routine statuses do not take it back; a source starting or stopping, or any other status,
// does.
const NOTICE_QUIET_MS = 2000;
let desktopNoticeWaiting = false;

async function sayDesktopNoticeOnce() {
  if (desktopStateAsked) await desktopStateAsked;
  const text = desktopNotice(desktopState);
  if (desktopNoticeSaid || desktopNoticeWaiting || !text) return;
  desktopNoticeWaiting = true;
  let timer = null;
  let observer = null;
  const pillState = () => {
    const m = /status-pill--(\w+)/.exec(dom.statusPill ? dom.statusPill.className : '');
    return m ? m[1] : 'idle';
  };
  const say = () => {
    timer = null;
    const state = pillState();
    if (desktopNoticeSaid || !noticeMayReplace(state, dom.statusText ? dom.statusText.textContent : '')) return;
    // Never over another notice, nor before a start has said what records: that would take the
    // notice back at once.
    if (statusNotice || (typeof captureStarting === 'function' && captureStarting())) return;
    desktopNoticeSaid = true;
    if (observer) observer.disconnect();
    setStatusNotice('desktop', text, state);
  };
  const wait = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(say, NOTICE_QUIET_MS);
  };
  if (typeof MutationObserver === 'function' && dom.statusText) {
    observer = new MutationObserver(wait);
    observer.observe(dom.statusText, { childList: true, characterData: true, subtree: true });
  }
  wait();
}

if (typeof module !== 'undefined') {
  module.exports = { shortcutWorks, desktopNotice, composerPlaceholder, noticeMayReplace };
}
