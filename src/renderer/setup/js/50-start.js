// Setup page: the start bar and the start of a session, the return after it, the sharing
// check, the update banner and the theme.

const RUNNING_TEXT = 'Vantrelo is running, the bar is on screen. End the session to come back here.';
const SESSION_ENDED_TEXT = 'Session ended. Change anything you like, then start again.';

const SHARE_NOTE = {
  linux:
    'On Linux the bar WILL be visible in a full-screen share; there is no way to hide it. ' +
    'Share a single window instead, and hide the bar any time with Ctrl+Shift+H.',
};
// The note's way to hide the bar, offered only where its shortcut is the program's.
const SHARE_NOTE_KEY_CLAUSE = ', and hide the bar any time with Ctrl+Shift+H.';
const SHARE_SEEN = {
  linux: 'What participants see: the bar is in the picture, so share a single window instead of the whole screen.',
};

// ---- pure parts ----

// The sharing note without its shortcut where the shortcut does nothing (`state`: the reply of
// "vantrelo:getWindowState"; one without a shortcut list keeps the note whole).
function shareNoteFor(note, state) {
  const list = state && Array.isArray(state.shortcuts) ? state.shortcuts : null;
  const works = !list || list.some((s) => s && s.action === 'toggle' && s.registered === true);
  return works ? note : String(note).replace(SHARE_NOTE_KEY_CLAUSE, '.');
}

function startDetailText(picked, info) {
  // A history that could not be read is said so whatever is picked, never taken for none.
  if (info.error) return info.error;
  if (picked === 'continue') return 'Continuing “' + info.continueTitle + '”';
  if (picked === 'history') return info.count + ' saved ' + (info.count === 1 ? 'chat' : 'chats') + ', pick when you start';
  return 'Nothing carried over';
}

const HISTORY_UNREADABLE = 'The conversation history could not be read';

// What the start choice says about a newest-first conversation list. `withMessages`: the store's
// own count of the conversations that have messages, of which the list may hold only some.
function startInfoFrom(conversations, withMessages) {
  const kept = (Array.isArray(conversations) ? conversations : []).filter(
    (c) => c && typeof c.messageCount === 'number' && c.messageCount > 0
  );
  const title = kept.length && typeof kept[0].title === 'string' && kept[0].title ? kept[0].title : 'Last chat';
  const counted = Number.isInteger(withMessages) && withMessages >= kept.length;
  return { continueTitle: title, count: counted ? withMessages : kept.length };
}

const trimmedOrNull = (v) => (typeof v === 'string' ? v.trim() : null);
const orNull = (v) => (v === undefined ? null : v);

// Every choice of the page, in the order the native side reads them; what the page could not
// read travels as null.
function buildStartPayload(s) {
  return {
    conversation: s.choiceShown && s.picked ? s.picked : 'new',
    model: orNull(s.model),
    language: orNull(s.language),
    translateTo: orNull(s.translateTo),
    chatMode: orNull(s.chatMode),
    resumeData: orNull(s.resumeData),
    jobDescription: trimmedOrNull(s.jobDescription),
    customInstructions: trimmedOrNull(s.customInstructions),
    extraInfo: trimmedOrNull(s.extraInfo),
    additionalInfo: trimmedOrNull(s.additionalInfo),
    extraFiles: orNull(s.extraFiles),
    autoListen: orNull(s.autoListen),
    showTranscript: orNull(s.showTranscript),
    minimizeToTray: orNull(s.minimizeToTray),
    startWithSystem: orNull(s.startWithSystem),
  };
}

// The settings this page shows that the bar may change during a session.
const BAR_SETTINGS = ['chatMode', 'model'];

function barSettingsOf(from) {
  const out = {};
  for (const key of BAR_SETTINGS) out[key] = from ? from[key] : undefined;
  return out;
}

