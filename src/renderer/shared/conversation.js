// Page-side conversation rules of the overlay: ids for new messages, which conversation and
// message an answer event belongs to, the page's conversation state and its local title. Pure:
// reads and writes only the values it is given.
(function (root) {
  'use strict';

  const NEW_CHAT = 'New chat';
  const MAX_TITLE = 60;
  // White_Space as the native side counts it (JS \s differs: it has U+FEFF and lacks U+0085).
  const WHITE_SPACE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
  const SPACE_RUN = new RegExp('[' + WHITE_SPACE + ']+', 'g');
  const EDGES = new RegExp('^[' + WHITE_SPACE + ']+|[' + WHITE_SPACE + ']+$', 'g');

  function randomHex(count) {
    const bytes = new Uint8Array(count);
    const c = root.crypto;
    if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
    else for (let i = 0; i < count; i++) bytes[i] = Math.floor(Math.random() * 256);
    return Array.from(bytes, (b) => (b & 15).toString(16));
  }

  function uuid() {
    const c = root.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    const hex = randomHex(32);
    hex[12] = '4';
    hex[16] = '89ab'[parseInt(hex[16], 16) & 3];
    const s = hex.join('');
    return (
      s.slice(0, 8) + '-' + s.slice(8, 12) + '-' + s.slice(12, 16) + '-' + s.slice(16, 20) + '-' +
      s.slice(20)
    );
  }

  function emptyState(conversationId, mode) {
    return {
      conversationId: conversationId == null ? null : conversationId,
      mode: mode == null ? 'general' : mode,
      messages: [],
      attachments: [],
      sentAttachmentIds: [],
      attachmentContext: '',
      pendingImages: [],
      totalTokens: 0,
      transcript: '',
      pendingAutoSend: null,
    };
  }

  function resetForNewConversation(state, conversationId, mode) {
    const keep = mode != null ? mode : state && state.mode != null ? state.mode : 'general';
    const fresh = emptyState(conversationId, keep);
    if (!state) return fresh;
    return Object.assign(state, fresh);
  }

  function matchesConversation(event, activeConversationId) {
    if (!event) return false;
    // Events of an older native side carry no id: they belong to the active conversation.
    if (event.conversationId == null) return true;
    return event.conversationId === activeConversationId;
  }

  // From the end: every piece of an answer looks up its message, which is one of the last.
  function findMessageIndex(messages, messageId) {
    if (!Array.isArray(messages) || messageId == null) return -1;
    for (let i = messages.length - 1; i >= 0; i--) {
      const m = messages[i];
      if (m != null && m.id === messageId) return i;
    }
    return -1;
  }

  function appendChunk(messages, event) {
    const i = findMessageIndex(messages, event ? event.messageId : null);
    if (i === -1) return false;
    const m = messages[i];
    m.content = (m.content == null ? '' : m.content) + (event.text == null ? '' : event.text);
    return true;
  }

  function shouldApplyToScreen(event, activeConversationId, messages) {
    return (
      matchesConversation(event, activeConversationId) &&
      findMessageIndex(messages, event.messageId) !== -1
    );
  }

  function takeUnsentAttachments(state) {
    if (!state || !Array.isArray(state.attachments)) return [];
    if (!Array.isArray(state.sentAttachmentIds)) state.sentAttachmentIds = [];
    const sent = state.sentAttachmentIds;
    const out = [];
    for (const a of state.attachments) {
      if (!a || sent.includes(a.attachmentId)) continue;
      out.push(a);
      sent.push(a.attachmentId);
    }
    return out;
  }

  function canSend(state) {
    return !!state && !state.streaming;
  }

  // Cut by code points, so a character outside the BMP is never split into half a pair.
  function titleFrom(text) {
    const lines = String(text == null ? '' : text).split('\n');
    const line = lines.find((l) => l.replace(EDGES, '') !== '');
    if (line === undefined) return NEW_CHAT;
    const title = line.replace(SPACE_RUN, ' ').replace(EDGES, '');
    const chars = Array.from(title);
    if (chars.length > MAX_TITLE) return chars.slice(0, MAX_TITLE - 3).join('') + '\u2026';
    return title === '' ? NEW_CHAT : title;
  }

  const Conversation = Object.freeze({
    uuid,
    emptyState,
    resetForNewConversation,
    matchesConversation,
    findMessageIndex,
    appendChunk,
    shouldApplyToScreen,
    takeUnsentAttachments,
    canSend,
    titleFrom,
  });

  if (typeof module !== 'undefined' && module.exports) module.exports = Conversation;
  else root.Conversation = Conversation;
})(typeof globalThis !== 'undefined' ? globalThis : this);
