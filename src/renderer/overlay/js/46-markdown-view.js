// An answer's markdown painted a piece at a time into its bubble, ending as exactly what one
// marked + DOMPurify pass over the whole text gives. marked reads a text top-level block after
// top-level block; a block that follows a blank line and whose first line is complete can no
// longer change, whatever arrives after it, nor can any block before it. So only the text from
// the last such block on is read again at a paint, and the pieces before it are kept as they
// were painted. What a later piece changes in an earlier one (a reference link defined further
// down) is painted again in the pieces that name it.

// Most text read at once while looking for blocks that can no longer change.
let mdWindow = 4096;
// Longest open block read whole again while the answer streams; a longer one shows roughly
// until it settles or the answer ends.
const MD_OPEN_READ_MAX = 262144;
// A read or sanitising of a text that has ended which takes longer than this gives the page
// its thread back before the next step: reading, sanitising and inserting a long block then
// take a frame each.
let mdSliceMs = 8;
// Marks the end of a piece when checking that its HTML leaves no element open.
const MD_SENTINEL = '<p>vantrelo-sentinel</p>';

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

function sanitizeMarkdownHtml(html) {
  return DOMPurify.sanitize(html, MARKDOWN_SANITIZE);
}

// True when the sanitised HTML of `html` leaves no element open for what follows it (raw HTML
// in the answer may open one: then what follows belongs inside it).
function closesItself(html, clean) {
  return sanitizeMarkdownHtml(html + MD_SENTINEL) === clean + sanitizeMarkdownHtml(MD_SENTINEL);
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

// The view of one answer's markdown in `container` (its bubble): `append` adds streamed text,
// `finish` says the text is whole, `paint` brings the nodes up to date within `budgetMs` and
// returns true when nothing is left to do. Nodes before the view's own in the container (the
// coding panels) are left alone.
function makeMarkdownView(container) {
  const doc = container.ownerDocument;
  let tail = ''; // normalised text from the first block that may still change
  let pendingCR = false; // a carriage return whose line feed may be in the next piece
  let whole = false;
  let dirty = true;
  let links = Object.create(null); // definitions of the settled pieces, first one wins
  let shownLinks = Object.create(null); // the links every settled piece is painted with
  const groups = []; // runs of settled pieces sanitised together: {pieces, html, nodes, open}
  let openNodes = []; // the tail as painted now
  let roughFrom = -1; // while the tail is too long to read again at every paint: where the rough part begins
  let roughNodes = []; // the rough part: [{text, nodes}], all but the last fixed
  let lastWholeRead = 0; // tail length at the last reading of a long tail
  let blankSearched = 0; // how far the long tail was searched for a blank line
  let headOpen = null; // the reading of a long open paragraph, table or quote at the head
  const blankLine = /\n[ \t]*\n/g;

  function nodesOf(html) {
    const box = doc.createElement('div');
    box.innerHTML = html;
    return Array.from(box.childNodes);
  }

  function firstNodeAfter(groupIndex) {
    for (let i = groupIndex + 1; i < groups.length; i++) if (groups[i].nodes.length) return groups[i].nodes[0];
    if (openNodes.length) return openNodes[0];
    for (const r of roughNodes) if (r.nodes.length) return r.nodes[0];
    return null;
  }

  function place(nodes, before) {
    for (const n of nodes) container.insertBefore(n, before);
    for (const n of nodes) if (n.nodeType === 1) enhanceCodeBlocksForElement(n);
  }

  function removeNodes(nodes) {
    for (const n of nodes) if (n.parentNode === container) container.removeChild(n);
  }

  // `sanitized`: the clean HTML of the group's one piece, when already made.
  function paintGroup(index, sanitized) {
    const g = groups[index];
    g.html = g.pieces.map((p) => p.html).join('');
    const clean = sanitized === undefined ? sanitizeMarkdownHtml(g.html) : sanitized;
    g.open = g.pieces.some((p) => p.rawHtml) && !closesItself(g.html, clean);
    const before = firstNodeAfter(index);
    removeNodes(g.nodes);
    g.nodes = nodesOf(clean);
    place(g.nodes, before);
  }

  // Settled pieces join the last group when it leaves an element open, or when they start with
  // raw HTML (which, first in a document of its own, could land in its head).
  function joinsLastGroup(piece) {
    const last = groups[groups.length - 1];
    return !!(last && (last.open || piece.startsWithHtml));
  }

  // `sanitized`: the piece's clean HTML, when already made.
  function settle(piece, sanitized) {
    if (joinsLastGroup(piece)) {
      groups[groups.length - 1].pieces.push(piece);
      paintGroup(groups.length - 1);
    } else {
      groups.push({ pieces: [piece], html: '', nodes: [], open: false });
      paintGroup(groups.length - 1, sanitized);
    }
  }

  // Paints again the settled pieces that name a link whose definition changed.
  function followLinks(now) {
    const changed = [];
    for (const label of new Set([...Object.keys(shownLinks), ...Object.keys(now)])) {
      if (!sameLink(shownLinks[label], now[label])) changed.push(label);
    }
    shownLinks = Object.assign(Object.create(null), now);
    if (!changed.length) return;
    groups.forEach((g, gi) => {
      let touched = false;
      for (const p of g.pieces) {
        if (!p.refs || !changed.some((label) => p.refs.includes(label))) continue;
        const { entries } = lexEntries(p.raw, now);
        const tokens = entries.filter((e) => e.token).map((e) => e.token);
        p.html = parseTokens(tokens);
        p.rawHtml = holdsRawHtml(tokens);
        touched = true;
      }
      if (touched) paintGroup(gi);
    });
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
    if (!kept && mayWait && performance.now() - began > mdSliceMs) {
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
      if (mayWait && !joinsLastGroup(piece)) clean = sanitizeMarkdownHtml(piece.html);
      if (mayWait && performance.now() - began > mdSliceMs) {
        pending = { src, read, piece, clean };
        return { read, src, all, progress: false, later: true };
      }
    }
    for (const e of read.entries.slice(0, at)) {
      for (const d of e.defs) if (!links[d.tag]) links[d.tag] = { href: d.href, title: d.title };
    }
    // What showed for the tail is painted again from what is left of it.
    setOpen('');
    clearRough();
    followLinks(read.links);
    settle(piece, clean);
    tail = tail.slice(end);
    lastWholeRead = 0;
    blankSearched = 0;
    headOpen = null;
    return { read, src, all, progress: true };
  }

  function setOpen(html) {
    removeNodes(openNodes);
    openNodes = nodesOf(html);
    place(openNodes, firstRoughNode());
  }

  function firstRoughNode() {
    for (const r of roughNodes) if (r.nodes.length) return r.nodes[0];
    return null;
  }

  function clearRough() {
    for (const r of roughNodes) removeNodes(r.nodes);
    roughNodes = [];
    roughFrom = -1;
  }

  // A tail too long to read again at every paint shows its new text roughly, a window at a
  // time: each rough window is its own small document, so only the open tail may differ.
  function paintRough() {
    if (roughFrom < 0) return;
    let from = roughFrom;
    for (const r of roughNodes.slice(0, -1)) from += r.text.length;
    const lastRough = roughNodes.length ? roughNodes[roughNodes.length - 1] : null;
    let rest = tail.slice(from);
    if (lastRough) {
      removeNodes(lastRough.nodes);
      roughNodes.pop();
    }
    while (rest) {
      let take = rest.length;
      if (take > mdWindow) {
        const space = Math.max(rest.lastIndexOf('\n', mdWindow), rest.lastIndexOf(' ', mdWindow));
        take = space > 0 ? space + 1 : mdWindow;
      }
      const text = rest.slice(0, take);
      const r = { text, nodes: nodesOf(sanitizeMarkdownHtml(marked.parse(text))) };
      place(r.nodes, null);
      roughNodes.push(r);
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

  function step() {
    if (pending) {
      // Go on with the read kept from the last step.
      const r = readWindow(pending.src.length, true);
      if (r.later || r.progress || !r.all) return false;
    }
    if (!tail) {
      setOpen('');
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
            setOpen(sanitizeMarkdownHtml(parseTokens(r.read.entries.filter((e) => e.token).map((e) => e.token))));
            roughFrom = tail.length;
            return true;
          }
        }
        if (roughFrom < 0) {
          setOpen('');
          roughFrom = 0;
        }
        paintRough();
        return true;
      }
    }
    // The whole tail was read and nothing in it settled: it is the open tail, painted exactly.
    followLinks(r.read.links);
    clearRough();
    setOpen(sanitizeMarkdownHtml(parseTokens(r.read.entries.filter((e) => e.token).map((e) => e.token))));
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
      if (pendingCR) tail += '\n';
      pendingCR = false;
      whole = true;
      lastWholeRead = 0;
      dirty = true;
    },
    paint(budgetMs) {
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
    dispose() {
      for (const g of groups) removeNodes(g.nodes);
      removeNodes(openNodes);
      clearRough();
      groups.length = 0;
      openNodes = [];
    },
  };
}

