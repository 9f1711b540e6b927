// An answer's markdown read a piece at a time, ending as exactly what one marked pass over the
// whole text gives. marked reads a text top-level block after top-level block; a block that
// follows a blank line and whose first line is complete can no longer change, whatever arrives
// after it, nor can any block before it. So only the text from the last such block on is read
// again at a step, and the pieces before it are kept as they were read. What a later piece
// changes in an earlier one (a reference link defined further down) is read again in the
// pieces that name it.
//
// The reader needs no document: it hands the HTML marked gives to a painter (`sink`), which
// sanitises and shows it. The page runs it on its own thread, or in the markdown worker with
// the painter's calls sent back to the page in order.

// Most text read at once while looking for blocks that can no longer change.
let mdWindow = 4096;
// Longest open block read whole again while the answer streams; a longer one shows roughly
// until it settles or the answer ends.
const MD_OPEN_READ_MAX = 262144;
// A read or sanitising of a text that has ended which takes longer than this gives the page
// its thread back before the next step: reading, sanitising and inserting a long block then
// take a frame each.
let mdSliceMs = 8;

// marked as answers are read with it, on the page and in the markdown worker: single line
// feeds read as spaces, the GitHub dialect on, its rules in their fast forms.
function setUpMarked(lib) {
  lib.use({ breaks: false, gfm: true });
  speedUpMarkedRules(lib);
}

// Line ends and leading tabs as marked reads them, so offsets here are offsets in its input.
function normalizeMarkdownSource(text) {
  return String(text)
    .replace(/\r\n|\r/g, '\n')
    .replace(/^( *)(\t+)/gm, (_, leading, tabs) => leading + '    '.repeat(tabs.length));
}

// marked's own options, copied: its lexer and parser hang their tokenizer and renderer on the
// options they are given.
function markedOptions() {
  return Object.assign({}, marked.defaults, { tokenizer: null, renderer: null });
}

const BLOCK_TOKENIZERS = [
  'code', 'fences', 'heading', 'hr', 'blockquote', 'list', 'html', 'def', 'table', 'lheading',
  'paragraph', 'text',
];

// The top-level entries marked reads in `src`, each {start, token} for a block it shows (space
// included) or {start, def} for a link definition, with the lexer's links after the read and
// each entry's own definitions (`defs`, nested ones included). `links` are the definitions of
// the text before `src`: they win over later ones, as in marked.
function lexEntries(src, links) {
  const lexer = new marked.Lexer(markedOptions());
  Object.assign(lexer.tokens.links, links);
  const tokenizer = lexer.tokenizer;
  const steps = [];
  const lists = []; // the token list each nested reading fills
  const blockTokens = lexer.blockTokens;
  lexer.blockTokens = function (s, t) {
    lists.push(t || []);
    try {
      return blockTokens.call(this, s, lists[lists.length - 1]);
    } finally {
      lists.pop();
    }
  };
  // Every round of the top-level loop starts by trying a blank line.
  const space = tokenizer.space;
  tokenizer.space = function (s) {
    const token = space.call(this, s);
    if (lists.length === 1) steps.push({ start: src.length - s.length, token: token || null, merged: false, defs: [] });
    return token;
  };
  for (const name of BLOCK_TOKENIZERS) {
    const own = tokenizer[name];
    tokenizer[name] = function (s) {
      const token = own.call(this, s);
      if (!token) return token;
      const step = steps[steps.length - 1];
      let merged = false;
      if (name === 'def') {
        // Straight after a paragraph a definition is read as more of its text.
        const list = lists[lists.length - 1];
        const last = list[list.length - 1];
        merged = !!(last && (last.type === 'paragraph' || last.type === 'text'));
        if (!merged && step) step.defs.push(token);
      }
      if (lists.length === 1) {
        step.token = token;
        step.merged = merged;
      }
      return token;
    };
  }
  const tokens = lexer.lex(src);
  const pushed = new Set(tokens);
  const entries = [];
  for (const step of steps) {
    if (!step.token) continue;
    if (pushed.has(step.token)) entries.push({ start: step.start, token: step.token, defs: step.defs });
    else if (step.token.type === 'def' && !step.merged) entries.push({ start: step.start, def: step.token, defs: step.defs });
  }
  return { entries, links: lexer.tokens.links };
}