// The stored values of the bar's settings that differ from those this page last read or sent:
// what the bar changed meanwhile.
function barSettingsChanged(seen, stored) {
  const out = {};
  if (!seen || !stored || typeof stored !== 'object') return out;
  for (const key of BAR_SETTINGS) {
    const v = stored[key];
    if (typeof v === 'string' && v && v !== seen[key]) out[key] = v;
  }
  return out;
}

function updateAvailableText(reply) {
  return 'Update available: v' + reply.latest + ' (you have v' + reply.current + ')';
}

function downloadingText(pct) {
  return pct === undefined ? 'Downloading update…' : 'Downloading update… ' + pct + '%';
}

// `unopened`: the paths of builds the desktop could not open or show (heard before the reply,
// or after).
function downloadResultText(reply, unopened) {
  if (!reply || !reply.ok) return (reply && reply.error) || 'Could not download the update.';
  const notOpened = unopened && unopened.has(reply.path);
  if (reply.revealed) {
    if (notOpened) return 'Downloaded and checked, but its folder could not be opened. The file is at ' + reply.path;
    return 'Downloaded and checked. The file is ready in the folder that just opened.';
  }
  if (notOpened) return 'Downloaded and checked, but nothing could open the installer. The file is at ' + reply.path;
  return 'Downloaded and checked. The installer is opening.';
}

function effectiveTheme(pref) {
  return pref === 'light' ? 'light' : 'dark';
}

function shareText(table, platform) {
  return Object.prototype.hasOwnProperty.call(table, platform) ? table[platform] : table.linux;
}

// ---- start choice ----

function pickedConversation() {
  const checked = dom.startChoice ? dom.startChoice.querySelector('input[name="start-conversation"]:checked') : null;
  return checked ? checked.value : '';
}

function paintStartDetail() {
  setText(dom.startChoiceDetail, startDetailText(pickedConversation(), startInfo));
}

async function initStartChoice() {
  let r;
  try {
    r = await api.conversations.list({ limit: 100 });
  } catch (e) {
    r = { success: false, error: HISTORY_UNREADABLE + ' (' + errorText(e) + ')' };
  }
  // A list that failed is not an empty one: the choice shows and says so.
  const info =
    r && r.success === false
      ? { continueTitle: 'Last chat', count: 0, error: r.error || HISTORY_UNREADABLE }
      : startInfoFrom(r && r.conversations, r && r.withMessages);
  if (!info.count && !info.error) return showEl(dom.startChoice, false);
  showEl(dom.startChoice, true);
  const fresh = dom.startChoice && dom.startChoice.querySelector('input[value="new"]');
  if (fresh) fresh.checked = true;
  startInfo = info;
  paintStartDetail();
}

// ---- start and return ----

function readStartChoices() {
  const checked = (el) => (el ? el.checked : undefined);
  return {
    choiceShown: !!dom.startChoice && !dom.startChoice.hidden,
    picked: pickedConversation(),
    model: selectedModel,
    language: inputValue(dom.selectLanguage),
    translateTo: inputValue(dom.selectTranslateTo),
    chatMode: inputValue(dom.selectDefaultMode),
    resumeData,
    jobDescription: inputValue(dom.inputJd),
    customInstructions: inputValue(dom.inputInstructions),
    extraInfo: inputValue(dom.inputExtraInfo),
    additionalInfo: inputValue(dom.inputAdditionalInfo),
    extraFiles,
    autoListen: checked(dom.chkAutoListen),
    showTranscript: checked(dom.chkShowTranscript),
    minimizeToTray: checked(dom.chkMinimizeTray),
    startWithSystem: checked(dom.chkStartSystem),
  };
}

async function start() {
  const url = (inputValue(dom.inputBaseUrl) || '').trim();
  if (!url || !hasToken) return statusError('Enter the server URL and token, then connect.');
  if (!selectedModel) return statusError('Connect and pick a model before starting.');
  setStatus('Starting...');
  setDisabled(dom.btnStart, true);
  const payload = buildStartPayload(readStartChoices());
  const r = await callApi(() => api.start(payload));
  if (r && r.success) {
    barSettingsSeen = barSettingsOf(payload);
    return showRunning();
  }
  statusError('Error: ' + ((r && r.error) || ''));
  setDisabled(dom.btnStart, false);
}

