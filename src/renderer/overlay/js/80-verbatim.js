// Verbatim mode: what is said is written down as transcript lines of the conversation, saved as
// they land, and never sent to the AI. One speaker talking with pauses stays one paragraph.
// Optionally each finished paragraph is tidied by the back end (billed per call); what was
// heard is kept beside the tidied text.

const VERBATIM_JOIN_MS = 30000;
const VERBATIM_PARA_CHARS = 1500;
const VERBATIM_TIDY_IDLE_MS = 8000;
const VERBATIM_WHO = { system: 'them', mic: 'you' };
// A failed tidy is tried again this many times, each wait twice the one before; then the
// paragraph keeps what was heard.
const TIDY_RETRIES = 3;
const TIDY_AT_ONCE = 2;
const TIDY_NO_TEXT = 'no text came back';

let verbatimTidy = false;
let verbatimTidier = null;
let verbatimSaves = null;
let verbatimEnsuring = null;

// ---- pure parts ----

// What a line shows: the tidied text when it was made from the line's text as heard, followed
// by what was heard after it when the paragraph grew since; else the text as heard.
function verbatimShown(line) {
  const raw = line.raw || line.content || '';
  if (typeof line.tidied !== 'string' || typeof line.tidiedFrom !== 'string') return raw;
  if (line.raw === line.tidiedFrom) return line.tidied;
  if (line.tidiedFrom && line.raw && line.raw.startsWith(line.tidiedFrom)) {
    return line.tidied + line.raw.slice(line.tidiedFrom.length);
  }
  return raw;
}

function verbatimTextToTidy(line) {
  return line.raw || line.content || '';
}

// Adds a settled block to the transcript lines in `list` (changed in place): the last line
// takes the words when it is the same speaker's, had words less than 30 s before and is still
// shorter than 1500 characters; otherwise a new line starts and the last one is finished.
// Gives {line, isNew, finished} or null when there is nothing to add.
function verbatimAddTo(list, source, text, now, newId) {
  const words = String(text == null ? '' : text).trim();
  if (!words) return null;
  const owner = Object.prototype.hasOwnProperty.call(VERBATIM_WHO, source) ? VERBATIM_WHO[source] : 'them';
  const last = list[list.length - 1];
  const lastIsLine = !!last && last.role === 'transcript';
  const prev = lastIsLine && {
    owner: last.who,
    lastAt: last.updatedAt || last.timestamp,
    length: verbatimTextToTidy(last).length,
  };
  if (continuesParagraph(prev, owner, now, VERBATIM_JOIN_MS, VERBATIM_PARA_CHARS)) {
    last.raw = verbatimTextToTidy(last) + ' ' + words;
    last.updatedAt = now;
    last.content = verbatimShown(last);
    return { line: last, isNew: false, finished: null };
  }
  const line = { id: newId(), role: 'transcript', who: owner, content: words, raw: words, timestamp: now, updatedAt: now };
  list.push(line);
  return { line, isNew: true, finished: lastIsLine ? last : null };
}

function verbatimTextOf(list) {
  return transcriptLinesOf(
    list.filter((m) => m && m.role === 'transcript').map((m) => ({ at: m.timestamp, who: m.who, text: m.content })),
  );
}

// "vantrelo-transcript-2026-12-13-19-43.txt": the time in UTC to the minute.
function verbatimFileName(date) {
  return 'vantrelo-transcript-' + date.toISOString().slice(0, 16).replace(/[:T]/g, '-') + '.txt';
}

function verbatimTitle(ms) {
  const day = new Date(ms).toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
  return 'Transcript ' + day + ' ' + clockOf(ms);
}

// Runs jobs one after another per key, in the order they were given; a failed job does not
// stop the ones after it. `run` resolves or rejects as its job does.
function createSerialQueue() {
  const tails = new Map();
  return {
    run(key, job) {
      const before = tails.get(key) || Promise.resolve();
      const result = before.then(() => job());
      const tail = result.then(
        () => undefined,
        () => undefined,
      );
      tails.set(key, tail);
      tail.then(() => {
        if (tails.get(key) === tail) tails.delete(key);
      });
      return result;
    },
  };
}

