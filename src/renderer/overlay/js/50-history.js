// The conversation on screen: showing a stored conversation (at boot, by id, or none), making
// sure of one before a question is stored, New chat, the strip's title and the history list.

let historyCache = [];
let historyCursor = null;
let historyEdit = null;
// Why the last page of the list could not be read, or null: shown in the list, never an empty one.
let historyError = null;

const HISTORY_UNREADABLE = 'The conversation history could not be read';

const MESSAGE_FIELDS = [
  'id', 'role', 'content', 'isMarkdown', 'images', 'fullFileContent', 'context', 'status', 'error',
  'who', 'timestamp', 'raw',
];

// The page's record of a stored message: its known fields, content "" when it has none.
function messageRecordOf(stored) {
  const rec = {};
  for (const key of MESSAGE_FIELDS) if (stored[key] !== undefined) rec[key] = stored[key];
  if (typeof rec.content !== 'string') rec.content = '';
  return rec;
}

function updateConversationTitle(title) {
  if (dom.conversationTitle) dom.conversationTitle.textContent = title || 'Conversation';
}

// What the user put into the composer and has not sent: the pictures, the pending context
// and the previews of the files among it (not stored yet), to be kept across a load.
function composerAttachments() {
  const context = attachmentContext.filter((c) => c && c._pending);
  const previews = new Set(context.map((c) => c._preview).filter(Boolean));
  return {
    images: pendingImages,
    context,
    previews: messages.filter((m) => m._unsaved && previews.has(m.id)),
  };
}

// Shows a conversation record, or none with null, resetting everything that belongs to the
// conversation that was on screen. `opts.keepComposer`: the load is not the user's switch of
// conversations (the one a session starts with, or the active one at boot), which may come
// after the user has already attached something: what the composer holds stays theirs and
// goes with their next question.
function applyConversation(rec, opts) {
  const kept = opts && opts.keepComposer ? composerAttachments() : null;
  conversationId = rec && rec.id ? rec.id : null;
  messages = rec && Array.isArray(rec.messages) ? rec.messages.filter(Boolean).map(messageRecordOf) : [];
  attachmentContext = kept ? kept.context : [];
  pendingImages = kept ? kept.images : [];
  if (kept) {
    const shown = new Set(messages.map((m) => m.id));
    for (const m of kept.previews) if (!shown.has(m.id)) messages.push(m);
  }
  renderCache.clear();
  cancelStreamPaint();
  totalTokens = 0;
  if (typeof dismissHeard === 'function') dismissHeard();
  currentAiId = null;
  streaming = false;
  sendQueued = false;
  if (dom.tokenBadge) dom.tokenBadge.textContent = '0 tok';
  if (dom.btnAsk) dom.btnAsk.disabled = false;
  showThinkingBar(false);
  if (typeof txClear === 'function') txClear();
  if (rec && rec.mode) {
    const mode = normalizeMode(rec.mode);
    if (mode !== chatMode) {
      chatMode = mode;
      renderChatMode();
    }
  }
  updateConversationTitle(rec ? rec.title : '');
  closeHistory();
  if (typeof refreshPendingAttachmentsUI === 'function') refreshPendingAttachmentsUI();
  renderMessages();
}

async function loadActiveConversation() {
  try {
    const reply = await api.conversations.getActive();
    if (reply && reply.success && reply.conversation) applyConversation(reply.conversation, { keepComposer: true });
  } catch (e) {
    console.warn('[overlay] active conversation:', errorMessage(e));
  }
}

// The conversation a send goes to: the one on screen, else the active one, else a new one.
async function ensureConversation() {
  if (conversationId) return conversationId;
  try {
    const active = await api.conversations.getActive();
    if (active && active.success && active.conversation && active.conversation.id) {
      conversationId = active.conversation.id;
      return conversationId;
    }
    const made = await api.conversations.create(chatMode);
    if (made && made.conversation && made.conversation.id) {
      conversationId = made.conversation.id;
      updateConversationTitle(made.conversation.title);
    }
  } catch (e) {
    console.warn('[overlay] conversation:', errorMessage(e));
  }
  return conversationId;
}