function showRunning() {
  setDisabled(dom.btnStart, true);
  setStatus(RUNNING_TEXT);
}

// The bar's own choices during the session (its mode, its model) were stored by the bar: a page
// that stayed open through the session (opened from the tray or the shortcut) shows them before
// Start can send what it showed before.
async function takeBarSettings() {
  if (!barSettingsSeen) return;
  const changed = barSettingsChanged(barSettingsSeen, await callApi(() => api.getConfig()));
  Object.assign(barSettingsSeen, changed);
  if (changed.chatMode !== undefined && dom.selectDefaultMode) {
    dom.selectDefaultMode.value = ChatModes.normalize(changed.chatMode);
    // The custom select, the context summary and the translation field follow.
    dom.selectDefaultMode.dispatchEvent(new Event('change'));
  }
  if (changed.model !== undefined) {
    selectedModel = changed.model;
    if (dom.manualModel && !dom.manualModel.hidden && dom.inputManualModel) {
      dom.inputManualModel.value = selectedModel;
      onManualModelInput();
    }
    buildModelGrid();
    updateModelDetail();
    updateFooter();
  }
}

async function readyToStartAgain() {
  await takeBarSettings();
  setDisabled(dom.btnStart, false);
  setStatus(SESSION_ENDED_TEXT);
  initStartChoice();
}

// ---- sharing check ----

async function runPrivacyCheck() {
  setDisabled(dom.btnPrivacyCheck, true);
  showEl(dom.privacyShot, false);
  setText(dom.privacyCaption, 'Capturing…');
  let r;
  try {
    r = await api.privacyCheck();
  } catch (e) {
    r = { success: false, thrown: errorText(e) };
  }
  if (r && r.success && typeof r.base64 === 'string' && r.base64) {
    if (dom.privacyShot) dom.privacyShot.src = 'data:' + (r.mimeType || 'image/jpeg') + ';base64,' + r.base64;
    showEl(dom.privacyShot, true);
    showEl(dom.shareCheckEmpty, false);
    setText(dom.btnPrivacyCheck, 'Check again');
    setText(dom.privacyCaption, shareText(SHARE_SEEN, api.platform));
  } else {
    const why = r && r.thrown !== undefined ? r.thrown : (r && r.error) || 'unknown error';
    setText(dom.privacyCaption, 'Could not capture: ' + why);
  }
  setDisabled(dom.btnPrivacyCheck, false);
}

// ---- updates ----

// The browser fallback of a failed download opens each reported address once, however often
// the download is retried.
let updateUrlOpened = '';

async function checkForUpdate() {
  let r;
  try {
    r = await api.checkUpdate();
  } catch (e) {
    return;
  }
  if (!r || typeof r !== 'object') return;
  if (r.current) setText(dom.footerVersion, 'v' + r.current);
  if (!r.updateAvailable) return;
  updateUrl = typeof r.url === 'string' ? r.url : '';
  setText(dom.updateText, updateAvailableText(r));
  showEl(dom.updateBanner, true);
}

async function downloadUpdate() {
  if (updating) return;
  updating = true;
  setDisabled(dom.btnUpdate, true);
  setText(dom.updateText, downloadingText());
  let r;
  try {
    r = await api.downloadUpdate();
  } catch (e) {
    r = { ok: false, error: errorText(e) };
  }
  updating = false;
  setDisabled(dom.btnUpdate, false);
  updateReply = r;
  setText(dom.updateText, downloadResultText(r, unopenedUpdates));
  if ((!r || !r.ok) && updateUrl && updateUrlOpened !== updateUrl) {
    updateUrlOpened = updateUrl;
    api.openExternal(updateUrl);
  }
}

