// Heard blocks: what each voice said that the user has not used yet, in its own row above the
// composer, with Use, Ask and Discard. Speech never writes the composer; only these actions do,
// and they append to what the user typed.

// ---- blocks (pure: each takes a block and gives a new one) ----

function heardShownText(block) {
  const buffer = block.buffer || '';
  const live = block.live || '';
  if (buffer && live) return buffer + ' ' + live;
  return buffer || live;
}

// The newest `max` characters behind "…" when the text is longer. Counts code points, so a
// character outside the basic plane is never cut in half.
function capHeardText(text, max) {
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  return '…' + chars.slice(chars.length - max).join('');
}

function appendText(buffer, text) {
  return buffer ? buffer + ' ' + text : text;
}

// New speech on a settled block opens it again, keeping at most the newest HEARD_MAX_CHARS.
function heardReopen(block) {
  if (!block.settled) return block;
  return { ...block, settled: false, buffer: capHeardText(block.buffer || '', HEARD_MAX_CHARS) };
}

// Words of the realtime path: a final segment is appended, interim words replace the live ones.
function heardAddWords(block, text, isFinal) {
  const open = heardReopen(block);
  if (isFinal) return { ...open, buffer: appendText(open.buffer || '', text), live: '' };
  return { ...open, live: text };
}

// The end of an utterance. Words still shown as interim become final rather than being lost;
// `final` holds them (empty when there were none), for the transcript.
function heardSettle(block) {
  const final = block.live || '';
  const buffer = final ? appendText(block.buffer || '', final) : block.buffer || '';
  if (!buffer) return { block, final: '' };
  return { block: { ...block, buffer, live: '', settled: true }, final };
}

// A transcribed clip settles at once; it reopens the block like new speech does, so the same
// cap holds on this path.
function heardAddClip(block, text) {
  const open = heardReopen(block);
  return { ...open, buffer: appendText(open.buffer || '', text), live: '', settled: true };
}

function heardEmpty(block) {
  return { ...block, buffer: '', live: '', settled: false };
}

// What the row shows and allows for a block.
function heardRowView(block) {
  const text = heardShownText(block);
  const usable = !!block.settled && !!block.buffer;
  return { text, hidden: !text, live: !block.settled, use: usable, ask: usable, discard: !!text };
}

// The composer after Use: what the user typed, one space, the heard text.
function composerWithHeard(current, text) {
  const typed = String(current || '').trim();
  return typed ? typed + ' ' + text : text;
}

// Splits a repaint into the text shown before and the words added since; `fresh` is empty
// when the new text does not extend the old one.
function heardNewWords(painted, text) {
  if (painted && text.length > painted.length && text.startsWith(painted)) {
    return { old: painted, fresh: text.slice(painted.length) };
  }
  return { old: text, fresh: '' };
}

// ---- painting ----

function renderHeardRow(source) {
  const els = dom.heard[source];
  if (!els || !els.row) return;
  const block = heard[source];
  if (chatMode === 'verbatim') {
    els.row.hidden = true;
    if (block.settled && block.buffer) {
      const text = block.buffer;
      Object.assign(block, heardEmpty(block), { painted: '' });
      if (typeof commitVerbatim === 'function') {
        Promise.resolve(commitVerbatim(source, text)).catch((e) =>
          console.warn('[overlay] verbatim line:', errorMessage(e))
        );
      }
    }
    if (typeof paintVerbatimLive === 'function') paintVerbatimLive(source, heardShownText(block));
    updateSttInterim(source, block.live);
    return;
  }
  const view = heardRowView(block);
  els.row.hidden = view.hidden;
  els.row.classList.toggle('heard-row--live', view.live);
  if (els.text) paintHeardText(els.text, view.text, block);
  if (els.use) els.use.disabled = !view.use;
  if (els.ask) els.ask.disabled = !view.ask;
  if (els.dismiss) els.dismiss.disabled = !view.discard;
  fitHeardRow(els.row);
  updateSttInterim(source, block.live);
}