// Where the entry starting at `at` begins a block that nothing after it can change: after a
// blank line, with its first line complete.
function settledAt(src, at) {
  if (at <= 0 || src.charCodeAt(at - 1) !== 10) return false;
  if (src.indexOf('\n', at) < 0) return false;
  const prevStart = src.lastIndexOf('\n', at - 2) + 1;
  return /^[ \t]*$/.test(src.slice(prevStart, at - 1));
}

function parseTokens(tokens) {
  return tokens.length ? marked.Parser.parse(tokens, markedOptions()) : '';
}

// Whether marked passed raw HTML of the text through in these tokens (blocks, inline tags).
function holdsRawHtml(tokens) {
  for (const t of tokens || []) {
    if (t.type === 'html') return true;
    if (holdsRawHtml(t.tokens)) return true;
    if (t.items && t.items.some((item) => holdsRawHtml(item.tokens))) return true;
    if (t.type === 'table') {
      if (t.header.some((cell) => holdsRawHtml(cell.tokens))) return true;
      if (t.rows.some((row) => row.some((cell) => holdsRawHtml(cell.tokens)))) return true;
    }
  }
  return false;
}

// The label text a piece may name in a reference: lower case, runs of white space as one space.
function referenceText(raw) {
  return raw.includes('[') ? raw.toLowerCase().replace(/\s+/g, ' ') : '';
}

function sameLink(a, b) {
  return !!a && !!b && a.href === b.href && a.title === b.title;
}

