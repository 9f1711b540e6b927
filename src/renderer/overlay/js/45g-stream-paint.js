// The answer streaming now painted as it arrives: repaints coalesced into frames, its markdown
// read a slice of a frame at a time, in the markdown worker when one runs.

const STREAM_PAINT_MIN_MS = 100;
// Time a streaming paint may read markdown in one frame.
const ANSWER_SLICE_MS = 12;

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
  let painted;
  try {
    painted = view.paint(ANSWER_SLICE_MS);
  } catch (e) {
    // A paint that failed half-way left the bubble as it was then, and nothing would paint it
    // again once the answer has ended.
    console.error('[overlay] painting an answer failed:', errorMessage(e));
    if (!view.mended) paintAgainWhole(msg, bubble);
    return;
  }
  if (painted) {
    if (msg.id !== currentAiId && !view.busy) {
      dropAnswerView(msg.id);
      if (!view.mended) requestAnimationFrame(() => checkShownWhole(msg.id, bubble, view));
    }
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

// Time the look at what a settled answer shows may take in one frame.
const SHOWN_CHECK_SLICE_MS = 8;

// Once an answer's paints have settled (its long texts fed too), what its bubble shows is checked
// against its text, once, a slice a frame; where they differ (a paint lost or put in the wrong
// place), the bubble is painted again whole from its text, as from history, so no slip of the
// piece painter loses text for good. A bubble painted anew since, or gone, is left alone.
function checkShownWhole(messageId, bubble, view, check = null) {
  const msg = findMessage(messageId);
  const el = msg && !answerViews.has(messageId) ? messageElement(messageId) : null;
  if (!el || !el.contains(bubble)) return;
  if (!check && longTextsComing(bubble)) {
    requestAnimationFrame(() => checkShownWhole(messageId, bubble, view));
    return;
  }
  const look = check || view.checkShown(msg.content);
  const whole = look ? look.step(performance.now() + SHOWN_CHECK_SLICE_MS) : true;
  if (whole === null) {
    requestAnimationFrame(() => checkShownWhole(messageId, bubble, view, look));
    return;
  }
  if (whole) return;
  console.warn('[overlay] an answer showed other text than its own once painted: painted again whole');
  paintAgainWhole(msg, bubble);
}

// Paints the bubble of an answer again from its whole text so far, by a view of its own that is
// not mended again (what it shows is kept until it paints, while the answer streams).
function paintAgainWhole(msg, bubble) {
  dropAnswerView(msg.id);
  answerViewOf(msg, bubble).mended = true;
  paintStreamingMessage(msg.id);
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

if (typeof module !== 'undefined') {
  module.exports = { makeStreamPainter };
}