// `opts` as for applyConversation.
async function loadConversationById(id, opts) {
  let reply = null;
  try {
    reply = await api.conversations.setActive(id);
  } catch (e) {
    reply = null;
  }
  if (!reply || reply.success !== true) {
    setStatus('idle', 'That conversation is no longer available');
    await openHistory();
    return;
  }
  try {
    const got = await api.conversations.get(id);
    if (got && got.success && got.conversation) applyConversation(got.conversation, opts);
  } catch (e) {
    console.warn('[overlay] conversation:', errorMessage(e));
  }
}

async function newChat() {
  try {
    const reply = await api.conversations.create(chatMode);
    if (reply && reply.conversation) applyConversation(reply.conversation);
  } catch (e) {
    console.warn('[overlay] new chat:', errorMessage(e));
  }
}

// ---- history list ----

function historyShown() {
  return !!(dom.historyPanel && !dom.historyPanel.hidden);
}

async function openHistory() {
  const opening = !historyShown();
  historyCache = [];
  historyCursor = null;
  historyEdit = null;
  await loadHistoryPage(false);
  if (dom.historyPanel) dom.historyPanel.hidden = false;
  // Each opening reads the first page again and shows it from the newest row: the list keeps
  // the scroll of its last opening otherwise. A reload while it shows (after a rename or a
  // delete) leaves the reader where they were.
  if (opening && dom.historyList) dom.historyList.scrollTop = 0;
  expandPanel();
}

function closeHistory() {
  historyEdit = null;
  if (dom.historyPanel) dom.historyPanel.hidden = true;
}

async function loadHistoryPage(more) {
  const query = more && historyCursor ? { limit: HISTORY_PAGE, cursor: historyCursor } : { limit: HISTORY_PAGE };
  let reply;
  try {
    reply = await api.conversations.list(query);
  } catch (e) {
    reply = { success: false, error: HISTORY_UNREADABLE + ' (' + errorMessage(e) + ')' };
  }
  const saidBefore = historyError !== null;
  historyError = reply && reply.success === false ? reply.error || HISTORY_UNREADABLE : null;
  if (historyError) {
    console.warn('[overlay] history:', historyError);
    // The rows read before stay, and the button for older ones offers to try again.
    renderHistoryList(historyCache);
    return;
  }
  try {
    const page = reply && Array.isArray(reply.conversations) ? reply.conversations : [];
    // A chat in which nothing has been asked yet is not history.
    const kept = page.filter((c) => c && c.messageCount > 0);
    const shown = historyCache.length;
    historyCache = more ? historyCache.concat(kept) : kept;
    historyCursor = (reply && reply.nextCursor) || null;
    // An older page adds its rows under those shown; the rows already there stay as they are.
    if (more && shown > 0 && !saidBefore) appendHistoryRows(kept);
    else renderHistoryList(historyCache);
  } catch (e) {
    console.warn('[overlay] history:', errorMessage(e));
  }
}