// Reads one answer's markdown for the painter `sink`: `append` adds streamed text, `finish`
// says the text is whole, `run` reads within `budgetMs` and returns true when nothing is left
// to do. The painter is told, in order:
//   settle(piece, clean)  a piece that can no longer change ({html, rawHtml, startsWithHtml,
//                         overTail, chars}); `clean`: its sanitised HTML when `prepare` made it;
//                         `overTail`: it replaces the open tail and the rough windows shown;
//                         `chars`: the length of the (normalised) text it was read from
//   relink(changes)       settled pieces read again as a link they name changed: [{index, html, rawHtml}]
//   setOpen(html)         the open tail, exactly ('' for none)
//   clearRough(), popRough(), pushRough(html)  a long open tail shown roughly, a window a time
//   prepare(piece)        the piece's clean HTML made ahead of its settling, or undefined
// `sliced`: long reads of an ended text leave their settling to the next step, so a page can
// paint between them.
function makeMarkdownReader(sink, sliced) {
  let tail = ''; // normalised text from the first block that may still change
  let pendingCR = false; // a carriage return whose line feed may be in the next piece
  let whole = false;
  let dirty = true;
  let links = Object.create(null); // definitions of the settled pieces, first one wins
  let shownLinks = Object.create(null); // the links every settled piece is read with
  const pieces = []; // the settled pieces' text: {raw, refs}
  let roughFrom = -1; // while the tail is too long to read again at every step: where the rough part begins
  let roughTexts = []; // the rough part's windows, all but the last fixed
  let lastWholeRead = 0; // tail length at the last reading of a long tail
  let blankSearched = 0; // how far the long tail was searched for a blank line
  let headOpen = null; // the reading of a long open paragraph, table or quote at the head
  const blankLine = /\n[ \t]*\n/g;

  // Reads again the settled pieces that name a link whose definition changed.
  function followLinks(now) {
    const changed = [];
    for (const label of new Set([...Object.keys(shownLinks), ...Object.keys(now)])) {
      if (!sameLink(shownLinks[label], now[label])) changed.push(label);
    }
    shownLinks = Object.assign(Object.create(null), now);
    if (!changed.length) return;
    const relinked = [];
    pieces.forEach((p, index) => {
      if (!p.refs || !changed.some((label) => p.refs.includes(label))) return;
      const { entries } = lexEntries(p.raw, now);
      const tokens = entries.filter((e) => e.token).map((e) => e.token);
      relinked.push({ index, html: parseTokens(tokens), rawHtml: holdsRawHtml(tokens) });
    });
    if (relinked.length) sink.relink(relinked);
  }

  function makePiece(src, entries, from, to, end) {
    const part = entries.slice(from, to);
    const first = part.find((e) => !(e.token && e.token.type === 'space'));
    const raw = src.slice(part.length ? part[0].start : 0, end);
    const tokens = part.filter((e) => e.token).map((e) => e.token);
    return {
      raw,
      refs: referenceText(raw),
      html: parseTokens(tokens),
      rawHtml: holdsRawHtml(tokens),
      startsWithHtml: !!(first && first.token && first.token.type === 'html'),
    };
  }

  // A long read of the ended text kept for the next step: {src, read, piece, clean}.
  let pending = null;

  // Reads the start of the tail and settles the pieces that can no longer change. Returns the
  // reading, whether it covered the whole tail (`all`), whether any piece settled
  // (`progress`), and `later` when a long read of the ended text (`mayWait`) left its
  // settling to the next step.
  function readWindow(size, mayWait) {
    const waits = mayWait && sliced;
    // Cut at a line start. A first line longer than the window (a word of 100 KB) is read
    // only as far as the window: nothing in it can settle, and the read only tells what
    // block it begins.
    const cut = size >= tail.length ? tail.length : tail.lastIndexOf('\n', size - 1) + 1;
    const src = tail.slice(0, cut > 0 ? cut : size);
    const kept = pending && pending.src === src ? pending : null;
    pending = null;
    let began = performance.now();
    const read = kept ? kept.read : lexEntries(src, links);
    const all = src.length === tail.length;
    if (!kept && waits && performance.now() - began > mdSliceMs) {
      pending = { src, read, piece: null, clean: undefined };
      return { read, src, all, progress: false, later: true };
    }
    let at = -1; // the last entry from which nothing can change
    if (all && whole) at = read.entries.length;
    else {
      for (let i = read.entries.length - 1; i > 0; i--) {
        const e = read.entries[i];
        if (e.token && e.token.type === 'space') continue;
        if (settledAt(src, e.start)) {
          at = i;
          break;
        }
      }
    }
    if (at <= 0) return { read, src, all, progress: false };
    const end = at < read.entries.length ? read.entries[at].start : src.length;
    let piece = kept && kept.piece;
    let clean = kept ? kept.clean : undefined;
    if (!piece) {
      began = performance.now();
      piece = makePiece(src, read.entries, 0, at, end);
      if (waits) clean = sink.prepare(piece);
      if (waits && performance.now() - began > mdSliceMs) {
        pending = { src, read, piece, clean };
        return { read, src, all, progress: false, later: true };
      }
    }
    for (const e of read.entries.slice(0, at)) {
      for (const d of e.defs) if (!links[d.tag]) links[d.tag] = { href: d.href, title: d.title };
    }
    // What showed for the tail is painted again from what is left of it: the piece takes the
    // place of the open tail and its rough windows (`overTail`), which the painter takes away.
    roughTexts = [];
    roughFrom = -1;
    followLinks(read.links);
    pieces.push({ raw: piece.raw, refs: piece.refs });
    sink.settle(
      { html: piece.html, rawHtml: piece.rawHtml, startsWithHtml: piece.startsWithHtml, overTail: true, chars: end },
      clean,
    );
    tail = tail.slice(end);
    lastWholeRead = 0;
    blankSearched = 0;
    headOpen = null;
    return { read, src, all, progress: true };
  }

  function clearRough() {
    if (roughFrom >= 0 || roughTexts.length) sink.clearRough();
    roughTexts = [];
    roughFrom = -1;
  }

  // A tail too long to read again at every step shows its new text roughly, a window at a
  // time: each rough window is its own small document, so only the open tail may differ.
  function paintRough() {
    if (roughFrom < 0) return;
    let from = roughFrom;
    for (const text of roughTexts.slice(0, -1)) from += text.length;
    let rest = tail.slice(from);
    if (roughTexts.length) {
      sink.popRough();
      roughTexts.pop();
    }
    while (rest) {
      let take = rest.length;
      if (take > mdWindow) {
        const space = Math.max(rest.lastIndexOf('\n', mdWindow), rest.lastIndexOf(' ', mdWindow));
        take = space > 0 ? space + 1 : mdWindow;
      }
      const text = rest.slice(0, take);
      sink.pushRough(marked.parse(text));
      roughTexts.push(text);
      rest = rest.slice(take);
    }
  }

  // Whether the first block the reading found is a paragraph, table or quote.
  function endsAtBlankLine(read) {
    const first = read.entries.find((e) => !(e.token && e.token.type === 'space'));
    const type = first && first.token ? first.token.type : '';
    return type === 'paragraph' || type === 'table' || type === 'blockquote';
  }

  // The length of the tail up to the end of the line after its first blank line; 0 when there
  // is none yet. Each call searches only what came since the last.
  function pastBlankLine() {
    blankLine.lastIndex = Math.max(0, tail.lastIndexOf('\n', blankSearched - 1));
    const m = blankLine.exec(tail);
    blankSearched = m ? blankLine.lastIndex : tail.length;
    const lineEnd = m ? tail.indexOf('\n', blankLine.lastIndex) : -1;
    return lineEnd > 0 ? lineEnd + 1 : 0;
  }

  function openHtml(read) {
    return parseTokens(read.entries.filter((e) => e.token).map((e) => e.token));
  }

  function step() {
    if (pending) {
      // Go on with the read kept from the last step.
      const r = readWindow(pending.src.length, true);
      if (r.later || r.progress || !r.all) return false;
    }
    if (!tail) {
      sink.setOpen('');
      clearRough();
      return true;
    }
    // A long open paragraph, table or quote at the head of the tail is not read again until
    // a blank line has come after it.
    let r = headOpen && !whole ? { all: false, progress: false, read: headOpen } : readWindow(mdWindow);
    if (r.progress) return false;
    if (!r.all) {
      if (whole) {
        // A block longer than the window, in a text that has ended: read further, one read a
        // step, so the paint can give the page back between reads. A paragraph, table or
        // quote ends at its first blank line, so the read goes straight past it (to the whole
        // text when none comes); other blocks are read twice as far each time until one
        // settles or the text ends.
        let size = endsAtBlankLine(r.read) ? pastBlankLine() || tail.length : 0;
        if (!size) size = lastWholeRead = Math.max(lastWholeRead, mdWindow) * 2;
        r = readWindow(size, true);
        if (r.progress || r.later || !r.all) return false;
      } else {
        // A block longer than the window is still open. A paragraph, table or quote ends at
        // its first blank line: the tail is read again, whole, only once one has come. Other
        // blocks are read whole each time the tail has doubled (a constant share of its
        // length), up to a size whose reading would hold the page too long; past it they
        // settle when the answer ends.
        let size = 0;
        if (endsAtBlankLine(r.read)) {
          headOpen = r.read;
          size = pastBlankLine();
        } else if (tail.length >= 2 * lastWholeRead && tail.length <= MD_OPEN_READ_MAX) {
          lastWholeRead = tail.length;
          size = tail.length;
        }
        if (size) {
          r = readWindow(size);
          if (r.progress) return false;
          if (size === tail.length) {
            clearRough();
            sink.setOpen(openHtml(r.read));
            roughFrom = tail.length;
            return true;
          }
        }
        if (roughFrom < 0) {
          sink.setOpen('');
          roughFrom = 0;
        }
        paintRough();
        return true;
      }
    }
    // The whole tail was read and nothing in it settled: it is the open tail, painted exactly.
    followLinks(r.read.links);
    clearRough();
    sink.setOpen(openHtml(r.read));
    return true;
  }

  return {
    append(text) {
      if (!text) return;
      let s = (pendingCR ? '\r' : '') + text;
      pendingCR = !whole && s.endsWith('\r');
      if (pendingCR) s = s.slice(0, -1);
      if (s.includes('\r') || s.includes('\t')) {
        // Normalise from the start of the line the new text joins.
        const lineStart = tail.lastIndexOf('\n') + 1;
        tail = tail.slice(0, lineStart) + normalizeMarkdownSource(tail.slice(lineStart) + s);
      } else {
        tail += s;
      }
      dirty = true;
    },
    finish() {
      // Said again at every paint of an ended answer: a read of a long block that goes on over
      // several steps must not start again from the window each time, or on a busy machine,
      // where each frame holds a step or two, it never gets to the block's end.
      if (whole) return;
      if (pendingCR) tail += '\n';
      pendingCR = false;
      whole = true;
      lastWholeRead = 0;
      dirty = true;
    },
    run(budgetMs) {
      if (!dirty) return true;
      const until = performance.now() + (budgetMs === undefined ? Infinity : budgetMs);
      for (;;) {
        if (step()) {
          dirty = false;
          return true;
        }
        if (performance.now() >= until) return false;
      }
    },
    get done() {
      return whole && !dirty;
    },
  };
}

if (typeof module !== 'undefined') {
  module.exports = { setUpMarked, normalizeMarkdownSource, lexEntries, settledAt, makeMarkdownReader };
}
