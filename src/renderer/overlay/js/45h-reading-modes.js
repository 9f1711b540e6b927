// The Full / Focus reading modes: the whole conversation, or the last answer under its
// question.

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

// ---- the Focus caption ----

const ICON_PICTURE =
  '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"><rect x="3" y="3" width="18" height="18" rx="2" />' +
  '<circle cx="8.5" cy="8.5" r="1.5" /><path d="M21 15l-5-5L5 21" /></svg>';

// A question as its caption shows it: the names of the pictures it carries, in order, and the
// text typed with them. A picture travels in the question as markdown with its whole data
// ("![name](data:...)"), which a caption never shows. One pass, whatever the text: each search
// starts where the last one of its kind ended, so a question of a megabyte of "![" with no
// closing bracket is read once, not once per bracket.
function questionCaption(content) {
  const s = String(content === null || content === undefined ? '' : content);
  const pictures = [];
  const kept = [];
  let from = 0;
  let close = -1; // the first "]" after the last bracket looked at
  let target = -1; // where the link's target starts, past "(" and blanks, for that "]"
  let end = -1; // the first ")" at or after that target
  for (let at = s.indexOf('!['); at >= 0; ) {
    if (close < at + 2) {
      close = s.indexOf(']', at + 2);
      if (close < 0) break;
      target = -1;
      if (s.charCodeAt(close + 1) === 40 /* ( */) {
        target = close + 2;
        while (target < s.length && /\s/.test(s[target])) target++;
      }
    }
    if (target >= 0 && s.startsWith('data:', target)) {
      if (end < target) end = s.indexOf(')', target);
      if (end < 0) break;
      pictures.push(s.slice(at + 2, close));
      kept.push(s.slice(from, at));
      from = end + 1;
      at = s.indexOf('![', from);
    } else {
      at = s.indexOf('![', at + 1);
    }
  }
  kept.push(s.slice(from));
  return { pictures, text: (kept.length === 1 ? kept[0] : kept.join('')).trim() };
}

// The caption's markup, kept per question: a paint in Focus does not read the question again.
const focusCaptions = new WeakMap();

function focusCaptionHtml(question) {
  const known = focusCaptions.get(question);
  if (known && known.content === question.content) return known.html;
  const { pictures, text } = questionCaption(question.content);
  const labels = pictures
    .map((name) => `<span class="focus-q__pic">${ICON_PICTURE}${escapeHtml(name.trim() || 'Picture')}</span>`)
    .join('');
  const html =
    '<div class="focus-q"><span class="focus-q__label">Asked</span>' +
    `<span class="focus-q__text${text.length > longTextChars ? ' focus-q__text--long' : ''}">` +
    `${labels}${escapeHtml(text)}</span></div>`;
  focusCaptions.set(question, { content: question.content, html });
  return html;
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
  const html = question ? focusCaptionHtml(question) : '';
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
  module.exports = { questionCaption, focusCaptionHtml };
}
