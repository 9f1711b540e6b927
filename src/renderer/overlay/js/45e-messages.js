// The conversation's messages by role, painted in groups, the newest first and the earlier
// ones in slices after; links in them and the chat's size.

const EMPTY_CHAT_HTML =
  '<div class="chat-empty">' +
  '<svg class="i chat-empty__icon" viewBox="0 0 24 24" aria-hidden="true"><rect x="9" y="2" width="6" height="12" rx="3" /><path d="M19 10v1a7 7 0 0 1-14 0v-1M12 18v4" /></svg>' +
  '<div class="chat-empty__title">Listening for questions</div>' +
  '<div class="chat-empty__hint">Speak naturally or use the composer below</div>' +
  '</div>';

function roleLabel(isUser) {
  return `<div class="msg__role">${isUser ? 'You' : 'Assistant'}</div>`;
}

function buildTranscriptLineHtml(msg) {
  const you = msg.who === 'you';
  const clock = typeof clockOf === 'function' ? clockOf(msg.timestamp) : '';
  return (
    `<div class="vb-line vb-line--${you ? 'you' : 'them'}" data-msg-id="${escapeHtml(msg.id)}">` +
    `<div class="vb-line__who">${you ? 'You' : 'Them'}<small>${escapeHtml(clock)}</small></div>` +
    `<div class="vb-line__text">${escapeHtml(msg.content)}` +
    (msg.tidying ? '<span class="vb-line__tidying">tidying…</span>' : '') +
    '</div></div>'
  );
}

// `opts.emptyBubble`: the bubble left empty, for a view to paint into.
function buildMsgHtml(msg, opts) {
  if (msg.role === 'transcript') return buildTranscriptLineHtml(msg);
  const isUser = msg.role === 'user';
  const id = escapeHtml(msg.id);
  const isStreaming = !isUser && msg.id === currentAiId;
  if (isStreaming && !msg.content) {
    return (
      `<div class="msg msg--ai" data-msg-id="${id}">${roleLabel(false)}` +
      '<div class="typing-indicator"><span></span><span></span><span></span></div></div>'
    );
  }
  let bubble;
  let plain = false;
  if (opts && opts.emptyBubble) {
    bubble = '';
  } else if (isUser && !msg.isMarkdown) {
    bubble = escapeHtml(msg.content);
    plain = true;
  } else if (isStreaming) {
    bubble = renderAiContent(msg.content);
  } else {
    bubble = renderAiContentCached(msg.content);
  }
  // A message long enough to be shown a piece at a time takes its full width from the start:
  // sized to its content, it would be measured whole again for every piece.
  const long = String(msg.content || '').length > longTextChars ? ' msg--long' : '';
  let html = `<div class="msg msg--${isUser ? 'user' : 'ai'}${long}" data-msg-id="${id}">${roleLabel(isUser)}`;
  if (bubble || (opts && opts.emptyBubble)) {
    html += `<div class="msg__bubble${plain ? ' msg__bubble--plain' : ''}">${bubble}</div>`;
  }
  if (isUser && Array.isArray(msg.context) && msg.context.length) {
    html +=
      '<div class="msg__context">' +
      msg.context
        .map((c) => `<span class="msg__context-chip">${escapeHtml((c && (c.name || c.type)) || 'context')}</span>`)
        .join('') +
      '</div>';
  }
  if (!isUser && msg.status === 'interrupted') html += INTERRUPTED_NOTE;
  if (failedAnswer(msg)) html += errorLineHtml(msg);
  return html + '</div>';
}

// The line that tells why an answer failed, under what it said before the failure.
function errorLineHtml(msg) {
  return `<div class="msg__error"><strong>Error:</strong> ${escapeHtml(msg.error)}</div>`;
}

// Messages sit in groups of this many, by their place in the conversation: the chat holds a
// few dozen groups rather than thousands of messages, and a message added to a long
// conversation lays out its own group only, so it costs what it costs in a short one.
const CHAT_GROUP_SIZE = 40;

// The group element of messages [k * CHAT_GROUP_SIZE, (k + 1) * CHAT_GROUP_SIZE), or null. The
// groups shown are consecutive and come first in the chat.
function messageGroup(k) {
  const chat = dom.chat;
  const first = chat && chat.firstElementChild;
  if (!first || !first.classList.contains('msg-group')) return null;
  const el = chat.children[k - Number(first.dataset.group)];
  return el && el.classList.contains('msg-group') && Number(el.dataset.group) === k ? el : null;
}

// The element of a message in the conversation, found by its id: in its group, or (in the
// focus view) among the chat's own children.
function messageElement(messageId) {
  if (!dom.chat) return null;
  const i = Conversation.findMessageIndex(messages, messageId);
  const group = i < 0 ? null : messageGroup(Math.floor(i / CHAT_GROUP_SIZE));
  for (const el of (group || dom.chat).children) if (el.dataset && el.dataset.msgId === messageId) return el;
  return null;
}

