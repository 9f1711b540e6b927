// Painting the conversation: messages by role, answers as sanitised markdown (with the
// interview and coding layouts), code blocks with their actions, the streaming paint and the
// Full / Focus reading modes.

const STREAM_PAINT_MIN_MS = 100;
const RENDER_CACHE_MAX = 200;
const RENDER_CACHE_MAX_CHARS = 100000;
const CODE_CLAMP_LINES = 18;
const COPY_RESET_OK_MS = 1400;
const COPY_RESET_FAIL_MS = 2400;

const CODE_EXTENSIONS = {
  text: 'txt',
  javascript: 'js',
  typescript: 'ts',
  python: 'py',
  markdown: 'md',
  bash: 'sh',
  shell: 'sh',
  yaml: 'yml',
  csharp: 'cs',
  ruby: 'rb',
  rust: 'rs',
  kotlin: 'kt',
  golang: 'go',
};

const MARKDOWN_SANITIZE = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: [
    'style', 'form', 'input', 'button', 'textarea', 'select', 'option', 'iframe', 'frame',
    'object', 'embed', 'link', 'meta', 'base', 'svg', 'math',
  ],
  FORBID_ATTR: ['style', 'srcset', 'formaction', 'action'],
};

// Inline pictures (screenshots, pasted images) show; anything else an answer points at does not.
const SHOWN_IMAGE_SOURCE = /^data:image\/(png|jpg|jpeg|gif|webp);base64,/i;

const EMPTY_CHAT_HTML =
  '<div class="chat-empty">' +
  '<svg class="i chat-empty__icon" viewBox="0 0 24 24" aria-hidden="true"><rect x="9" y="2" width="6" height="12" rx="3" /><path d="M19 10v1a7 7 0 0 1-14 0v-1M12 18v4" /></svg>' +
  '<div class="chat-empty__title">Listening for questions</div>' +
  '<div class="chat-empty__hint">Speak naturally or use the composer below</div>' +
  '</div>';

// ---- structured layouts ----

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

function sectionPattern(words, stops) {
  const alt = (list) => list.map(escapeRegExp).join('|');
  return new RegExp(
    '\\*\\*(?:' + alt(words) + '):\\*\\*\\s*([\\s\\S]*?)(?=\\*\\*(?:' + alt(stops) + '):|\\n[ \\t]*\\n|$)',
    'i'
  );
}

// `head` and `stop` are the label and what ends the section, for finding them as text arrives.
function section(key, label, words, stops) {
  const alt = (list) => list.map(escapeRegExp).join('|');
  return {
    key,
    label,
    pattern: sectionPattern(words, stops),
    head: new RegExp('\\*\\*(?:' + alt(words) + '):\\*\\*', 'i'),
    stop: new RegExp('\\*\\*(?:' + alt(stops) + '):|\\n[ \\t]*\\n', 'i'),
  };
}

const STAR_SECTIONS = [
  section('situation', 'Situation', ['Situation', 'S'], ['Task', 'Action', 'Result', 'T', 'A', 'R']),
  section('task', 'Task', ['Task', 'T'], ['Action', 'Result', 'Situation', 'A', 'R', 'S']),
  section('action', 'Action', ['Action', 'A'], ['Result', 'Situation', 'Task', 'R', 'S', 'T']),
  section('result', 'Result', ['Result', 'R'], ['Situation', 'Task', 'Action', 'S', 'T', 'A']),
];

const CODING_STOPS = ['Problem', 'Approach', 'Complexity', 'Code', 'Test', 'Optimization'];
const CODING_SECTIONS = [
  section('problem', 'Problem', ['Problem'], CODING_STOPS.filter((w) => w !== 'Problem')),
  section('approach', 'Approach', ['Approach'], CODING_STOPS.filter((w) => w !== 'Approach')),
  section('complexity', 'Complexity', ['Complexity', 'Time/Space'], CODING_STOPS.filter((w) => w !== 'Complexity')),
  section('test', 'Test Cases', ['Test Case', 'Test Cases', 'Test', 'Tests'], CODING_STOPS.filter((w) => w !== 'Test')),
  section(
    'optimization',
    'Optimization',
    ['Optimization', 'Follow-up', 'Follow up', 'Followup'],
    CODING_STOPS.filter((w) => w !== 'Optimization')
  ),
];