// The tidy scheduling of transcript lines, with what it needs handed in:
//   tidy(text) -> promise of the native reply; isOn() -> whether tidying is switched on;
//   changed(line) -> repaint; tidied(line) -> store it; failed(line, error, thrown);
//   setTimer(fn, ms) / clearTimer(t).
// A paragraph is tidied after `idleMs` without new words. A failure (an error reply, a reply
// without text, a thrown call) is retried at most TIDY_RETRIES times with growing waits, then
// the text is left as heard until the paragraph grows; at most TIDY_AT_ONCE calls run at once,
// the others wait their turn in order.
function createTidier(deps) {
  const idleMs = deps.idleMs === undefined ? VERBATIM_TIDY_IDLE_MS : deps.idleMs;
  const timers = new Map();
  // Per line id: {text, count} of the calls that failed in a row on that text.
  const failures = new Map();
  const waiting = [];
  let running = 0;

  function failuresOf(line) {
    const f = failures.get(line.id);
    return f && f.text === verbatimTextToTidy(line) ? f.count : 0;
  }

  function gaveUp(line) {
    return failuresOf(line) > TIDY_RETRIES;
  }

  function cancel(line) {
    if (!timers.has(line.id)) return;
    deps.clearTimer(timers.get(line.id));
    timers.delete(line.id);
  }

  function soon(line, delay) {
    if (!line || !deps.isOn() || gaveUp(line)) return;
    cancel(line);
    timers.set(
      line.id,
      deps.setTimer(() => {
        timers.delete(line.id);
        now(line);
      }, delay),
    );
  }

  function due(line) {
    const text = verbatimTextToTidy(line);
    return deps.isOn() && !!text.trim() && text !== line.tidiedFrom && !line.tidying && !gaveUp(line);
  }

  function now(line) {
    if (!line || !due(line) || waiting.includes(line)) return;
    if (running >= TIDY_AT_ONCE) waiting.push(line);
    else start(line);
  }

  async function start(line) {
    const text = verbatimTextToTidy(line);
    running++;
    line.tidying = true;
    deps.changed(line);
    let error = null;
    let thrown = false;
    try {
      const reply = await deps.tidy(text);
      if (reply && reply.success === true && typeof reply.text === 'string' && reply.text.trim()) {
        line.tidied = reply.text.trim();
        line.tidiedFrom = text;
        line.content = verbatimShown(line);
        failures.delete(line.id);
      } else {
        error = reply && reply.error ? String(reply.error) : TIDY_NO_TEXT;
      }
    } catch (e) {
      error = errorMessage(e);
      thrown = true;
    }
    running--;
    line.tidying = false;
    if (error === null) deps.tidied(line);
    else deps.failed(line, error, thrown);
    deps.changed(line);
    if (verbatimTextToTidy(line) !== line.tidiedFrom) {
      if (error === null) {
        // It grew while the call ran.
        soon(line, idleMs);
      } else {
        // Counted against the text sent: words that came in meanwhile make a new text.
        const before = failures.get(line.id);
        const n = (before && before.text === text ? before.count : 0) + 1;
        failures.set(line.id, { text, count: n });
        if (n <= TIDY_RETRIES) soon(line, idleMs * 2 ** (n - 1));
      }
    }
    while (running < TIDY_AT_ONCE && waiting.length) {
      const next = waiting.shift();
      if (due(next)) start(next);
    }
  }

  return {
    soon,
    now,
    // Switching tidying on again gives every line its retries back.
    reset() {
      failures.clear();
    },
    get running() {
      return running;
    },
  };
}

// ---- the page ----

function verbatimLines() {
  return messages.filter((m) => m && m.role === 'transcript');
}

function tidier() {
  if (!verbatimTidier) {
    verbatimTidier = createTidier({
      tidy: (text) => api.tidy({ text, language: typeof config.language === 'string' ? config.language : '' }),
      isOn: () => verbatimTidy,
      changed: (line) => showMessages([line]),
      tidied: (line) =>
        storeVerbatimLine(line).catch((e) => console.warn('[verbatim] store:', errorMessage(e))),
      failed: (line, error, thrown) => {
        if (thrown) console.warn('[verbatim] tidy:', error);
        else setStatus('idle', 'Tidy failed: ' + error);
      },
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (t) => clearTimeout(t),
    });
  }
  return verbatimTidier;
}

function tidySoon(line, delay) {
  tidier().soon(line, delay);
}

function tidyParagraph(line) {
  tidier().now(line);
}

// Stores one line. Saves of one conversation run one at a time in order, each with the line as
// it is when its turn comes, so a later text never lands before an earlier one.
function saveVerbatim_(id, line) {
  if (!verbatimSaves) verbatimSaves = createSerialQueue();
  return verbatimSaves.run(id, () =>
    api.conversations.appendTranscript({
      id,
      messageId: line.id,
      who: line.who,
      content: line.content,
      raw: line.raw,
      at: line.timestamp,
    }),
  );
}