function boxHeight(el) {
  const cs = getComputedStyle(el);
  return el.getBoundingClientRect().height + parseFloat(cs.marginTop) + parseFloat(cs.marginBottom);
}

// A heard row holds the height its content gives it, set by the page, and keeps its layout to
// itself: new words then lay out the row alone. Left to the flow, every change of its words
// (several a second while someone speaks) laid out and repainted the whole panel around it, the
// conversation and the composer. Its content sets that height as the flow would: the tallest
// of its items (the words up to their three lines, the buttons) and its padding; a change of
// it (a line more, a narrower window) lays the panel out once.
function fitHeardRow(row) {
  if (!row || row.hidden) return;
  // Measured with the row's own height still set: its items are centred, not stretched, so
  // their heights do not depend on it.
  let tallest = 0;
  for (const item of row.children) {
    if (!item.hidden) tallest = Math.max(tallest, boxHeight(item));
  }
  const cs = getComputedStyle(row);
  const frame = ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth'].reduce(
    (sum, k) => sum + parseFloat(cs[k]),
    0
  );
  const height = tallest + frame + 'px';
  if (row.style.height !== height) row.style.height = height;
  row.style.contain = 'size layout';
}

function refitHeardRows() {
  for (const source of HEARD_SOURCES) fitHeardRow(dom.heard[source] && dom.heard[source].row);
}

// Heard words go in as text, never as markup.
function paintHeardText(el, text, block) {
  const parts = heardNewWords(block.painted || '', text);
  el.textContent = parts.old;
  if (parts.fresh) {
    const span = el.ownerDocument.createElement('span');
    span.className = 'heard-new';
    span.textContent = parts.fresh;
    el.append(span);
  }
  block.painted = text;
  el.scrollTop = el.scrollHeight;
  el.classList.toggle('is-clipped', el.scrollHeight - el.clientHeight > 1);
}

// ---- actions ----

function useHeard(source, send) {
  const block = heard[source];
  const text = block ? (block.buffer || '').trim() : '';
  const input = dom.questionInput;
  if (!text || !input) return;
  input.value = composerWithHeard(input.value, text);
  autoResize();
  dismissHeard(source);
  expandPanel();
  if (send) handleSend();
  else input.focus();
}

function dismissHeard(source) {
  for (const s of source ? [source] : HEARD_SOURCES) {
    Object.assign(heard[s], heardEmpty(heard[s]));
    renderHeardRow(s);
  }
}

// The transcript sheet shows each voice's words still being spoken.
function updateSttInterim(source, text) {
  if (typeof txLive === 'undefined') return;
  txLive[source] = text || '';
  if (typeof renderTranscript === 'function') renderTranscript();
}

function clearSttInterim(source) {
  if (typeof txLive === 'undefined') return;
  for (const s of source ? [source] : HEARD_SOURCES) txLive[s] = '';
  if (typeof renderTranscript === 'function') renderTranscript();
}

// A transcribed clip of the other side ("vantrelo:transcription").
function processInterviewerQuestion(text) {
  const t = typeof text === 'string' ? text.trim() : '';
  if (!t || !isListening) return;
  expandPanel();
  if (typeof addTranscriptLine === 'function') addTranscriptLine(t, 'interviewer');
  Object.assign(heard.system, heardAddClip(heard.system, t));
  renderHeardRow('system');
}

function bindHeardControls() {
  for (const source of HEARD_SOURCES) {
    const els = dom.heard[source];
    listenTo(els.use, 'click', () => useHeard(source, false));
    listenTo(els.ask, 'click', () => useHeard(source, true));
    listenTo(els.dismiss, 'click', () => dismissHeard(source));
  }
  // A new width wraps the words anew.
  window.addEventListener('resize', refitHeardRows);
}

if (typeof module !== 'undefined') {
  module.exports = {
    heardShownText,
    capHeardText,
    heardReopen,
    heardAddWords,
    heardSettle,
    heardAddClip,
    heardEmpty,
    heardRowView,
    composerWithHeard,
    heardNewWords,
  };
}