// Each section's content, or null where its label is not in the text.
function findSections(text, sections) {
  return sections.map((s) => {
    const m = s.pattern.exec(text);
    return { key: s.key, label: s.label, content: m ? m[1] : null };
  });
}

// Which layout an answer takes: "star", "coding" or "markdown".
function answerLayout(text) {
  if (STAR_SECTIONS.some((s) => s.pattern.test(text))) return 'star';
  if (CODING_SECTIONS.some((s) => s.pattern.test(text))) return 'coding';
  return 'markdown';
}

// `links`: the link definitions of the whole answer, which a card's text may name.
function sectionCards(found, kind, links) {
  return found
    .filter((s) => s.content !== null && s.content.trim())
    .map(
      (s) =>
        `<div class="${kind} ${kind}--${s.key}"><div class="${kind}__label">${escapeHtml(s.label)}</div>` +
        `<div class="${kind}__body">${renderMarkdown(s.content.trim(), links)}</div></div>`
    );
}

// Only the sections show; text outside them does not.
function renderStarCards(text) {
  const cards = sectionCards(findSections(text, STAR_SECTIONS), 'star-card', linkDefinitionsOf(text));
  if (!cards.length) return renderMarkdown(text);
  return '<div class="star-cards">' + cards.join('') + '</div>';
}

// The panels, then the whole answer.
function renderCodingPanels(text) {
  const panels = sectionCards(findSections(text, CODING_SECTIONS), 'coding-panel', linkDefinitionsOf(text));
  if (!panels.length) return renderMarkdown(text);
  return '<div class="coding-panels">' + panels.join('') + '</div>' + renderMarkdown(text);
}

// ---- link definitions ----

// A card shows one section of the answer, read on its own, while a reference link in it
// ([text][label]) is usually defined at the end of the answer, outside every section. The
// definitions are found line by line as the text grows, without reading the whole answer
// again: a line that opens a block (after a blank line, a heading, a rule, a fence or another
// definition; at the start of a list item or a quote) and begins with "[label]:". Lines inside
// fenced code, and lines that would continue a paragraph, define nothing. marked reads each
// one found (with the line after it, which may hold its title), so a label, address and title
// mean what they mean in the whole answer, and the first definition of a label wins.
const DEF_START = /^ {0,3}\[(?!\s*\])(?:\\.|[^[\]\\]){1,999}\]:/;
const DEF_TITLE = /^\s*["'(]/;
const FENCE_MARK = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const QUOTE_MARKS = /^(?: {0,3}> ?)+/;
const LIST_MARK = /^ {0,3}(?:[-*+]|\d{1,9}[.)])(?: +|$)/;
const HEADING_LINE = /^ {0,3}#{1,6}(?:[ \t]|$)/;
const RULE_LINE = /^ {0,3}(?:([-*_])(?:[ \t]*\1){2,}|=+)[ \t]*$/;

