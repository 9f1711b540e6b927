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