// ---- the structured layouts, found as the text grows ----

// Longest label, with its bold marks and colon, that a piece boundary may split.
const SECTION_CARRY = 32;

// Finds each section of `sections` in a text fed a piece at a time, as `findSections` does in
// the whole text: the first label, the white space after it, and the shortest text up to the
// next label of a stop word, a blank line or the end. Only the new text and a few characters
// before it are searched.
function makeSectionTracker(sections) {
  const state = sections.map((s) => ({
    key: s.key,
    label: s.label,
    head: s.head,
    stop: new RegExp(s.stop.source, 'gi'),
    phase: 'none', // then 'space' (the label seen), 'open' (its text begun), 'closed'
    text: '',
    checked: 0,
  }));
  let carry = '';
  let version = 0;
  return {
    feed(text) {
      if (!text) return;
      const seen = carry + text;
      for (const s of state) {
        const before = s.phase + s.text.length;
        if (s.phase === 'none') {
          const m = s.head.exec(seen);
          if (!m) continue;
          s.phase = 'space';
          s.text = seen.slice(m.index + m[0].length);
        } else if (s.phase !== 'closed') {
          s.text += text;
        }
        if (s.phase === 'space') {
          const at = s.text.search(/\S/);
          if (at < 0) s.text = '';
          else {
            s.text = s.text.slice(at);
            s.phase = 'open';
          }
        }
        if (s.phase === 'open') {
          s.stop.lastIndex = Math.max(0, s.checked - SECTION_CARRY);
          const m = s.stop.exec(s.text);
          if (m) {
            s.text = s.text.slice(0, m.index);
            s.phase = 'closed';
          } else {
            s.checked = s.text.length;
          }
        }
        if (s.phase + s.text.length !== before) version++;
      }
      carry = seen.slice(-SECTION_CARRY);
    },
    // Each section's text so far, or null where its label has not come.
    found() {
      return state.map((s) => ({ key: s.key, label: s.label, content: s.phase === 'none' ? null : s.text }));
    },
    get any() {
      return state.some((s) => s.phase !== 'none');
    },
    get version() {
      return version;
    },
  };
}