// Feeds an answer a piece at a time; `sources()` gives the text of each definition found, in
// order, and `version` grows whenever they change. `finish()` reads a last line without its end.
function makeLinkDefTracker() {
  let line = '';
  let prev = 'blank'; // what the last line was: 'blank', 'def', 'block' or 'text'
  let prevQuotes = 0;
  let fence = ''; // the marks of the fence open now
  let pending = null; // a definition whose next line may still belong to it
  let pendingOpen = false; // it has no address yet: the next line holds it
  const found = [];
  let version = 0;

  function settle(next) {
    if (pending === null) return;
    found.push(next !== undefined ? pending + '\n' + next : pending);
    pending = null;
    version++;
  }

  function read(raw) {
    const full = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    const quote = QUOTE_MARKS.exec(full);
    let rest = quote ? full.slice(quote[0].length) : full;
    const quotes = quote ? (quote[0].match(/>/g) || []).length : 0;
    // A rule of dashes or stars is not a list item.
    const list = RULE_LINE.test(rest) ? null : LIST_MARK.exec(rest);
    if (list) rest = rest.slice(list[0].length);
    // A new list item or a deeper quote opens a block, whatever came before it.
    const opens = !!list || quotes > prevQuotes;
    prevQuotes = quotes;
    if (fence) {
      const m = FENCE_MARK.exec(rest);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && !m[2].trim()) {
        fence = '';
        prev = 'block';
      }
      return;
    }
    if (!rest.trim()) {
      settle();
      prev = 'blank';
      return;
    }
    if (pending !== null) {
      // Its address, or its title, on the line after it.
      if (pendingOpen || DEF_TITLE.test(rest)) {
        settle(rest);
        prev = 'def';
        return;
      }
      settle();
    }
    const atStart = opens || prev !== 'text';
    const fenceOpen = FENCE_MARK.exec(rest);
    if (fenceOpen && !(fenceOpen[1][0] === '`' && fenceOpen[2].includes('`'))) {
      fence = fenceOpen[1];
      prev = 'block';
    } else if (atStart && DEF_START.test(rest)) {
      pending = rest;
      pendingOpen = /\]:\s*$/.test(rest);
      version++;
      prev = 'def';
    } else if (HEADING_LINE.test(rest) || RULE_LINE.test(rest) || (atStart && /^(?: {4}|\t)/.test(rest))) {
      prev = 'block';
    } else {
      prev = 'text';
    }
  }

  return {
    feed(text) {
      if (!text) return;
      let from = 0;
      for (;;) {
        const nl = text.indexOf('\n', from);
        if (nl < 0) {
          line += text.slice(from);
          return;
        }
        read(line + text.slice(from, nl));
        line = '';
        from = nl + 1;
      }
    },
    finish() {
      if (line) read(line);
      line = '';
      settle();
    },
    sources() {
      return pending === null ? found.slice() : found.concat([pending]);
    },
    get version() {
      return version;
    },
  };
}

// The links the definitions in `sources` give, the first of a label winning; each is read on
// its own, so no line of one can change another.
function linksOfDefinitions(sources) {
  const links = Object.create(null);
  if (typeof marked === 'undefined' || typeof marked.Lexer !== 'function') return links;
  for (const src of sources) {
    try {
      const lexer = new marked.Lexer(markedOptions());
      lexer.lex(src);
      for (const [tag, link] of Object.entries(lexer.tokens.links)) if (!links[tag]) links[tag] = link;
    } catch (e) {
      console.warn('[overlay] markdown:', errorMessage(e));
    }
  }
  return links;
}

// The link definitions of a whole text.
function linkDefinitionsOf(text) {
  const defs = makeLinkDefTracker();
  defs.feed(text);
  defs.finish();
  return linksOfDefinitions(defs.sources());
}

// ---- markdown ----

function markdownAvailable() {
  return (
    typeof marked !== 'undefined' &&
    typeof marked.parse === 'function' &&
    typeof DOMPurify !== 'undefined' &&
    typeof DOMPurify.sanitize === 'function' &&
    DOMPurify.isSupported !== false
  );
}

function plainTextHtml(text) {
  return '<p>' + escapeHtml(text).replace(/\n/g, '<br>') + '</p>';
}

// The whole text in one pass: markdown whose meaning spans blank lines (reference links
// defined further down, loose lists, a list item holding a fenced block) only reads right
// whole. Without both libraries, or when they fail, the text escaped: no raw HTML is ever
// trusted.
// `links`: definitions from outside the text (a card's text, read apart from its answer).
function renderMarkdown(md, links) {
  const text = md === null || md === undefined ? '' : String(md);
  if (!markdownAvailable()) return plainTextHtml(text);
  try {
    const html = links && Object.keys(links).length ? parseWithLinks(text, links) : marked.parse(text);
    return DOMPurify.sanitize(html, MARKDOWN_SANITIZE);
  } catch (e) {
    console.warn('[overlay] markdown:', errorMessage(e));
    return plainTextHtml(text);
  }
}

