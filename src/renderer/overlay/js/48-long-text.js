// Long runs of text handed to the engine a piece at a time.
//
// An answer may hold a run of hundreds of kilobytes with no place to break a line (base64, a
// minified file, a hash printed whole). The engine lays out a text node that is inserted whole
// in one go, and a run it must break anywhere costs it more than linear time in the node's
// length: a 1 MB answer held the page for half a minute, 4 MB for minutes. Text appended at the
// end of a paragraph is laid out from the last line on, so a long text node is shown as its first
// piece, and the rest is added to the same paragraph as further text nodes, a few kilobytes a
// frame. Nothing is put between the pieces: the text content, what a selection copies and what
// assistive technology reads stay exactly the original text, and the paragraph breaks its lines
// where it would have. Only text nodes are cut, at a grapheme's boundary, after a space where
// there is one near, so no character is shaped apart from its neighbours in a word.

// A text node longer than this is shown a piece at a time, in pieces of at most half of it.
let longTextChars = 16384;
// Characters added to the page per frame: what the engine lays out in a few tens of ms.
let longTextFrameChars = 8192;
// How far back from a cut a space is looked for.
const LONG_TEXT_SPACE_LOOKBACK = 256;

const graphemeSegmenter =
  typeof Intl !== 'undefined' && typeof Intl.Segmenter === 'function'
    ? new Intl.Segmenter(undefined, { granularity: 'grapheme' })
    : null;

// Where to cut `text` at or before `at` (0 < at < text.length): after the last white space of
// the lookback when there is one, else at the last grapheme boundary, never inside a surrogate
// pair. At least 1.
function longTextCut(text, at) {
  const from = Math.max(0, at - LONG_TEXT_SPACE_LOOKBACK);
  for (let i = at - 1; i >= from; i--) {
    const c = text.charCodeAt(i);
    if (c === 32 || c === 10 || c === 9) return i + 1;
  }
  let cut = at;
  if (graphemeSegmenter) {
    const start = Math.max(0, at - 64);
    let last = 0;
    for (const s of graphemeSegmenter.segment(text.slice(start, Math.min(text.length, at + 64)))) {
      if (start + s.index > at) break;
      last = start + s.index;
    }
    if (last > 0) cut = last;
  }
  const c = text.charCodeAt(cut);
  if (c >= 0xdc00 && c <= 0xdfff && cut > 1) cut--;
  return Math.max(1, cut);
}

// The pieces of `text`: consecutive, each at most `size` long, joined they are `text`.
function longTextPieces(text, size) {
  const pieces = [];
  let rest = text;
  while (rest.length > size) {
    const cut = longTextCut(rest, size);
    pieces.push(rest.slice(0, cut));
    rest = rest.slice(cut);
  }
  if (rest) pieces.push(rest);
  return pieces;
}