// Lines that settle together before there is a conversation share the one that is made.
function verbatimConversation() {
  if (conversationId) return Promise.resolve(conversationId);
  if (!verbatimEnsuring) {
    verbatimEnsuring = Promise.resolve(ensureConversation()).finally(() => {
      verbatimEnsuring = null;
    });
  }
  return verbatimEnsuring;
}

// A line stays with the conversation it was first stored in, even when another one is shown
// by the time a tidy of it comes back.
async function storeVerbatimLine(line) {
  const id = line.conversationId || (await verbatimConversation());
  if (!id) return null;
  line.conversationId = id;
  const reply = await saveVerbatim_(id, line);
  if (reply && reply.success === false) throw new Error(reply.error || 'not stored');
  return id;
}

async function commitVerbatim(source, text) {
  const added = verbatimAddTo(messages, source, text, Date.now(), () => Conversation.uuid());
  if (!added) return;
  if (added.finished) tidySoon(added.finished, 0);
  tidySoon(added.line, VERBATIM_TIDY_IDLE_MS);
  showMessages([added.line]);
  smartScrollToBottom();
  // Decided now: more lines may come in while this one is stored.
  const first = added.isNew && verbatimLines().length === 1;
  try {
    const id = await storeVerbatimLine(added.line);
    if (!id || !first) return;
    const renamed = await api.conversations.rename(id, verbatimTitle(added.line.timestamp));
    if (renamed && renamed.success === true && id === conversationId) updateConversationTitle(renamed.title);
  } catch (e) {
    console.warn('[verbatim] store:', errorMessage(e));
  }
}

// The switch, its status line and the flag, as the stored setting has them. Lines already in
// the conversation are not sent: they may have been tidied in an earlier run.
function showVerbatimTidy(on) {
  verbatimTidy = !!on;
  const box = document.getElementById('vb-tidy');
  if (box) box.checked = verbatimTidy;
  const status = document.getElementById('vb-status');
  if (status) {
    status.textContent = verbatimTidy
      ? 'Transcribing. Each paragraph is tidied by AI (billed).'
      : 'Transcribing. Nothing is sent to the AI.';
  }
  document.body.classList.toggle('vb-tidy-on', verbatimTidy);
}

function setVerbatimTidy(on) {
  showVerbatimTidy(on);
  if (!verbatimTidy) return;
  tidier().reset();
  for (const line of verbatimLines()) tidySoon(line, 0);
}

// The grey line of words still arriving from one source, at the end of the conversation.
function paintVerbatimLive(source, text) {
  const chat = dom.chat;
  if (!chat) return;
  let line = chat.querySelector(`.vb-line.vb-live[data-source="${source === 'mic' ? 'mic' : 'system'}"]`);
  if (!text) {
    if (line) line.remove();
    return;
  }
  if (!line) {
    const who = VERBATIM_WHO[source] === 'you' ? 'you' : 'them';
    line = document.createElement('div');
    line.className = `vb-line vb-live vb-line--${who}`;
    line.dataset.source = source === 'mic' ? 'mic' : 'system';
    line.innerHTML =
      `<div class="vb-line__who">${ownerLabel(who)}<small>${escapeHtml(clockOf())}</small></div>` +
      '<div class="vb-line__text"></div>';
    const empty = chat.querySelector('.chat-empty');
    if (empty) empty.remove();
    chat.appendChild(line);
  }
  line.querySelector('.vb-line__text').textContent = text;
  smartScrollToBottom();
}

function verbatimText() {
  return verbatimTextOf(messages);
}

function copyVerbatim() {
  const text = verbatimText();
  if (!text) {
    setStatus('idle', 'Nothing transcribed yet');
    return undefined;
  }
  return copyTextWithStatus(text);
}

function saveVerbatim() {
  const text = verbatimText();
  if (!text) {
    setStatus('idle', 'Nothing transcribed yet');
    return;
  }
  downloadText(verbatimFileName(new Date()), text + '\n', 'text/plain');
}

function bindVerbatim() {
  listenTo(document.getElementById('vb-tidy'), 'change', (e) => {
    setVerbatimTidy(e.target.checked);
    saveSetting('verbatimTidy', verbatimTidy);
  });
  listenTo(document.getElementById('vb-copy'), 'click', () => copyVerbatim());
  listenTo(document.getElementById('vb-save'), 'click', () => saveVerbatim());
}

if (typeof module !== 'undefined') {
  module.exports = {
    VERBATIM_WHO,
    verbatimShown,
    verbatimAddTo,
    verbatimTextOf,
    verbatimFileName,
    verbatimTitle,
    createSerialQueue,
    createTidier,
  };
}
