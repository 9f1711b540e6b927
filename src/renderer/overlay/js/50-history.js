// The conversation on screen: showing a stored conversation (at boot, by id, or none), making
// sure of one before a question is stored, New chat, the strip's title and the history list.

let historyCache = [];
let historyCursor = null;
let historyEdit = null;

const MESSAGE_FIELDS = [
  'id', 'role', 'content', 'isMarkdown', 'images', 'fullFileContent', 'context', 'status', 'who',
  'timestamp', 'raw',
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

// Shows a conversation record, or none with null, resetting everything that belongs to the
// conversation that was on screen.
function applyConversation(rec) {
  conversationId = rec && rec.id ? rec.id : null;
  messages = rec && Array.isArray(rec.messages) ? rec.messages.filter(Boolean).map(messageRecordOf) : [];
  attachmentContext = [];
  pendingImages = [];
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
    if (reply && reply.success && reply.conversation) applyConversation(reply.conversation);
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

async function loadConversationById(id) {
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
    if (got && got.success && got.conversation) applyConversation(got.conversation);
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
  historyCache = [];
  historyCursor = null;
  historyEdit = null;
  await loadHistoryPage(false);
  if (dom.historyPanel) dom.historyPanel.hidden = false;
  expandPanel();
}

function closeHistory() {
  historyEdit = null;
  if (dom.historyPanel) dom.historyPanel.hidden = true;
}

async function loadHistoryPage(more) {
  const query = more && historyCursor ? { limit: HISTORY_PAGE, cursor: historyCursor } : { limit: HISTORY_PAGE };
  try {
    const reply = await api.conversations.list(query);
    const page = reply && Array.isArray(reply.conversations) ? reply.conversations : [];
    // A chat in which nothing has been asked yet is not history.
    const kept = page.filter((c) => c && c.messageCount > 0);
    historyCache = more ? historyCache.concat(kept) : kept;
    historyCursor = (reply && reply.nextCursor) || null;
    renderHistoryList(historyCache);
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

function historyRowHtml(c) {
  const title = c.title || 'Untitled';
  const label = typeof ChatModes !== 'undefined' ? ChatModes.labelOf(c.mode) : 'Chat';
  const count = Number(c.messageCount) || 0;
  let meta = `${escapeHtml(label)} · ${escapeHtml(_relativeTime(c.updatedAt))} · ${count} ${count === 1 ? 'msg' : 'msgs'}`;
  if (c.status === 'interrupted') meta += ' · <span class="history-item__badge">interrupted</span>';
  const active = c.id === conversationId ? ' history-item--active' : '';
  return (
    `<div class="history-item${active}">` +
    `<button type="button" class="history-item__open" data-id="${escapeHtml(c.id)}" aria-label="Open ${escapeHtml(title)}">` +
    `<span class="history-item__title">${escapeHtml(title)}</span>` +
    `<span class="history-item__meta">${meta}</span></button></div>`
  );
}

function renderHistoryList(list) {
  if (!dom.historyList) return;
  if (!list.length) {
    dom.historyList.innerHTML =
      '<div class="history-empty">No saved conversations yet.<br>Ask a question to start one.</div>';
    return;
  }
  let html = list.map(historyRowHtml).join('');
  if (historyCursor) {
    html += '<button type="button" class="history-more" data-older="1">Show older conversations</button>';
  }
  dom.historyList.innerHTML = html;
}

function onHistoryListClick(e) {
  const target = e.target;
  if (!target || !target.closest) return;
  if (target.closest('[data-older]')) {
    loadHistoryPage(true);
    return;
  }
  const btn = target.closest('[data-id]');
  if (btn && !btn.dataset.act) loadConversationById(btn.dataset.id);
}

function bindHistoryControls() {
  listenTo(dom.btnNewChat, 'click', () => newChat());
  listenTo(dom.btnHistory, 'click', () => (historyShown() ? closeHistory() : openHistory()));
  listenTo(dom.btnHistoryClose, 'click', closeHistory);
  listenTo(dom.historyList, 'click', onHistoryListClick);
}

if (typeof module !== 'undefined') module.exports = { messageRecordOf, relativeAge };