// marked's reading of `text` with the given definitions known beforehand; the text's own
// definitions do not replace them, as a later definition of a label does not in one text.
function parseWithLinks(text, links) {
  const lexer = new marked.Lexer(markedOptions());
  Object.assign(lexer.tokens.links, links);
  return marked.Parser.parse(lexer.lex(text), markedOptions());
}

// Once at load: drop the source of every image that is not an inline picture.
function installSanitizerHooks() {
  if (typeof DOMPurify === 'undefined' || typeof DOMPurify.addHook !== 'function') return;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName !== 'IMG' || !node.hasAttribute('src')) return;
    if (!SHOWN_IMAGE_SOURCE.test(node.getAttribute('src').trim())) node.removeAttribute('src');
  });
}

function renderAiContent(text) {
  if (!text) return '';
  const layout = answerLayout(text);
  if (layout === 'star') return renderStarCards(text);
  if (layout === 'coding') return renderCodingPanels(text);
  return renderMarkdown(text);
}

// ---- render cache ----

// A least-recently-used map of rendered answers. A finished message never changes, so a
// whole paint parses only what is new.
function makeRenderCache(render, max, maxChars) {
  const entries = new Map();
  return {
    render(text) {
      // A picture's markup carries its whole data URI: caching it would keep a second copy.
      if (!text || text.length > maxChars || text.includes('data:image/')) return render(text);
      if (entries.has(text)) {
        const html = entries.get(text);
        entries.delete(text);
        entries.set(text, html);
        return html;
      }
      const html = render(text);
      if (entries.size >= max) entries.delete(entries.keys().next().value);
      entries.set(text, html);
      return html;
    },
    clear() {
      entries.clear();
    },
    get size() {
      return entries.size;
    },
  };
}

const renderCache = makeRenderCache((text) => renderAiContent(text), RENDER_CACHE_MAX, RENDER_CACHE_MAX_CHARS);

function renderAiContentCached(text) {
  return renderCache.render(text);
}

// ---- messages ----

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
// Time a streaming paint may read markdown in one frame.
const ANSWER_SLICE_MS = 12;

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
  if (big.length) fillBigBubblesLater(big);
  let from = messages.length;
  while (from > 0 && !messageElement(messages[from - 1].id)) from--;
  if (from < messages.length) placeMessages(from, messages.length, false);
}

// ---- code blocks ----

function blockLanguage(className) {
  const m = /(?:^|\s)language-([A-Za-z0-9_-]+)/.exec(className || '');
  const lang = m ? m[1] : '';
  if (!lang || ['undefined', 'plaintext', 'nohighlight', 'plain'].includes(lang.toLowerCase())) return 'text';
  return lang;
}

function countCodeLines(text) {
  return String(text).replace(/\n$/, '').split('\n').length;
}

function hasLineLongerThan(text, max) {
  const s = String(text);
  if (s.length <= max) return false;
  for (let from = 0; from < s.length; ) {
    const nl = s.indexOf('\n', from);
    const end = nl < 0 ? s.length : nl;
    if (end - from > max) return true;
    from = end + 1;
  }
  return false;
}

function codeBlockLabel(lang, lines) {
  return lines > CODE_CLAMP_LINES ? `${lang} · ${lines} lines` : lang;
}

function snippetFileName(lang) {
  const key = String(lang || 'text').toLowerCase();
  return 'snippet.' + (CODE_EXTENSIONS[key] || key);
}