// Puts the elements of messages [from, to) into their groups, making the groups missing: before
// those shown (`before`), or after them.
function placeMessages(from, to, before) {
  const chat = dom.chat;
  for (let k = Math.floor((to - 1) / CHAT_GROUP_SIZE); k >= 0 && (k + 1) * CHAT_GROUP_SIZE > from; k--) {
    const a = Math.max(from, k * CHAT_GROUP_SIZE);
    const b = Math.min(to, (k + 1) * CHAT_GROUP_SIZE);
    let group = messageGroup(k);
    if (!group) {
      group = document.createElement('div');
      group.className = 'msg-group';
      group.dataset.group = String(k);
      chat.insertBefore(group, messageGroup(k + 1) || chat.querySelector(':scope > .vb-live'));
    }
    const list = messages.slice(a, b);
    group.insertAdjacentHTML(before ? 'afterbegin' : 'beforeend', messagesHtml(list));
    let el = before ? group.firstElementChild : group.children[group.children.length - list.length];
    for (let i = 0; i < list.length && el; i++, el = el.nextElementSibling) {
      // Earlier messages, painted above those in view, come without the entrance.
      if (before) el.classList.add('msg--still');
      enhanceCodeBlocksForElement(el);
      deferLongTexts(el);
    }
  }
}

// A message's entrance, once played, is taken off it: the engine visits every animation an
// element keeps, finished ones too, at each frame while any other runs, so in a long
// conversation the entrance of each new message cost a visit to all those before it.
function settleMessageEntrance(e) {
  const el = e.target;
  if (e.animationName === 'msg-in' && el.classList && el.classList.contains('msg')) {
    el.classList.add('msg--still');
  }
}

// A whole paint shows at once the newest messages up to this much text (more than the panel
// holds), and the earlier ones in slices after it, newest first.
const CHAT_FIRST_CHARS = 24000;
const CHAT_FIRST_MESSAGES = 30;
// A message longer than this is painted into its bubble a slice at a time.
let bigMessageChars = 32768;
const CHAT_SLICE_MS = 8;

// The whole paint still under way: {next (index of the newest message not shown yet), views}.
let chatPaint = null;

function isBigMessage(msg) {
  return msg.role !== 'transcript' && !(msg.role === 'user' && !msg.isMarkdown) && msg.content.length > bigMessageChars;
}

// The markup of messages; a big one gets an empty bubble that a view fills later.
function messagesHtml(list) {
  return list.map((m) => buildMsgHtml(m, isBigMessage(m) ? { emptyBubble: true } : undefined)).join('');
}

// Starts filling the empty bubbles of big messages among the elements just painted.
function fillBigBubbles(list) {
  for (const m of list) {
    if (!isBigMessage(m) || m.id === currentAiId) continue;
    const el = messageElement(m.id);
    const bubble = el && el.querySelector('.msg__bubble');
    if (!bubble) continue;
    const view = makeAnswerView(bubble);
    view.append(m.content);
    view.finish();
    chatPaint.views.push(view);
  }
}

// Fills the empty bubbles of the big messages of `list` in slices after this task, with the
// whole paint under way or as one of their own.
function fillBigBubblesLater(list) {
  if (!chatPaint) chatPaint = { next: 0, views: [], timer: 0 };
  fillBigBubbles(list);
  if (chatPaint.timer) return;
  if (chatPaint.views.length || chatPaint.next > 0) chatPaint.timer = setTimeout(continueChatPaint, 0);
  else chatPaint = null;
}

function cancelChatPaint() {
  if (chatPaint && chatPaint.timer) clearTimeout(chatPaint.timer);
  chatPaint = null;
}

// One slice of the whole paint: big bubbles first, then earlier messages above, keeping the
// reader's distance from the end.
function continueChatPaint() {
  const job = chatPaint;
  if (!job || !dom.chat) return;
  job.timer = 0;
  const chat = dom.chat;
  const until = performance.now() + CHAT_SLICE_MS;
  while (performance.now() < until) {
    const fromEnd = chat.scrollHeight - chat.scrollTop;
    if (job.views.length) {
      if (job.views[0].paint(until - performance.now())) job.views.shift();
    } else if (job.next > 0) {
      let from = job.next;
      let chars = 0;
      while (from > 0 && chars < CHAT_FIRST_CHARS / 4 && job.next - from < CHAT_FIRST_MESSAGES) {
        chars += Math.min(messages[--from].content.length, bigMessageChars);
      }
      const list = messages.slice(from, job.next);
      placeMessages(from, job.next, true);
      job.next = from;
      fillBigBubbles(list);
    } else {
      chatPaint = null;
    }
    if (userScrolledUp) chat.scrollTop = chat.scrollHeight - fromEnd;
    else scrollChatToEnd();
    if (!chatPaint) return;
  }
  job.timer = setTimeout(continueChatPaint, 0);
}

