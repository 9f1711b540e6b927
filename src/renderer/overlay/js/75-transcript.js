// The transcript: what both voices said in the conversation on screen, as paragraphs per
// speaker with the words still arriving at the end. It opens as a column beside the panel (the
// window widens for it) or, when the screen has no room, as a sheet over the conversation. It
// lives in the page only and is cleared when another conversation is shown.

const TX_WHO = { interviewer: 'them', candidate: 'you', system: 'them', mic: 'you' };
const TX_PARA_CHARS = 1500;
// A reader within this many pixels of the feed's end is following it.
const TX_FOLLOW_PX = 24;
const TX_TICK_MS = 1000;

let txEntries = [];
const txLive = { system: '', mic: '' };
let txPinned = true;
let txOpen = false;
let txSide = false;
let txTicker = null;
let txWidener = null;

// ---- pure parts ----

function ownerLabel(who) {
  return who === 'you' ? 'You' : 'Them';
}

function txOwnerOf(speaker) {
  return Object.prototype.hasOwnProperty.call(TX_WHO, speaker) ? TX_WHO[speaker] : 'them';
}

// Whether new words of `owner` at `now` continue the paragraph `prev` ({owner, lastAt, length}):
// the same speaker, within `joinMs` of its last words, and still shorter than `maxChars`.
function continuesParagraph(prev, owner, now, joinMs, maxChars) {
  return !!prev && prev.owner === owner && now - prev.lastAt < joinMs && prev.length < maxChars;
}