// The desktop could not open what the native side handed to it: a downloaded build (the banner
// says where the file is) or the sign-in address (the gate shows it, to be opened by hand).
function onOpenFailed(p) {
  if (!p || typeof p.target !== 'string') return;
  if (p.what === 'signIn') {
    if (googleWaiting) gateSay(browserNotOpenedText(p.target));
    return;
  }
  if (p.what !== 'update') return;
  unopenedUpdates.add(p.target);
  if (!updating && updateReply && updateReply.path === p.target) {
    setText(dom.updateText, downloadResultText(updateReply, unopenedUpdates));
  }
}

function onUpdateProgress(p) {
  if (!updating) return;
  setText(dom.updateText, downloadingText(p && p.pct !== undefined ? p.pct : 0));
}

// ---- theme ----

function applyTheme(theme) {
  const root = document.documentElement;
  if (theme === 'light' || theme === 'dark') root.setAttribute('data-theme', theme);
  else root.removeAttribute('data-theme');
  const dark = effectiveTheme(theme) === 'dark';
  const btn = dom.tbTheme;
  if (!btn) return;
  const sun = btn.querySelector('[data-icon="sun"]');
  const moon = btn.querySelector('[data-icon="moon"]');
  if (sun) sun.toggleAttribute('hidden', !dark);
  if (moon) moon.toggleAttribute('hidden', dark);
  const label = dark ? 'Switch to light theme' : 'Switch to dark theme';
  btn.setAttribute('aria-label', label);
  btn.title = label;
}

function toggleTheme() {
  themePref = effectiveTheme(themePref) === 'dark' ? 'light' : 'dark';
  applyTheme(themePref);
  callApi(() => api.saveConfig({ theme: themePref }));
}

function onThemeChanged(theme) {
  themePref = theme === 'light' || theme === 'dark' ? theme : 'system';
  applyTheme(themePref);
}

// Pushed events are heard from the first moment of the page: the native side may send
// "vantrelo:sessionFinished" to a fresh page as soon as it has loaded.
function subscribePushes() {
  api.onSessionFinished(readyToStartAgain);
  api.onUpdateProgress(onUpdateProgress);
  api.onOpenFailed(onOpenFailed);
  api.onThemeChanged(onThemeChanged);
  api.onKeyringUnavailable(showKeyringNotice);
}

function bindStartAndTheme() {
  if (dom.btnStart) dom.btnStart.addEventListener('click', start);
  for (const radio of dom.startRadios || []) radio.addEventListener('change', paintStartDetail);
  callApi(() => api.isSessionActive()).then((active) => {
    if (active === true) showRunning();
  });
  const note = shareText(SHARE_NOTE, api.platform);
  setText(dom.shareCheckNote, note);
  callApi(() => api.getWindowState()).then((state) => setText(dom.shareCheckNote, shareNoteFor(note, state)));
  if (dom.btnOpenShare) dom.btnOpenShare.addEventListener('click', () => openModal(dom.modalShare));
  if (dom.btnPrivacyCheck) dom.btnPrivacyCheck.addEventListener('click', runPrivacyCheck);
  if (dom.btnUpdate) dom.btnUpdate.addEventListener('click', downloadUpdate);
  if (dom.btnUpdateDismiss) dom.btnUpdateDismiss.addEventListener('click', () => showEl(dom.updateBanner, false));
  if (dom.tbTheme) dom.tbTheme.addEventListener('click', toggleTheme);
  if (typeof window.matchMedia === 'function') {
    const mq = window.matchMedia('(prefers-color-scheme: dark)');
    const follow = () => {
      if (themePref !== 'light' && themePref !== 'dark') applyTheme('system');
    };
    if (mq.addEventListener) mq.addEventListener('change', follow);
  }
}

if (typeof module !== 'undefined') {
  module.exports = {
    RUNNING_TEXT,
    shareNoteFor,
    startDetailText,
    startInfoFrom,
    buildStartPayload,
    barSettingsChanged,
    updateAvailableText,
    downloadingText,
    downloadResultText,
    effectiveTheme,
    shareText,
  };
}