function relativeAge(iso, nowMs) {
  const t = Date.parse(iso);
  if (!t) return '';
  const s = Math.floor((nowMs - t) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return Math.floor(s / 60) + 'm ago';
  if (s < 86400) return Math.floor(s / 3600) + 'h ago';
  return Math.floor(s / 86400) + 'd ago';
}

function _relativeTime(iso) {
  return relativeAge(iso, Date.now());
}

const ICON_PEN =
  '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 20h9" /><path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z" /></svg>';
const ICON_BIN =
  '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 6h18" /><path d="M8 6V4h8v2" /><path d="M19 6l-1 14H6L5 6" /></svg>';
const HISTORY_TITLE_MAX = 200;

function historyMetaHtml(c, nowMs) {
  const label = typeof ChatModes !== 'undefined' ? ChatModes.labelOf(c.mode) : 'Chat';
  const count = Number(c.messageCount) || 0;
  let meta = `${escapeHtml(label)} · ${escapeHtml(relativeAge(c.updatedAt, nowMs))} · ${count} ${count === 1 ? 'msg' : 'msgs'}`;
  if (c.status === 'interrupted') meta += ' · <span class="history-item__badge">interrupted</span>';
  return meta;
}

// One row of the list: normal, or the one row being renamed or confirmed for deletion.
function historyRowHtml(c, edit, activeId, nowMs) {
  const title = c.title || 'Untitled';
  const id = escapeHtml(c.id);
  const active = c.id === activeId ? ' history-item--active' : '';
  const act = edit && edit.id === c.id ? edit.act : null;
  const cancel =
    `<button type="button" class="history-item__action history-item__action--ghost" data-id="${id}" data-act="cancel">Cancel</button>`;
  if (act === 'rename') {
    return (
      `<div class="history-item history-item--editing${active}">` +
      `<input type="text" class="input history-item__input" data-rename-input="${id}" maxlength="${HISTORY_TITLE_MAX}" value="${escapeHtml(c.title || '')}" aria-label="Conversation title" spellcheck="false" autocomplete="off" />` +
      `<button type="button" class="history-item__action" data-id="${id}" data-act="rename-save">Save</button>${cancel}</div>`
    );
  }
  if (act === 'delete') {
    return (
      `<div class="history-item history-item--confirm${active}">` +
      `<span class="history-item__confirm">Delete “${escapeHtml(title)}” and its attachments?</span>` +
      `<button type="button" class="history-item__action history-item__action--danger" data-id="${id}" data-act="delete-confirm">Delete</button>${cancel}</div>`
    );
  }
  return (
    `<div class="history-item${active}">` +
    `<button type="button" class="history-item__open" data-id="${id}" aria-label="Open ${escapeHtml(title)}">` +
    `<span class="history-item__title">${escapeHtml(title)}</span>` +
    `<span class="history-item__meta">${historyMetaHtml(c, nowMs)}</span></button>` +
    `<button type="button" class="history-item__btn" data-id="${id}" data-act="rename" aria-label="Rename" title="Rename">${ICON_PEN}</button>` +
    `<button type="button" class="history-item__btn history-item__btn--danger" data-id="${id}" data-act="delete" aria-label="Delete" title="Delete">${ICON_BIN}</button></div>`
  );
}

const OLDER_BUTTON_HTML = '<button type="button" class="history-more" data-older="1">Show older conversations</button>';

// The list's markup. The list is read a page at a time: while the native side has more, the
// button for older ones shows, even when this page held nothing worth listing.
function historyListHtml(list, { edit, activeId, cursor, nowMs, error }) {
  const older = cursor ? OLDER_BUTTON_HTML : '';
  if (error) {
    const said = `<div class="history-empty history-error" role="alert">${escapeHtml(error)}</div>`;
    return list.map((c) => historyRowHtml(c, edit, activeId, nowMs)).join('') + said + older;
  }
  if (!list.length) {
    return older || '<div class="history-empty">No saved conversations yet.<br>Ask a question to start one.</div>';
  }
  return list.map((c) => historyRowHtml(c, edit, activeId, nowMs)).join('') + older;
}

function renderHistoryList(list) {
  if (!dom.historyList) return;
  dom.historyList.innerHTML = historyListHtml(list, {
    edit: historyEdit,
    activeId: conversationId,
    cursor: historyCursor,
    nowMs: Date.now(),
    error: historyError,
  });
  const field = dom.historyList.querySelector('[data-rename-input]');
  if (field) {
    field.focus();
    field.select();
  }
}

// Rows of an older page under the list shown, with the button for the next one when there is.
function appendHistoryRows(rows) {
  const list = dom.historyList;
  if (!list) return;
  const older = list.querySelector('[data-older]');
  if (older) older.remove();
  const nowMs = Date.now();
  list.insertAdjacentHTML(
    'beforeend',
    rows.map((c) => historyRowHtml(c, historyEdit, conversationId, nowMs)).join('') +
      (historyCursor ? OLDER_BUTTON_HTML : '')
  );
}

function editHistoryRow(id, act) {
  historyEdit = id && act ? { id, act } : null;
  renderHistoryList(historyCache);
}

async function deleteConversation(id) {
  historyEdit = null;
  try {
    await api.conversations.remove(id);
  } catch (e) {
    console.warn('[overlay] delete conversation:', errorMessage(e));
  }
  // The next question starts a new conversation.
  if (id === conversationId) applyConversation(null);
  await openHistory();
}

async function renameConversation(id, title) {
  historyEdit = null;
  try {
    const reply = await api.conversations.rename(id, title);
    if (reply && reply.success && id === conversationId) updateConversationTitle(reply.title);
  } catch (e) {
    console.warn('[overlay] rename conversation:', errorMessage(e));
  }
  await openHistory();
}

function renameFieldText(id) {
  const field = dom.historyList && dom.historyList.querySelector(`[data-rename-input="${CSS.escape(id)}"]`);
  return field ? field.value : '';
}

function onHistoryListClick(e) {
  const target = e.target;
  if (!target || !target.closest) return;
  if (target.closest('[data-older]')) {
    loadHistoryPage(true);
    return;
  }
  const btn = target.closest('[data-id]');
  if (!btn) return;
  const id = btn.dataset.id;
  const act = btn.dataset.act;
  if (act === 'rename' || act === 'delete') editHistoryRow(id, act);
  else if (act === 'cancel') editHistoryRow(null, null);
  else if (act === 'delete-confirm') deleteConversation(id);
  else if (act === 'rename-save') renameConversation(id, renameFieldText(id));
  else if (!act) loadConversationById(id);
}

function onHistoryListKey(e) {
  const field = e.target && e.target.closest ? e.target.closest('[data-rename-input]') : null;
  if (!field) return;
  if (e.key === 'Enter') {
    e.preventDefault();
    renameConversation(field.dataset.renameInput, field.value);
  } else if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    editHistoryRow(null, null);
  }
}