// Adds heard words to the paragraphs `entries` (changed in place). False when there is nothing
// to add.
function txAddTo(entries, text, speaker, now) {
  const words = String(text == null ? '' : text).trim();
  if (!words) return false;
  const owner = txOwnerOf(speaker);
  const last = entries[entries.length - 1];
  const prev = last && { owner: last.who, lastAt: last.updatedAt, length: last.text.length };
  if (continuesParagraph(prev, owner, now, TX_JOIN_MS, TX_PARA_CHARS)) {
    last.text += ' ' + words;
    last.updatedAt = now;
  } else {
    entries.push({ who: owner, text: words, at: now, updatedAt: now });
    if (entries.length > TX_MAX) entries.splice(0, entries.length - TX_MAX);
  }
  return true;
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

// Local hours and minutes ("09:05") of a time in ms; now when none is given.
function clockOf(ms) {
  const d = ms === undefined || ms === null ? new Date() : new Date(ms);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

// "M:SS" from the first paragraph to `now`; empty without paragraphs.
function txDurationOf(entries, now) {
  if (!entries.length) return '';
  const seconds = Math.max(0, Math.round((now - entries[0].at) / 1000));
  return Math.floor(seconds / 60) + ':' + pad2(seconds % 60);
}

function txMetaOf(entries, now) {
  const n = entries.length;
  if (!n) return '';
  return n + (n === 1 ? ' paragraph' : ' paragraphs') + ' · ' + txDurationOf(entries, now);
}

// One line per record: "[clock] You: text", joined by line feeds.
function transcriptLinesOf(records) {
  return records.map((r) => '[' + clockOf(r.at) + '] ' + ownerLabel(r.who) + ': ' + r.text).join('\n');
}

// What the feed shows: one group per paragraph, the words still arriving inline at the end of
// the last paragraph when they are its speaker's, else in a group of their own (clock of `now`,
// no index, no actions). `live` holds each source's live words, `sources` their order.
function txGroupsOf(entries, live, sources, now) {
  const tail = [];
  for (const source of sources) {
    const words = live && live[source] ? String(live[source]) : '';
    if (words) tail.push({ who: txOwnerOf(source), words });
  }
  const groups = entries.map((e, i) => ({ who: e.who, index: i, at: e.at, text: e.text, live: '', dots: false }));
  const last = groups[groups.length - 1];
  for (const item of tail) {
    if (last && item.who === last.who) {
      last.live = last.live ? last.live + ' ' + item.words : item.words;
      last.dots = true;
    } else {
      groups.push({ who: item.who, index: null, at: now, text: '', live: item.words, dots: true });
    }
  }
  return groups;
}

const TX_WAVE_ICON =
  '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"><path d="M2 12h2M6 8v8M10 4v16M14 7v10M18 10v4M22 12h-2" /></svg>';

function txGroupHtml(g) {
  const index = g.index === null ? '' : ` data-i="${g.index}"`;
  let body = escapeHtml(g.text);
  if (g.live) body += (g.text ? ' ' : '') + `<span class="tx__liveword">${escapeHtml(g.live)}</span>`;
  if (g.dots) body += '<span class="tx__dots" aria-hidden="true"><i></i><i></i><i></i></span>';
  const actions =
    g.index === null
      ? ''
      : '<div class="tx__acts">' +
        '<button type="button" class="tx__act" data-act="use">Use</button>' +
        '<button type="button" class="tx__act ask" data-act="ask">Ask</button></div>';
  return (
    `<div class="tx__g tx__g--${g.who === 'you' ? 'you' : 'them'}"${index}>` +
    `<div class="tx__speaker"><span class="tx__who">${ownerLabel(g.who)}</span>` +
    `<span class="tx__time">${escapeHtml(clockOf(g.at))}</span></div>` +
    `<div class="tx__text">${body}</div>${actions}</div>`
  );
}

function txFeedHtml(groups) {
  if (!groups.length) {
    return (
      `<div class="tx__empty">${TX_WAVE_ICON}<b class="tx__empty-title">Nothing heard yet</b>` +
      '<span class="tx__empty-hint">Switch on Listen (the headphone switch) to start the transcript.</span></div>'
    );
  }
  return groups.map(txGroupHtml).join('');
}

function nearBottom(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= TX_FOLLOW_PX;
}

// Holds the extra width of the window for the column. One request to the native side at a
// time, each toward the latest wish, so opening, closing and opening again while an answer is
// pending widens once; `want` resolves with whether the window holds the width, or null when
// a later wish came in meanwhile. `request(open)` resolves with the native answer.
function createWidener(request) {
  let held = false;
  let wanted = false;
  let latest = 0;
  let working = false;
  let work = Promise.resolve();

  async function reconcile() {
    try {
      while (held !== wanted) {
        const goal = wanted;
        let ok = false;
        try {
          ok = (await request(goal)) === true;
        } catch (e) {
          ok = false;
        }
        if (!goal) {
          // A failed narrowing is ignored: the window may already be gone.
          held = false;
        } else {
          held = ok;
          // Refused: the sheet covers the conversation instead.
          if (!ok) break;
        }
      }
    } finally {
      working = false;
    }
  }

  return {
    async want(open) {
      const mine = ++latest;
      wanted = !!open;
      if (!working) {
        working = true;
        work = reconcile();
      }
      await work;
      return mine === latest ? held : null;
    },
    get held() {
      return held;
    },
  };
}

// ---- the page ----

function addTranscriptLine(text, speaker) {
  txAdd(text, speaker);
}

function txAdd(text, speaker) {
  if (txAddTo(txEntries, text, speaker, Date.now())) renderTranscript();
}

function txClear() {
  txEntries = [];
  for (const source of HEARD_SOURCES) txLive[source] = '';
  renderTranscript();
}

function txDuration() {
  return txDurationOf(txEntries, Date.now());
}

function txElement(id) {
  return typeof document === 'undefined' ? null : document.getElementById(id);
}

function renderTranscriptMeta() {
  const meta = txElement('tx-meta');
  if (meta) meta.textContent = txMetaOf(txEntries, Date.now());
  const copy = txElement('tx-copy');
  if (copy) copy.hidden = txEntries.length === 0;
}

function renderTranscript() {
  renderTranscriptMeta();
  const badge = txElement('tx-live');
  if (badge) badge.hidden = !(isListening || isRecording);
  const strip = dom.transcriptStrip;
  const feed = dom.transcriptFeed;
  if (!strip || strip.hidden || !feed) return;
  const wasAtBottom = nearBottom(feed);
  feed.innerHTML = txFeedHtml(txGroupsOf(txEntries, txLive, HEARD_SOURCES, Date.now()));
  const more = txElement('tx-new');
  if (txPinned || wasAtBottom) {
    feed.scrollTop = feed.scrollHeight;
    if (more) more.hidden = true;
  } else if (more) {
    more.hidden = false;
  }
}

function txTicking(on) {
  if (txTicker !== null) clearInterval(txTicker);
  txTicker = null;
  if (!on) return;
  txTicker = setInterval(() => {
    if (txEntries.length) renderTranscriptMeta();
  }, TX_TICK_MS);
}

function placeTranscript() {
  const strip = dom.transcriptStrip;
  if (!strip) return;
  document.body.classList.toggle('tx-side', txOpen && txSide);
  strip.classList.toggle('tx--side', txSide);
  strip.classList.toggle('tx--sheet', !txSide);
  const shell = dom.appShell;
  const panel = dom.responsePanel;
  if (txSide && shell) {
    if (strip.parentElement !== shell) shell.appendChild(strip);
    strip.style.top = (panel ? panel.offsetTop : 0) + 'px';
  } else if (!txSide && panel) {
    const chatSection = txElement('chat-section');
    if (strip.parentElement !== panel) panel.insertBefore(strip, chatSection && chatSection.parentElement === panel ? chatSection : null);
    strip.style.top = '';
  }
}

function transcriptWidener() {
  if (!txWidener) {
    txWidener = createWidener((open) => (api ? api.setTranscriptSide(open) : Promise.resolve(false)));
  }
  return txWidener;
}

async function toggleTranscript(force, options) {
  const strip = dom.transcriptStrip;
  if (!strip) return;
  const open = force === undefined || force === null ? !txOpen : !!force;
  if (open === txOpen) return;
  const remember = !options || options.remember !== false;
  txOpen = open;
  if (dom.btnToggleTranscript) dom.btnToggleTranscript.classList.toggle('active', open);
  if (remember) saveSetting('transcriptOpen', open);

  if (open) {
    expandPanel();
    const side = await transcriptWidener().want(true);
    // Closed (or closed and opened again) while the answer was on its way: the later wish
    // decides, and the widener gives back a width that is no longer wanted.
    if (side === null || !txOpen) return;
    txSide = side;
    placeTranscript();
    strip.hidden = false;
    txPinned = true;
    renderTranscript();
    txTicking(true);
  } else {
    txTicking(false);
    strip.hidden = true;
    txSide = false;
    placeTranscript();
    await transcriptWidener().want(false);
  }
}

function txUse(i, send) {
  const entry = txEntries[i];
  const input = dom.questionInput;
  if (!entry || !input) return;
  const typed = input.value.trim();
  input.value = typed ? typed + ' ' + entry.text : entry.text;
  autoResize();
  expandPanel();
  if (send) handleSend();
  else input.focus();
}

async function copyTextWithStatus(text) {
  let reply = null;
  try {
    reply = await api.copyText(text);
  } catch (e) {
    reply = { success: false };
  }
  setStatus('idle', reply && reply.success === false ? 'Could not copy' : 'Transcript copied');
}

function copyTranscript() {
  const text = transcriptLinesOf(txEntries);
  if (!text) return undefined;
  return copyTextWithStatus(text);
}

function bindTranscript() {
  const feed = dom.transcriptFeed;
  const more = txElement('tx-new');
  listenTo(feed, 'click', (e) => {
    const button = e.target.closest('button[data-act]');
    const group = button && button.closest('.tx__g[data-i]');
    if (!group || !feed.contains(group)) return;
    txUse(Number(group.dataset.i), button.dataset.act === 'ask');
  });
  listenTo(feed, 'scroll', () => {
    txPinned = nearBottom(feed);
    if (txPinned && more) more.hidden = true;
  });
  listenTo(more, 'click', () => {
    txPinned = true;
    if (feed) feed.scrollTop = feed.scrollHeight;
    more.hidden = true;
  });
  listenTo(txElement('tx-copy'), 'click', () => copyTranscript());
  listenTo(dom.btnToggleTranscript, 'click', (e) => {
    e.stopPropagation();
    toggleTranscript();
  });
  listenTo(dom.btnTranscriptClose, 'click', () => toggleTranscript(false));
}

if (typeof module !== 'undefined') {
  module.exports = {
    TX_WHO,
    txOwnerOf,
    continuesParagraph,
    txAddTo,
    clockOf,
    txDurationOf,
    txMetaOf,
    transcriptLinesOf,
    txGroupsOf,
    txFeedHtml,
    nearBottom,
    createWidener,
  };
}