// The view of one answer in its bubble, with the layouts of `renderAiContent`: STAR cards
// alone, or coding panels before the markdown, or the markdown.
function makeAnswerView(bubble) {
  const star = makeSectionTracker(STAR_SECTIONS);
  const coding = makeSectionTracker(CODING_SECTIONS);
  let md = makeMarkdownView(bubble);
  let lead = null; // the cards or panels element
  let leadHtml = '';
  let leadVersion = -1;

  function setLead(html) {
    if (html === leadHtml) return;
    leadHtml = html;
    if (lead) lead.remove();
    lead = null;
    if (!html) return;
    const box = bubble.ownerDocument.createElement('div');
    box.innerHTML = html;
    lead = box.firstElementChild;
    bubble.insertBefore(lead, bubble.firstChild);
    enhanceCodeBlocksForElement(lead);
  }

  return {
    bubble,
    append(text) {
      star.feed(text);
      coding.feed(text);
      if (md) md.append(text);
    },
    finish() {
      if (md) md.finish();
    },
    paint(budgetMs) {
      const v = star.version * 65536 + coding.version;
      if (v !== leadVersion) {
        leadVersion = v;
        const cards = star.any ? sectionCards(star.found(), 'star-card') : [];
        if (cards.length) {
          // Only the cards show; the markdown is not needed again.
          if (md) md.dispose();
          md = null;
          setLead('<div class="star-cards">' + cards.join('') + '</div>');
        } else {
          const panels = !star.any && coding.any ? sectionCards(coding.found(), 'coding-panel') : [];
          setLead(panels.length ? '<div class="coding-panels">' + panels.join('') + '</div>' : '');
        }
      }
      return md ? md.paint(budgetMs) : true;
    },
    dispose() {
      if (md) md.dispose();
      setLead('');
    },
  };
}

if (typeof module !== 'undefined') {
  module.exports = { normalizeMarkdownSource, lexEntries, settledAt, makeMarkdownView, makeSectionTracker, makeAnswerView };
}
