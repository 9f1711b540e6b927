// The road of one question: the composer's send, the claim that lets one answer stream at a
// time, the queue of a send typed during an answer, the ask itself, and the answer's events.

const CONTEXT_HISTORY_CHARS = 8000;
// The native side stores at most this many of the previews that travel with one ask.
const PRIOR_STORED_MAX = 8;

function findMessage(id) {
  const i = Conversation.findMessageIndex(messages, id);
  return i < 0 ? null : messages[i];
}

// ---- building the ask (pure) ----

// The first `max` UTF-16 units, never ending inside a surrogate pair: a lone surrogate would
// make the whole request unreadable to the native side.
function cutText(text, max) {
  const s = String(text === null || text === undefined ? '' : text);
  if (s.length <= max) return s;
  const cut = s.slice(0, max);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

// The user message's text: one markdown image per picture, then the question.
function userContent(question, images) {
  const pictures = images.map((img) => '![' + img.name + '](' + img.dataUrl + ')').join('\n');
  if (!pictures) return question;
  return question ? pictures + '\n\n' + question : pictures;
}

// A picture as it travels: without the data URL, which would repeat the bytes.
function imageItem(img) {
  return { name: img.name, base64: img.base64, mimeType: img.mimeType };
}

function contextItem(entry) {
  return { name: entry.name, type: entry.type, content: entry.content };
}

function attachmentBlock(name, content) {
  return '### Attachment: ' + name + '\n' + content;
}

function formatAttachmentContext(items) {
  return items.map((c) => attachmentBlock(c.name, c.content)).join('\n\n');
}

// A message on screen the store has not seen yet (a file preview).
function priorMessageOf(m) {
  return {
    id: m.id,
    role: 'user',
    content: m.content,
    isMarkdown: !!m.isMarkdown,
    fullFileContent: m.fullFileContent,
  };
}

// An answer that failed keeps the text that came before its failure; the failure is told in a
// line of its own after it, on screen, in the export and to the model.
const ERROR_LEAD = '**Error:** ';

function failedAnswer(m) {
  return !!m && m.role !== 'user' && m.role !== 'transcript' && m.status === 'error' && typeof m.error === 'string';
}

// A message's text with its failure line, when it has one.
function textWithError(m) {
  const content = m.content || '';
  if (!failedAnswer(m)) return content;
  const said = content.trimEnd();
  return (said ? said + '\n\n' : '') + ERROR_LEAD + m.error;
}

// The answer failed: what streamed stays, the failure goes with it.
function markFailed(msg, text) {
  msg.status = 'error';
  msg.error = text === undefined || text === null ? '' : String(text);
}

// One earlier message as the model reads it.
function historyEntry(m) {
  if (m.role === 'transcript') {
    return { role: 'user', content: '[Transcript, ' + (m.who === 'you' ? 'me' : 'them') + '] ' + (m.content || '') };
  }
  let content = textWithError(m);
  if (m.fullFileContent) {
    content = content.split('\n')[0] + '\n\n```\n' + m.fullFileContent + '\n```';
  }
  if (Array.isArray(m.context) && m.context.length) {
    content +=
      '\n\n' +
      m.context.map((c) => attachmentBlock(c.name, cutText(c.content, CONTEXT_HISTORY_CHARS))).join('\n\n');
  }
  const entry = { role: m.role, content };
  if (Array.isArray(m.images) && m.images.length) entry.images = m.images;
  return entry;
}

// The ask of one send, from what the composer holds and the messages on screen before it.
// `userId` and `answerId` are fresh ids; the user message is made only when the send carries
// text, a picture or travelling context.
function buildAsk({ conversationId, answerId, userId, question, images, contextEntries, onScreen, mode }) {
  // A text file's preview already carries its text; every other pending entry travels once.
  const travelling = contextEntries.filter((c) => c && c._pending && !c.inHistory);
  const content = userContent(question, images);
  let userMessage = null;
  if (content || images.length || travelling.length) {
    userMessage = {
      id: userId,
      role: 'user',
      content,
      isMarkdown: images.length > 0,
      images: images.map(imageItem),
      context: travelling.map(contextItem),
    };
  }
  return {
    conversationId,
    messageId: answerId,
    userMessage,
    priorMessages: onScreen.filter((m) => m._unsaved).map(priorMessageOf),
    question,
    screenText: '',
    // Only the last turns can be kept: the rest of a long conversation is not read at all.
    conversationHistory: HistoryStrip.clampHistory(onScreen.slice(-HistoryStrip.DEFAULT_MAX_TURNS).map(historyEntry)),
    chatMode: mode,
    attachmentContext: formatAttachmentContext(travelling),
    images: images.map(imageItem),
  };
}

function usageTotal(usage) {
  if (usage.total !== undefined && usage.total !== null) return Number(usage.total) || 0;
  return (Number(usage.in) || 0) + (Number(usage.out) || 0);
}

function usageLine(total, estimated) {
  return total + ' tok' + (estimated ? ' (est)' : '');
}

// ---- sending ----

function hasPendingContext() {
  return attachmentContext.some((c) => c && c._pending);
}

function composerText() {
  return dom.questionInput ? dom.questionInput.value.trim() : '';
}

// Empties the composer; what it held.
function takeComposer() {
  const input = dom.questionInput;
  if (!input) return '';
  const held = input.value;
  input.value = '';
  autoResize();
  return held;
}

// A question that did not become a message goes back into the composer, before what was typed
// since it was taken.
function giveBackComposer(held) {
  const input = dom.questionInput;
  if (!input || !held) return;
  input.value = input.value ? held + '\n' + input.value : held;
  autoResize();
}

// Back to idle after an answer, whatever ended it.
function releaseSend() {
  streaming = false;
  if (dom.btnAsk) dom.btnAsk.disabled = false;
  showThinkingBar(false);
}

// `opts.auto`: an automatic send (the tray's or the shortcut's "ask"); anything else, a button
// click's event included, is a send the user typed.
async function handleSend(opts) {
  const auto = !!(opts && opts.auto === true);
  const question = composerText();
  if (!question && pendingImages.length === 0 && !hasPendingContext()) return;
  if (streaming) {
    if (!auto) {
      sendQueued = true;
      setStatus('answering', 'Sends when this answer finishes');
    }
    return;
  }
  // The claim is taken before the first wait, so a second press finds it held.
  sendQueued = false;
  streaming = true;
  // So is the question: keys typed while the conversation is made sure of (two calls when none
  // is on screen) go into an empty composer and stay there.
  const send = { question, auto, held: takeComposer(), placed: false };
  try {
    await sendClaimed(send);
  } catch (e) {
    console.error('[overlay] send failed:', e);
    if (!send.placed) giveBackComposer(send.held);
    const msg = findMessage(currentAiId);
    const failed = msg && !msg.content ? msg : null;
    if (failed) markFailed(failed, errorMessage(e));
    currentAiId = null;
    releaseSend();
    setStatus('idle', 'Could not send. Try again');
    try {
      if (failed) showFailedAnswer(failed);
      else showMessages([]);
    } catch (paintError) {
      // the status already says what happened
    }
  }
}

// `send.placed` is set once the question is among the messages on screen.
async function sendClaimed(send) {
  const { question, auto } = send;
  const cid = await ensureConversation();
  if (!cid) {
    streaming = false;
    giveBackComposer(send.held);
    setStatus('idle', 'Could not start a conversation');
    return;
  }
  expandPanel();
  closeHistory();
  const started = performance.now();
  if (dom.btnAsk) dom.btnAsk.disabled = true;
  setStatus('thinking');

  const answerId = Conversation.uuid();
  const ask = buildAsk({
    conversationId: cid,
    answerId,
    userId: Conversation.uuid(),
    question,
    images: pendingImages.slice(),
    contextEntries: attachmentContext,
    onScreen: messages.slice(),
    mode: chatMode,
  });

  if (ask.userMessage) messages.push(ask.userMessage);
  send.placed = true;

  attachmentContext = attachmentContext.filter((c) => !(c && c._pending));
  pendingImages = [];
  if (typeof refreshPendingAttachmentsUI === 'function') refreshPendingAttachmentsUI();

  currentAiId = answerId;
  messages.push({ id: answerId, role: 'ai', content: '', status: 'streaming' });

  if (auto) api.exitTyping();
  else if (dom.questionInput) dom.questionInput.focus();

  // The question and its answer join the conversation; nothing else is painted again.
  showMessages();
  userScrolledUp = false;
  scrollChatToEnd();
  setStatus('answering');

  let reply;
  try {
    reply = await api.askLLM(ask);
  } catch (e) {
    reply = { error: errorMessage(e) };
  }
  markPreviewsStored(reply, ask.priorMessages);
  // Normally an error event has reset the page already; the reply only mends what it missed.
  if (reply && reply.error !== undefined && reply.error !== null && currentAiId === answerId && streaming) {
    const msg = findMessage(answerId);
    if (msg) markFailed(msg, reply.error);
    currentAiId = null;
    cancelStreamPaint();
    releaseSend();
    showWhatRecords();
    userScrolledUp = false;
    if (msg) showFailedAnswer(msg);
    flushQueuedSend();
  }
  if (dom.latencyBadge) dom.latencyBadge.textContent = Math.round(performance.now() - started) + ' ms';
}

// Previews count as stored only once the native side has taken the ask (it stores the first
// eight); after a refusal they travel again, and the store skips any it already holds.
function markPreviewsStored(reply, sent) {
  if (!reply || (reply.success !== true && reply.cancelled !== true)) return;
  const stored = new Set(sent.slice(0, PRIOR_STORED_MAX).map((m) => m.id));
  for (const m of messages) if (stored.has(m.id)) delete m._unsaved;
}

function flushQueuedSend() {
  if (!sendQueued || streaming) return;
  sendQueued = false;
  if (composerText()) handleSend();
}

// ---- the answer's events ----

function handleLlmChunk(payload) {
  if (!Conversation.shouldApplyToScreen(payload, conversationId, messages)) return;
  if (!Conversation.appendChunk(messages, payload)) return;
  streamAnswerText(payload.messageId, payload.text);
  queueStreamPaint(payload.messageId);
}

// The native side could not store the end of an answer (a full disk): the event carries the
// reason, once per run of such failures. It takes the place of the status the end leaves, on
// whatever conversation is shown, and stays as a notice (listening's own statuses give way to
// it) until the user's next step sets another status.
function saveFailureText(payload) {
  return payload && typeof payload === 'object' && typeof payload.saveError === 'string'
    ? 'Could not save this answer: ' + payload.saveError
    : '';
}

function handleLlmDone(payload) {
  applyLlmDone(payload);
  const failure = saveFailureText(payload);
  if (failure) setStatusNotice('store', failure);
}

function handleLlmError(payload) {
  applyLlmError(payload);
  const failure = saveFailureText(payload);
  if (failure) setStatusNotice('store', failure);
}

function applyLlmDone(payload) {
  if (!payload || !Conversation.matchesConversation(payload, conversationId)) return;
  if (payload.usage && typeof payload.usage === 'object' && dom.tokenBadge) {
    totalTokens += usageTotal(payload.usage);
    dom.tokenBadge.textContent = usageLine(totalTokens, payload.usage.estimated === true);
  }
  const msg = findMessage(payload.messageId);
  if (msg) {
    if (payload.text !== undefined && payload.text !== null && String(payload.text) !== msg.content) {
      // The stored text differs from what streamed: painted from the start.
      msg.content = String(payload.text);
      dropAnswerView(msg.id);
    }
    msg.status = payload.interrupted === true ? 'interrupted' : 'complete';
  }
  // Only the end of the answer that holds the claim frees it: a late end of an older answer
  // must not let a second answer start beside the one streaming now.
  if (streaming && (currentAiId === null || payload.messageId !== currentAiId)) {
    if (msg) showMessages([msg]);
    return;
  }
  if (currentAiId === payload.messageId) currentAiId = null;
  streaming = false;
  cancelStreamPaint();
  paintStreamingMessage(payload.messageId);
  releaseSend();
  if (payload.interrupted === true && msg) showInterruptedNote(msg);
  showWhatRecords();
  userScrolledUp = false;
  smartScrollToBottom();
  flushQueuedSend();
}

function applyLlmError(payload) {
  let named = null;
  let text;
  if (payload && typeof payload === 'object') {
    if (payload.conversationId && payload.conversationId !== conversationId) return;
    named = payload.messageId === undefined || payload.messageId === null ? null : payload.messageId;
    text = payload.error;
  } else {
    text = payload;
  }
  // A named message that is not on screen is not the answer streaming here.
  const target = named === null ? findMessage(currentAiId) : findMessage(named);
  if (named !== null && !target) return;
  if (target) markFailed(target, text);
  const owns = named === null || named === currentAiId;
  if (streaming && !owns) {
    if (target) showFailedAnswer(target);
    return;
  }
  currentAiId = null;
  cancelStreamPaint();
  releaseSend();
  showWhatRecords();
  userScrolledUp = false;
  if (target) showFailedAnswer(target);
  flushQueuedSend();
}

if (typeof module !== 'undefined') {
  module.exports = {
    cutText,
    userContent,
    textWithError,
    imageItem,
    priorMessageOf,
    historyEntry,
    buildAsk,
    formatAttachmentContext,
    usageTotal,
    usageLine,
  };
}