// Runs what is left of a whole paint now (a conversation being exported or left needs it all).
function finishChatPaint() {
  while (chatPaint) {
    if (chatPaint.timer) clearTimeout(chatPaint.timer);
    continueChatPaint();
  }
}

function renderMessages() {
  const chat = dom.chat;
  if (!chat) return;
  cancelChatPaint();
  dropAnswerViews();
  if (!messages.length) {
    chat.innerHTML = EMPTY_CHAT_HTML;
    return;
  }
  if (focusMode && renderFocus()) return;
  let from = messages.length;
  let chars = 0;
  while (from > 0 && chars < CHAT_FIRST_CHARS && messages.length - from < CHAT_FIRST_MESSAGES) chars += Math.min(messages[--from].content.length, bigMessageChars);
  const list = messages.slice(from);
  chat.textContent = '';
  placeMessages(from, messages.length, false);
  chatPaint = { next: from, views: [], timer: 0 };
  fillBigBubbles(list);
  userScrolledUp = false;
  scrollChatToEnd();
  if (from > 0 || chatPaint.views.length) chatPaint.timer = setTimeout(continueChatPaint, 0);
  else chatPaint = null;
}

const INTERRUPTED_NOTE =
  '<div class="msg__status msg__status--interrupted">Interrupted: this answer was stopped before it finished</div>';

// The note under an answer that was stopped, added to its element.
function showInterruptedNote(msg) {
  const el = messageElement(msg.id);
  if (el && msg.role !== 'user' && !el.querySelector('.msg__status--interrupted')) {
    el.insertAdjacentHTML('beforeend', INTERRUPTED_NOTE);
  }
}

// An answer that has just failed: the text it had is painted to its end where it stands (a long
// one a slice at a time, as it streamed), and its failure line goes under it. The caller whose
// answer it was takes the reader to the end first, as the end of any answer does.
function showFailedAnswer(msg) {
  if (!msg.content || !messageElement(msg.id)) {
    showMessages([msg]);
  } else {
    paintStreamingMessage(msg.id);
    const el = messageElement(msg.id);
    const note = el && el.querySelector(':scope > .msg__status--interrupted');
    if (note) note.remove();
    if (el && !el.querySelector(':scope > .msg__error')) el.insertAdjacentHTML('beforeend', errorLineHtml(msg));
  }
  smartScrollToBottom();
}

// Shows what changed in `messages` without painting the conversation again: the elements of
// the messages in `changed` are made anew, and messages not on screen yet are added at the end.
function showMessages(changed) {
  const chat = dom.chat;
  if (!chat) return;
  if (!messages.length || focusMode || !chat.querySelector('[data-msg-id]')) {
    renderMessages();
    return;
  }
  const big = [];
  for (const msg of changed || []) {
    const el = messageElement(msg.id);
    if (!el) continue;
    dropAnswerView(msg.id);
    const later = isBigMessage(msg) && msg.id !== currentAiId;
    el.insertAdjacentHTML('afterend', buildMsgHtml(msg, later ? { emptyBubble: true } : undefined));
    const next = el.nextElementSibling;
    el.remove();
    enhanceCodeBlocksForElement(next);
    deferLongTexts(next);
    if (later) big.push(msg);
  }
  let from = messages.length;
  while (from > 0 && !messageElement(messages[from - 1].id)) from--;
  if (from < messages.length) {
    placeMessages(from, messages.length, false);
    // A big message added (a question with a screenshot) is painted as in a whole paint.
    for (let i = from; i < messages.length; i++) if (isBigMessage(messages[i])) big.push(messages[i]);
  }
  if (big.length) fillBigBubblesLater(big);
}

// ---- links ----

// A link in an answer opens in the browser; the overlay itself never navigates.
function onChatLinkClick(e) {
  const link = e.target && e.target.closest ? e.target.closest('a[href]') : null;
  if (!link) return;
  e.preventDefault();
  if (e.type === 'click' && (link.protocol === 'http:' || link.protocol === 'https:')) {
    api.openExternal(link.href);
  }
}

function bindChatLinks() {
  listenTo(dom.chat, 'click', onChatLinkClick);
  listenTo(dom.chat, 'auxclick', onChatLinkClick);
}

// A whole paint ends at the bottom also when the chat is laid out only later (the panel or the
// window shown after the paint) or changes size: unless the reader scrolled up, it follows
// its end.
function followChatSize() {
  if (!dom.chat || typeof ResizeObserver === 'undefined') return;
  new ResizeObserver(() => {
    if (!userScrolledUp) scrollChatToEnd();
  }).observe(dom.chat);
}

if (typeof module !== 'undefined') {
  module.exports = { buildMsgHtml };
}