// Feeds long text nodes into the page. `requestFrame(fn)` asks for a frame; `onFed(parents)`
// is told which elements got text in a frame. `defer(root, stop)` cuts every long text node
// under `root` (or `root` itself) to its first piece and queues the rest; each frame then adds
// up to `longTextFrameChars` of it, in order. Text whose place is gone (its paragraph removed or
// made anew, or its first piece taken out) is dropped: whatever replaced it paints its own text.
// `remove(node)` takes a cut node's pieces out with it, for a node that is the direct child of an
// element that stays (text of the bubble itself, outside any paragraph). `defer` gives the
// entries it queued; an entry's `onInsert(chars)` is told of each piece added and its `onEnd()`
// once it leaves the queue, fed whole or dropped.
function makeLongTextFeed({ requestFrame, onFed }) {
  // {parent, before, first, pieces, onInsert, onEnd}: pieces go in before `before` (null: at
  // the end)
  const queue = [];
  const added = new WeakMap(); // a cut node -> the text nodes added after it
  let frame = null;

  function schedule() {
    if (frame === null && queue.length) frame = requestFrame(runFrame);
  }

  function placeable(entry) {
    return (
      entry.parent.isConnected &&
      entry.first.parentNode === entry.parent &&
      (entry.before === null || entry.before.parentNode === entry.parent)
    );
  }

  function insert(entry, piece) {
    const node = entry.parent.ownerDocument.createTextNode(piece);
    entry.parent.insertBefore(node, entry.before);
    added.get(entry.first).push(node);
    if (entry.onInsert) entry.onInsert(piece.length);
  }

  function ended(entry) {
    if (entry.onEnd) entry.onEnd();
  }

  // Adds the next piece of the first entry; the number of characters added.
  function feedOne() {
    const entry = queue[0];
    if (!placeable(entry)) {
      queue.shift();
      ended(entry);
      return 0;
    }
    const piece = entry.pieces.shift();
    insert(entry, piece);
    if (!entry.pieces.length) {
      queue.shift();
      ended(entry);
    }
    return piece.length;
  }

  function runFrame() {
    frame = null;
    const parents = new Set();
    let chars = 0;
    while (queue.length && chars < longTextFrameChars) {
      const parent = queue[0].parent;
      const n = feedOne();
      if (n) parents.add(parent);
      chars += n;
    }
    if (parents.size && onFed) onFed(parents);
    schedule();
  }

  function textNodesUnder(root) {
    if (root.nodeType === 3) return root.data.length > longTextChars ? [root] : [];
    const found = [];
    if (root.nodeType !== 1 && root.nodeType !== 11) return found;
    const doc = root.ownerDocument;
    const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.data.length > longTextChars) found.push(n);
    return found;
  }

  return {
    // `stop`: the first node after `root` that is not its caller's (text there is not joined).
    defer(root, stop = null) {
      const made = [];
      if (!root) return made;
      for (const node of textNodesUnder(root)) {
        if (!node.parentNode) continue; // taken into the run of a text node before it
        // The HTML parser cuts a long text into nodes of 64 K: the whole run is fed as one, so
        // that every piece goes in at the end of what is shown.
        let text = node.data;
        for (let next = node.nextSibling; next && next !== stop && next.nodeType === 3; next = node.nextSibling) {
          text += next.data;
          next.remove();
        }
        const pieces = longTextPieces(text, Math.ceil(longTextChars / 2));
        node.data = pieces.shift();
        added.set(node, []);
        const entry = { parent: node.parentNode, before: node.nextSibling, first: node, pieces };
        queue.push(entry);
        made.push(entry);
      }
      schedule();
      return made;
    },
    // Queues `text` to be added at the end of `parent`, whose last child is a text node; the
    // entry, or null when there is nothing to add.
    append(parent, text) {
      const last = parent.lastChild;
      if (!text || !last || last.nodeType !== 3) return null;
      if (!added.has(last)) added.set(last, []);
      const pieces = longTextPieces(text, Math.ceil(longTextChars / 2));
      const entry = { parent, before: null, first: last, pieces };
      queue.push(entry);
      schedule();
      return entry;
    },
    remove(node) {
      for (const piece of added.get(node) || []) piece.remove();
      added.delete(node);
      const at = queue.findIndex((entry) => entry.first === node);
      if (at >= 0) ended(queue.splice(at, 1)[0]);
    },
    // Adds now all the text still queued (inside `within` when given).
    flush(within) {
      for (let i = 0; i < queue.length; ) {
        const entry = queue[i];
        if (within && !within.contains(entry.parent)) {
          i++;
          continue;
        }
        queue.splice(i, 1);
        if (placeable(entry)) for (const piece of entry.pieces) insert(entry, piece);
        ended(entry);
      }
    },
    get pending() {
      return queue.length > 0;
    },
    // Whether text is still to come inside `node` (or as its own pieces beside it).
    pendingIn(node) {
      return queue.some((entry) => entry.first === node || node.contains(entry.parent));
    },
    // Whether a frame is asked for: text queued without one would never come.
    get feeding() {
      return frame !== null;
    },
  };
}

let longTextFeed = null;
// The reader was at the end of the conversation when its long text began to come, and has not
// scrolled since. The scroll events cannot tell: a text cut to its first piece shortens the
// conversation, and the engine's own scroll back within it may be told only after the next
// pieces made it long again, which reads as the reader having scrolled up.
let longTextFollow = false;

function onReaderScrolls() {
  longTextFollow = false;
}

// The page's feed, made at its first use, with what text coming into `place` (a node of the page)
// means for the reader's place in the conversation.
function longTextFeedFor(place) {
  if (!longTextFeed) {
    longTextFeed = makeLongTextFeed({
      requestFrame: (fn) => requestAnimationFrame(fn),
      // Text added in the conversation keeps a reader at its end there.
      onFed: (parents) => {
        if (!dom.chat) return;
        for (const p of parents) {
          if (!dom.chat.contains(p)) continue;
          if (longTextFollow) {
            userScrolledUp = false;
            scrollChatToEnd();
          } else {
            smartScrollToBottom();
          }
          return;
        }
      },
    });
    if (dom.chat) {
      for (const type of ['wheel', 'pointerdown', 'keydown', 'touchstart']) {
        dom.chat.addEventListener(type, onReaderScrolls, { passive: true });
      }
    }
  }
  if (!longTextFeed.pending) longTextFollow = false;
  if (!userScrolledUp && dom.chat && place && dom.chat.contains(place)) longTextFollow = true;
  return longTextFeed;
}

// Shows the long text nodes under `root` a piece at a time (see above); text from `stop` on is
// not joined to them. The feed's entries.
function deferLongTexts(root, stop) {
  return longTextFeedFor(root).defer(root, stop);
}

// Adds `text` at the end of the paragraph `parent` a piece at a time; the feed's entry.
function longTextAppend(parent, text) {
  return longTextFeedFor(parent).append(parent, text);
}

// Takes out with `node` the pieces of it shown so far, and those still to come.
function removeLongText(node) {
  if (longTextFeed) longTextFeed.remove(node);
}

// Adds now what is left to show of long texts (inside `within` when given).
function flushLongTexts(within) {
  if (longTextFeed) longTextFeed.flush(within);
}

// Whether text is on its way into `node`: queued, and the feed at work.
function longTextsComing(node) {
  return !!longTextFeed && longTextFeed.feeding && longTextFeed.pendingIn(node);
}

// Whether text is still to come (inside `node` when given).
function longTextsPending(node) {
  if (!longTextFeed) return false;
  return node ? longTextFeed.pendingIn(node) : longTextFeed.pending;
}

if (typeof module !== 'undefined') {
  module.exports = { longTextCut, longTextPieces, makeLongTextFeed };
}