function highlightBlock(code, lang) {
  if (typeof hljs === 'undefined' || typeof hljs.highlightElement !== 'function') return;
  // A language this build lacks is left uncoloured rather than guessed.
  if (lang !== 'text' && typeof hljs.getLanguage === 'function' && !hljs.getLanguage(lang)) return;
  try {
    hljs.highlightElement(code);
  } catch (e) {
    console.warn('[overlay] highlight:', errorMessage(e));
  }
}

// A language's grammar is compiled at its first use, which takes a paint tens of milliseconds
// (a block without a language is matched against every grammar). The fences of a streaming
// answer name their language before the block shows: each grammar it needs is made ready in a
// task of its own, one a task, so the paint that shows the block only colours it.
const primeQueue = [];
let primeTimer = 0;

function primeNextGrammar() {
  primeTimer = 0;
  const lang = primeQueue.shift();
  if (lang === undefined || typeof hljs === 'undefined') return;
  try {
    hljs.highlight('', { language: lang, ignoreIllegals: true });
  } catch (e) {
    console.warn('[overlay] highlight:', errorMessage(e));
  }
  if (primeQueue.length) primeTimer = setTimeout(primeNextGrammar, 0);
}

function primeGrammar(lang) {
  if (typeof hljs === 'undefined' || typeof hljs.getLanguage !== 'function' || typeof hljs.highlight !== 'function') return;
  // What highlightBlock does with the block: a named language this build has, or every one.
  const names = lang === 'text' ? (typeof hljs.listLanguages === 'function' ? hljs.listLanguages() : []) : [lang];
  for (const name of names) {
    const grammar = hljs.getLanguage(name);
    if (!grammar || grammar.isCompiled || primeQueue.includes(name)) continue;
    primeQueue.push(name);
  }
  if (primeQueue.length && !primeTimer) primeTimer = setTimeout(primeNextGrammar, 0);
}

// Longest line looked at for a fence: its marks, indent and language name.
const FENCE_LINE_MAX = 64;
const FENCE_LINE = /^[ \t>]*(`{3,}|~{3,})[ \t]*([^\s`]*)/;

// Feeds text a piece at a time and primes the grammar each opening fence names. Only the new
// text and the start of its first line are looked at. Fences are paired roughly (a wrong guess
// only primes a grammar early or not at all).
function makeFenceWatcher() {
  let line = '';
  let long = false; // the line so far is too long to be a fence
  let open = ''; // the marks of the fence open now
  // `ended`: the line is complete. A paint may show an opening fence before its line ends: a
  // name the highlighter knows is primed at once.
  function look(ended) {
    const m = long ? null : FENCE_LINE.exec(line);
    if (!m) return;
    if (open) {
      if (ended && !m[2] && m[1][0] === open[0] && m[1].length >= open.length) open = '';
      return;
    }
    // Without a language the block is matched against every grammar; with "plaintext" and
    // the like, against none.
    const lang = m[2] ? blockLanguage('language-' + m[2]) : 'text';
    if (ended) open = m[1];
    if (ended ? !m[2] || lang !== 'text' : lang !== 'text') primeGrammar(lang);
  }
  return (text) => {
    let from = 0;
    for (;;) {
      const nl = text.indexOf('\n', from);
      if (!long) {
        line += text.slice(from, Math.min(nl < 0 ? text.length : nl, from + FENCE_LINE_MAX + 1));
        long = line.length > FENCE_LINE_MAX;
      }
      look(nl >= 0);
      if (nl < 0) return;
      line = '';
      long = false;
      from = nl + 1;
    }
  };
}