// ---- export ----

const EXPORT_SEPARATOR = '\n\n---\n\n';
const DATA_IMAGE = /!\[([^\]]*)\]\(\s*data:[^)]*\)/g;
const DATA_TARGET = /\(\s*data:[^)]*\)/g;

// A message's text in the export: pictures become numbered markers (one counter for the whole
// file, {n}), other inline data "(attachment)". No picture data is written.
function exportBody(msg, counter) {
  let body = String(textWithError(msg));
  body = body.replace(DATA_IMAGE, (_, alt) => {
    counter.n += 1;
    const name = alt.trim();
    return name ? `_[Image ${counter.n}, ${name}]_` : `_[Image ${counter.n}]_`;
  });
  body = body.replace(DATA_TARGET, '(attachment)');
  const named = Array.isArray(msg.images) ? msg.images.filter((img) => img && img.name) : [];
  if (named.length && !body.includes('_[Image ')) {
    const list = named.map((img) => {
      counter.n += 1;
      return `_[Image ${counter.n}, ${img.name}]_`;
    });
    body = list.join('\n') + (body ? '\n\n' + body : '');
  }
  return body.trim();
}

// The markdown of the conversation on screen; `clock` gives a transcript line's hh:mm.
function exportText(list, clock) {
  const counter = { n: 0 };
  return list
    .map((m) => {
      if (m.role === 'transcript') {
        return `**${m.who === 'you' ? 'You' : 'Them'}** (${clock(m.timestamp)}): ${m.content || ''}`;
      }
      return `## ${m.role === 'user' ? 'You' : 'Assistant'}\n\n${exportBody(m, counter)}`;
    })
    .join(EXPORT_SEPARATOR);
}

function exportFileName(nowMs) {
  return 'vantrelo-chat-' + nowMs + '.md';
}

const NOTHING_TO_EXPORT = 'Nothing to export yet';

// Saved through the shell's downloads (a link's download does nothing by itself in this web
// view), which reports the file it wrote in the status line. A conversation with nothing in it
// writes no empty file.
function exportChat() {
  const clock = typeof clockOf === 'function' ? clockOf : () => '';
  const text = exportText(messages, clock);
  if (!text.trim()) {
    setStatus('idle', NOTHING_TO_EXPORT);
    return;
  }
  downloadText(exportFileName(Date.now()), text, 'text/markdown');
}

function bindHistoryControls() {
  listenTo(dom.btnNewChat, 'click', () => newChat());
  listenTo(dom.btnHistory, 'click', () => (historyShown() ? closeHistory() : openHistory()));
  listenTo(dom.btnHistoryClose, 'click', closeHistory);
  listenTo(dom.historyList, 'click', onHistoryListClick);
  listenTo(dom.historyList, 'keydown', onHistoryListKey);
  listenTo(dom.btnExport, 'click', exportChat);
}

if (typeof module !== 'undefined') {
  module.exports = { messageRecordOf, relativeAge, historyListHtml, exportBody, exportText, exportFileName };
}