function enhanceCodeBlocksForElement(el) {
  if (!el) return;
  for (const code of el.querySelectorAll('pre code')) {
    const pre = code.closest('pre');
    if (!pre || pre.querySelector(':scope > .code-block__header')) continue;
    // Read before highlighting, which writes its own guess into the class list.
    const lang = blockLanguage(code.className);
    // A line too long to lay out at once (minified code, a blob) wraps, so that it can be shown a
    // piece at a time, and is left uncoloured: colouring it would hold the page for seconds.
    const longLines = hasLineLongerThan(code.textContent, longTextChars);
    pre.classList.toggle('long-lines', longLines);
    if (!longLines) highlightBlock(code, lang);
    const lines = countCodeLines(code.textContent);
    const clamped = lines > CODE_CLAMP_LINES;
    pre.classList.toggle('clamped', clamped);

    const header = document.createElement('div');
    header.className = 'code-block__header';
    header.innerHTML =
      `<span class="code-block__lang">${escapeHtml(codeBlockLabel(lang, lines))}</span>` +
      '<div class="code-block__actions">' +
      '<button type="button" class="code-block__btn" data-action="copy">Copy</button>' +
      (clamped ? '<button type="button" class="code-block__btn" data-action="expand">Expand</button>' : '') +
      '<button type="button" class="code-block__btn" data-action="download">Download</button>' +
      '</div>';
    pre.insertBefore(header, pre.firstChild);
    for (const btn of header.querySelectorAll('.code-block__btn')) {
      btn.addEventListener('click', () => handleCodeAction(btn, pre, code, lang));
    }
  }
}

function enhanceCodeBlocks() {
  enhanceCodeBlocksForElement(dom.chat);
}

const copyResetTimers = new WeakMap();

async function copyCode(btn, text) {
  clearTimeout(copyResetTimers.get(btn));
  let ok = false;
  try {
    const reply = await api.copyText(text);
    ok = !!(reply && reply.success === true);
  } catch (e) {
    ok = false;
  }
  btn.textContent = ok ? 'Copied' : 'Copy failed';
  btn.classList.toggle('is-ok', ok);
  btn.classList.toggle('is-err', !ok);
  copyResetTimers.set(
    btn,
    setTimeout(
      () => {
        btn.textContent = 'Copy';
        btn.classList.remove('is-ok', 'is-err');
      },
      ok ? COPY_RESET_OK_MS : COPY_RESET_FAIL_MS
    )
  );
}

// Offered as a download; the shell saves it into the user's download folder.
function downloadText(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type: type || 'text/plain' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}

function handleCodeAction(btn, pre, code, lang) {
  const action = btn.dataset.action;
  // The block's whole text, also while a long one is still being shown.
  flushLongTexts(code);
  if (action === 'copy') {
    copyCode(btn, code.textContent);
  } else if (action === 'expand') {
    const expanded = pre.classList.toggle('expanded');
    btn.textContent = expanded ? 'Collapse' : 'Expand';
  } else if (action === 'download') {
    downloadText(snippetFileName(lang), code.textContent);
  }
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

// ---- streaming paint ----

// Coalesces repaints of the streaming message: at most one per `minGap` ms, each in an
// animation frame; pieces in between only append to the text and overwrite the id.
function makeStreamPainter({ now, setTimer, clearTimer, requestFrame, cancelFrame, paint, minGap }) {
  let pendingId = null;
  let frame = null;
  let timer = null;
  let last = -Infinity;
  function runFrame() {
    frame = null;
    const id = pendingId;
    pendingId = null;
    last = now();
    if (id !== null) paint(id);
  }
  function startFrame() {
    frame = requestFrame(runFrame);
  }
  return {
    queue(messageId) {
      pendingId = messageId;
      if (frame !== null || timer !== null) return;
      const wait = minGap - (now() - last);
      if (wait > 0) {
        timer = setTimer(() => {
          timer = null;
          startFrame();
        }, wait);
      } else {
        startFrame();
      }
    },
    cancel() {
      if (frame !== null) cancelFrame(frame);
      if (timer !== null) clearTimer(timer);
      frame = null;
      timer = null;
      pendingId = null;
    },
  };
}

let streamPainter = null;

// The views of answers painted a piece at a time, by message id; each holds its bubble.
const answerViews = new Map();

// The fences of the answer streaming now: {id, watch}.
let streamFences = null;

// A streamed piece of an answer: its view, when it has one, takes it at once; the text itself
// is read at the next paint. The grammars its fences name are made ready meanwhile.
function streamAnswerText(messageId, text) {
  if (!text) return;
  if (!streamFences || streamFences.id !== messageId) streamFences = { id: messageId, watch: makeFenceWatcher() };
  streamFences.watch(String(text));
  const view = answerViews.get(messageId);
  if (view) view.append(String(text));
}

// A view let go keeps what it painted; what its worker sends after is dropped.
function dropAnswerView(messageId) {
  const view = answerViews.get(messageId);
  if (view) view.release();
  answerViews.delete(messageId);
}

function dropAnswerViews() {
  for (const view of answerViews.values()) view.release();
  answerViews.clear();
}

// The markdown worker's client, once started: streaming answers are read there, off the page's
// thread. (A conversation from history is read on the page.) It starts with the first answer,
// so a page that is never asked holds no worker.
let markdownWorker = null;
let markdownWorkerBroken = false; // it could not start, or failed: answers are read on the page
const MARKDOWN_WORKER_SCRIPT = 'markdown-worker.js';

function markdownWorkerClient() {
  if (markdownWorker || markdownWorkerBroken) return markdownWorker;
  if (typeof Worker !== 'function') {
    markdownWorkerBroken = true;
    return null;
  }
  try {
    markdownWorker = makeMarkdownWorkerClient(new Worker(MARKDOWN_WORKER_SCRIPT), onMarkdownWorkerFailed);
  } catch (e) {
    console.warn('[overlay] markdown worker:', errorMessage(e));
    markdownWorkerBroken = true;
  }
  return markdownWorker;
}

// The answers the worker was reading are read again on the page, from their whole text so far.
function onMarkdownWorkerFailed(e) {
  console.warn('[overlay] markdown worker:', errorMessage((e && e.message) || e));
  markdownWorker = null;
  markdownWorkerBroken = true;
  const ids = [...answerViews.keys()];
  dropAnswerViews();
  for (const id of ids) paintStreamingMessage(id);
}

// The view of a message's bubble, made anew (from the text so far) when the element was
// painted again since.
function answerViewOf(msg, bubble) {
  let view = answerViews.get(msg.id);
  if (view && view.bubble === bubble) return view;
  if (view) view.release();
  const id = msg.id;
  // What the worker sends is painted in the next frame.
  const onReady = () => {
    if (made.more) return;
    made.more = requestAnimationFrame(() => {
      made.more = 0;
      if (answerViews.get(id) !== made) return;
      paintStreamingMessage(id);
      smartScrollToBottom();
    });
  };
  // A streaming answer is read in the worker; one that has ended is read here at once, as
  // from history, so its bubble never waits empty.
  const worker = id === currentAiId ? markdownWorkerClient() : null;
  const road = worker ? { worker, onReady } : null;
  const made = makeAnswerView(bubble, road);
  view = made;
  view.append(msg.content);
  answerViews.set(msg.id, view);
  return view;
}

function paintStreamingMessage(messageId) {
  const msg = findMessage(messageId);
  const el = msg ? messageElement(messageId) : null;
  if (!el) return;
  let bubble = el.querySelector('.msg__bubble');
  if (!bubble) {
    // The typing indicator of an answer still empty: the whole element is rebuilt once.
    if (!msg.content) return;
    el.insertAdjacentHTML('afterend', buildMsgHtml(msg, { emptyBubble: true }));
    const next = el.nextElementSibling;
    el.remove();
    bubble = next.querySelector('.msg__bubble');
  }
  if (!markdownAvailable() || msg.role === 'user') {
    bubble.innerHTML = renderAiContent(msg.content);
    enhanceCodeBlocksForElement(bubble);
    deferLongTexts(bubble);
    return;
  }
  const view = answerViewOf(msg, bubble);
  if (msg.id !== currentAiId) view.finish();
  // marked reads about a hundred kilobytes a second here: a paint reads (or, with the worker
  // reading, paints what it read) what fits in a slice of a frame, and the rest follows in the
  // next frames, so the page keeps answering keys.
  if (view.paint(ANSWER_SLICE_MS)) {
    if (msg.id !== currentAiId && !view.busy) dropAnswerView(msg.id);
    return;
  }
  if (!view.more) {
    view.more = requestAnimationFrame(() => {
      view.more = 0;
      if (answerViews.get(msg.id) !== view) return;
      paintStreamingMessage(msg.id);
      smartScrollToBottom();
    });
  }
}

// Paints now all that the answer views have left (a test reading the final markup needs it);
// what a worker still reads comes after.
function finishAnswerPaints() {
  for (const [id, view] of answerViews) {
    view.paint();
    if (id !== currentAiId && !view.busy) dropAnswerView(id);
  }
  flushLongTexts();
}

function queueStreamPaint(messageId) {
  if (!streamPainter) {
    streamPainter = makeStreamPainter({
      now: () => performance.now(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (t) => clearTimeout(t),
      requestFrame: (fn) => requestAnimationFrame(fn),
      cancelFrame: (f) => cancelAnimationFrame(f),
      minGap: STREAM_PAINT_MIN_MS,
      paint: (id) => {
        paintStreamingMessage(id);
        smartScrollToBottom();
      },
    });
  }
  streamPainter.queue(messageId);
}

function cancelStreamPaint() {
  if (streamPainter) streamPainter.cancel();
}

// ---- reading modes ----

function setFocusMode(on, persist = true) {
  focusMode = !!on;
  if (dom.appShell) dom.appShell.classList.toggle('focus-mode', focusMode);
  for (const [btn, pressed] of [
    [dom.btnViewFull, !focusMode],
    [dom.btnViewFocus, focusMode],
  ]) {
    if (!btn) continue;
    btn.classList.toggle('is-on', pressed);
    btn.setAttribute('aria-pressed', pressed ? 'true' : 'false');
  }
  if (focusMode) expandPanel();
  renderMessages();
  if (persist) saveSetting('focusMode', focusMode);
}

// The last answer under its question; false when there is no answer to show.
function renderFocus() {
  let answer = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role !== 'user') {
      answer = i;
      break;
    }
  }
  if (answer < 0) return false;
  let question = null;
  for (let i = answer - 1; i >= 0; i--) {
    if (messages[i].role === 'user') {
      question = messages[i];
      break;
    }
  }
  let html = '';
  if (question) {
    html +=
      '<div class="focus-q"><span class="focus-q__label">Asked</span>' +
      `<span class="focus-q__text${question.content.length > longTextChars ? ' focus-q__text--long' : ''}">` +
      `${escapeHtml(question.content)}</span></div>`;
  }
  cancelChatPaint();
  dropAnswerViews();
  // A big answer is painted into its bubble a slice at a time, as in the whole list.
  const msg = messages[answer];
  const later = isBigMessage(msg);
  dom.chat.innerHTML = html + buildMsgHtml(msg, later ? { emptyBubble: true } : undefined);
  enhanceCodeBlocksForElement(dom.chat);
  deferLongTexts(dom.chat);
  if (later && msg.id !== currentAiId) fillBigBubblesLater([msg]);
  else if (later) paintStreamingMessage(msg.id);
  userScrolledUp = false;
  scrollChatToEnd();
  return true;
}

if (typeof module !== 'undefined') {
  module.exports = {
    MARKDOWN_SANITIZE,
    SHOWN_IMAGE_SOURCE,
    findSections,
    answerLayout,
    STAR_SECTIONS,
    CODING_SECTIONS,
    renderMarkdown,
    renderAiContent,
    makeLinkDefTracker,
    linkDefinitionsOf,
    makeRenderCache,
    buildMsgHtml,
    blockLanguage,
    countCodeLines,
    hasLineLongerThan,
    codeBlockLabel,
    snippetFileName,
    makeStreamPainter,
    installSanitizerHooks,
    makeFenceWatcher,
  };
}
