// An answer's markdown painted into its bubble: a reader (46-markdown-reader.js) says what
// marked made of each piece, and the painter sanitises it and shows it. Settled pieces are
// sanitised together in runs where raw HTML leaves an element open (a piece after formatting
// elements left open is, when it can be, sanitised alone and added inside them), so the end is
// exactly what one marked + DOMPurify pass over the whole text gives. The reader runs on the page's
// thread, or in the markdown worker, whose reports the page paints in the order they were made.

// Marks the end of a piece when checking that its HTML leaves no element open.
const MD_SENTINEL = '<p>vantrelo-sentinel</p>';

function sanitizeMarkdownHtml(html) {
  return DOMPurify.sanitize(html, MARKDOWN_SANITIZE);
}

// True when the sanitised HTML of `html` leaves no element open for what follows it (raw HTML
// in the answer may open one: then what follows belongs inside it). `block`: the sanitised HTML
// of `html` and the sentinel, when already made.
function closesItself(html, clean, block = sanitizeMarkdownHtml(html + MD_SENTINEL)) {
  return block === clean + sanitizeMarkdownHtml(MD_SENTINEL);
}

// Text that marks the end of a piece as the sentinel does, landing where text would.
const MD_SENTINEL_TEXT = 'vantrelo-sentinel';
// Formatting elements the parser carries on into the blocks after them when left open (an
// inline tag opened in a paragraph and never closed: "if a<b then c>d").
const MD_CARRIED = new Set(['b', 'big', 'code', 'em', 'font', 'i', 's', 'small', 'strike', 'strong', 'tt', 'u']);

// The carried formatting elements `clean` ends in, outermost first, peeled off its end until
// `lands(head, closers)` holds for what is left (`head`) and the end tags peeled (`closers`):
// {names, head, closers}, or null when it never does.
function peelCarried(clean, lands) {
  const names = [];
  let closers = '';
  for (;;) {
    const head = clean.slice(0, clean.length - closers.length);
    if (lands(head, closers)) return { names, head, closers };
    // The last end tag is the outermost element's.
    const m = /<\/([a-z]+)>$/.exec(head);
    if (!m || !MD_CARRIED.has(m[1])) return null;
    names.push(m[1]);
    closers = m[0] + closers;
  }
}

// The names of the elements `html` leaves open, outermost first, when they are only carried
// formatting elements, each the last node of the one before in `clean` (its sanitised HTML),
// with the parser inside the innermost as at the start of a document (text and a block
// following `html` both land at its end, as they would in a document of their own): then
// what follows is parsed there as on its own. [] when nothing is left open; else null.
// `block`: as for closesItself.
function carriedElements(html, clean, block = sanitizeMarkdownHtml(html + MD_SENTINEL)) {
  const cleanBlock = sanitizeMarkdownHtml(MD_SENTINEL);
  const found = peelCarried(clean, (head, closers) => block === head + cleanBlock + closers);
  if (!found) return null;
  const text = sanitizeMarkdownHtml(html + MD_SENTINEL_TEXT);
  return text === found.head + MD_SENTINEL_TEXT + found.closers ? found.names : null;
}

// The same with one sanitising instead of two: text and then a block after `html` land at the
// end of the innermost element left open, one after the other, exactly when each alone would.
function carriedElementsAtOnce(html, clean) {
  const both = sanitizeMarkdownHtml(html + MD_SENTINEL_TEXT + MD_SENTINEL);
  const end = MD_SENTINEL_TEXT + sanitizeMarkdownHtml(MD_SENTINEL);
  const found = peelCarried(clean, (head, closers) => both === head + end + closers);
  return found ? found.names : null;
}

// The text `nodes` hold as made, before any of it is shown a piece at a time.
function textOfNodes(nodes) {
  let text = '';
  for (const n of nodes) if (n.nodeType === 1 || n.nodeType === 3) text += n.textContent;
  return text;
}

const holdsTools = (el) => !!el.querySelector('.code-block__header');

// The text `node` shows, without the labels of the code blocks' tools (they change as the tools
// are used: "Copied", "Collapse"). `tooled(el)`: whether the element holds such tools.
function contentText(node, tooled = holdsTools) {
  if (node.nodeType === 3) return node.data;
  if (node.nodeType !== 1 || node.classList.contains('code-block__header')) return '';
  if (!tooled(node)) return node.textContent;
  let text = '';
  for (const c of node.childNodes) text += contentText(c);
  return text;
}

// The length of `text` as the reader reads it (line ends and leading tabs made its own).
function normalizedLength(text) {
  return text.includes('\r') || text.includes('\t') ? normalizeMarkdownSource(text).length : text.length;
}

// A look at whether `container`'s nodes (but `skip`) hold exactly `want.text`, the text of
// `text`'s pieces as painted, and the pieces were read from all of `text` (`want.chars`): a
// slice at a time, for a long answer has tens of thousands of nodes. `want.tooled`: the nodes
// painted holding code blocks' tools. `step(until)` says true (they do), false (they do not) or
// null (not done by `until`, a time of performance.now()).
function makeShownCheck(container, skip, text, want) {
  let expected = null;
  let at = 0; // in the expected text
  let index = 0; // in the container's nodes
  const tooled = (el) => want.tooled.has(el);
  return {
    step(until) {
      if (expected === null) {
        if (want.chars !== normalizedLength(text)) return false;
        expected = want.text();
        if (performance.now() >= until) return null;
      }
      const nodes = container.childNodes;
      while (index < nodes.length) {
        const n = nodes[index++];
        if (n === skip) continue;
        const shown = contentText(n, tooled);
        if (!expected.startsWith(shown, at)) return false;
        at += shown.length;
        if (performance.now() >= until) return null;
      }
      return at === expected.length;
    },
  };
}

// The painter of one answer's markdown in `container` (its bubble), told by a reader what to
// show (see makeMarkdownReader). Nodes before its own in the container (the coding panels) are
// left alone.
function makeMarkdownPainter(container) {
  const doc = container.ownerDocument;
  // runs of settled pieces sanitised together: {pieces, html, nodes, open, text (what the nodes
  // hold when whole)}
  const groups = [];
  const pieces = []; // every settled piece: {html, rawHtml, startsWithHtml, group}
  let settledChars = 0; // the length of the text the settled pieces were read from
  const tooled = new WeakSet(); // nodes of the container's own holding code blocks' tools
  let openNodes = []; // the open tail as painted now
  let roughNodes = []; // the rough windows of a long open tail, each a list of nodes
  let retiring = []; // what the open tail showed, while a piece settling over it is painted

  function nodesOf(html) {
    const box = doc.createElement('div');
    box.innerHTML = html;
    return Array.from(box.childNodes);
  }

  function firstRoughNode() {
    for (const nodes of roughNodes) if (nodes.length) return nodes[0];
    return null;
  }

  function firstNodeAfter(groupIndex) {
    for (let i = groupIndex + 1; i < groups.length; i++) if (groups[i].nodes.length) return groups[i].nodes[0];
    if (openNodes.length) return openNodes[0];
    return firstRoughNode() || retiring[0] || null;
  }

  // The long texts' entries the feed queued for `nodes`, put in `parent` (the container when
  // not given) before `before`.
  function place(nodes, before, parent = container) {
    for (const n of nodes) parent.insertBefore(n, before);
    for (const n of nodes) if (n.nodeType === 1) enhanceCodeBlocksForElement(n);
    // What holds the tools is noted as it is painted: looking for them in a long answer's nodes
    // at its end would hold the page.
    for (const n of nodes) {
      if (n.nodeType !== 1 || !holdsTools(n)) continue;
      let top = n;
      while (top.parentNode !== container) top = top.parentNode;
      tooled.add(top);
    }
    const entries = [];
    for (const n of nodes) entries.push(...deferLongTexts(n, before));
    return entries;
  }

  // Text of the bubble itself may have been cut into pieces the feed added beside it: they go
  // with it (the bubble stays, so nothing else would take them out).
  function removeNodes(nodes) {
    for (const n of nodes) {
      if (n.parentNode !== container) continue;
      container.removeChild(n);
      if (n.nodeType === 3) removeLongText(n);
    }
  }

  // The text `nodes` show as read: the blank text between blocks left out.
  function shownText(nodes) {
    let text = '';
    for (const n of nodes) if (n.nodeType !== 3 || n.data.trim()) text += n.textContent;
    return text;
  }

  function firstTextIn(node) {
    return doc.createTreeWalker(node, 4 /* NodeFilter.SHOW_TEXT */).nextNode();
  }

  // Takes `chars` characters of text off the start of the cover, as shownText counts them;
  // what is left without text goes.
  function trimCover(cover, chars) {
    let m = chars;
    while (m > 0 && cover.nodes.length) {
      const top = cover.nodes[0];
      const text = top.parentNode !== container ? null : top.nodeType === 3 ? top : firstTextIn(top);
      if (!text || (top.nodeType === 3 && !top.data.trim())) {
        removeNodes([cover.nodes.shift()]);
        continue;
      }
      if (text.data.length > m) {
        text.data = text.data.slice(m);
        return;
      }
      m -= text.data.length;
      if (text === top) {
        removeNodes([cover.nodes.shift()]);
        continue;
      }
      let parent = text.parentNode;
      text.remove();
      while (parent !== top && !firstTextIn(parent)) {
        const up = parent.parentNode;
        parent.remove();
        parent = up;
      }
      if (!firstTextIn(top)) removeNodes([cover.nodes.shift()]);
    }
  }

  function dropCover(g, cover) {
    removeNodes(cover.nodes);
    cover.nodes = [];
    if (g.cover === cover) g.cover = null;
  }

  // A paragraph of plain text: its only children are text nodes.
  function plainParagraph(n) {
    return !!n && n.nodeType === 1 && n.nodeName === 'P' && !n.attributes.length && !n.children.length;
  }

  const blank = (n) => n.nodeType === 3 && !n.data.trim();

  // A piece settling over the open tail shows its long text a piece at a time, so it first
  // showed much less than the tail had: the answer shrank and grew again over seconds. When
  // the piece shows the blocks the tail showed, its last one a paragraph of plain text that
  // goes on from the tail's (a long paragraph at the answer's end), the tail's blocks are kept
  // and the rest of the text is added at the end of that paragraph, a piece a frame; what the
  // tail showed after it (its rough windows) stays as a cover and loses from its start what is
  // added (they are small: only text added at the end of a long paragraph is cheap to lay
  // out). The text shown, and read, never loses what it had. Else the tail goes at once.
  function coverWith(g, old) {
    const still = old.filter((n) => n.parentNode === container);
    const entry = g.entries.length === 1 ? g.entries[0] : null;
    const made = g.nodes.filter((n) => !blank(n));
    const shown = still.filter((n) => !blank(n));
    const k = made.length - 1;
    const last = made[k];
    let fits =
      !!entry &&
      plainParagraph(last) &&
      entry.parent === last &&
      g.nodes.slice(g.nodes.indexOf(last) + 1).every(blank) &&
      shown.length > k &&
      plainParagraph(shown[k]) &&
      !!shown[k].lastChild &&
      shown[k].lastChild.nodeType === 3 &&
      !still.some((n) => longTextsPending(n));
    for (let i = 0; fits && i < k; i++) fits = made[i].outerHTML === shown[i].outerHTML;
    const full = fits ? last.textContent + entry.pieces.join('') : '';
    const kept = fits ? shown[k] : null;
    if (!fits || !full.startsWith(kept.textContent)) {
      removeNodes(still);
      return;
    }
    // The tail's nodes up to that paragraph, and the blank text after it, take the piece's place.
    const at = still.indexOf(kept);
    const keptEnd = at + (at + 1 < still.length && blank(still[at + 1]) ? 2 : 1);
    const rest = full.slice(kept.textContent.length);
    removeLongText(entry.first);
    removeNodes(g.nodes);
    g.nodes = still.slice(0, keptEnd);
    const cover = { nodes: still.slice(keptEnd) };
    if (!rest.startsWith(shownText(cover.nodes))) {
      removeNodes(cover.nodes);
      cover.nodes = [];
    }
    const added = longTextAppend(kept, rest);
    g.entries = added ? [added] : [];
    if (!added) {
      removeNodes(cover.nodes);
      return;
    }
    // The paragraph ends as the bubble's last block, whose margin the page's style takes off.
    // Its margin goes now: a change of style at the end would lay out its whole text again.
    // (Set and taken off as the attribute: the engine writes a change made through `style` into
    // the attribute only later, so taking the attribute off could leave an empty one behind.)
    const restyled = !kept.hasAttribute('style');
    if (restyled && cover.nodes.length) kept.setAttribute('style', 'margin-bottom: 0');
    g.cover = cover;
    added.onInsert = (chars) => trimCover(cover, chars);
    added.onEnd = () => {
      dropCover(g, cover);
      if (restyled) kept.removeAttribute('style');
    };
  }

  // The painted elements the group leaves open, outermost first, for `names`; null when they
  // are not the last nodes of each other.
  function liveCarried(g, names) {
    if (!names || !names.length) return null;
    const chain = [];
    let n = g.nodes[g.nodes.length - 1];
    for (const name of names) {
      if (!n || n.nodeType !== 1 || n.localName !== name) return null;
      chain.push(n);
      n = n.lastChild;
    }
    return chain;
  }

  // `sanitized`: the clean HTML of the group's one piece, when already made.
  function paintGroup(index, sanitized) {
    const g = groups[index];
    g.html = g.pieces.map((p) => p.html).join('');
    const clean = sanitized === undefined ? sanitizeMarkdownHtml(g.html) : sanitized;
    const block = g.pieces.some((p) => p.rawHtml) ? sanitizeMarkdownHtml(g.html + MD_SENTINEL) : null;
    g.open = block !== null && !closesItself(g.html, clean, block);
    if (g.cover) dropCover(g, g.cover);
    const before = firstNodeAfter(index);
    removeNodes(g.nodes);
    g.nodes = nodesOf(clean);
    g.text = textOfNodes(g.nodes);
    g.entries = place(g.nodes, before);
    g.carried = g.open ? liveCarried(g, carriedElements(g.html, clean, block)) : null;
  }

  // The start tag of `el` as painted.
  function startTag(el) {
    const html = el.cloneNode(false).outerHTML;
    return html.slice(0, html.length - el.localName.length - 3);
  }

  // A piece joining a group that leaves only carried formatting elements open is parsed there
  // as on its own, when it names none of them and leaves nothing open itself: it is added at the
  // end of the innermost, and only the piece is sanitised. A piece that names them (inline code
  // after an open `code`, a `</b>` or another `<b>` after an open `b`) or leaves formatting
  // elements open itself is parsed after their start tags (see addAfterStartTags). Else the group
  // is painted again whole. True when added.
  function addToCarried(g, piece) {
    if (!g.carried || g.cover) return false;
    const names = g.carried.map((el) => el.localName).join('|');
    if (new RegExp('</?(?:' + names + ')[\\s/>]', 'i').test(piece.html)) return addAfterStartTags(g, piece);
    const clean = sanitizeMarkdownHtml(piece.html);
    if (piece.rawHtml) {
      const left = carriedElements(piece.html, clean);
      if (!left) return false;
      if (left.length) return addAfterStartTags(g, piece);
    }
    g.pieces.push(piece);
    const inner = g.carried[g.carried.length - 1];
    const nodes = nodesOf(clean);
    g.text += textOfNodes(nodes);
    g.entries = place(nodes, null, inner);
    return true;
  }

  // After the group the parser stands inside the elements it leaves open as at the start of a
  // document holding only their start tags (carriedElements made sure of it). So the piece is
  // parsed after those tags, and only it is sanitised: what it makes inside each open element is
  // added at the end of that element, what it makes after them after the group, and the elements
  // it leaves open are found again. A raw `<frameset>` (which such a document would still take)
  // and anything else left open paint the group again whole. True when added.
  function addAfterStartTags(g, piece) {
    if (piece.rawHtml && /<frameset/i.test(piece.html)) return false;
    const html = g.carried.map(startTag).join('') + piece.html;
    const clean = sanitizeMarkdownHtml(html);
    // Markup marked made itself closes every element it opens: the same ones stay open.
    const left = piece.rawHtml ? carriedElementsAtOnce(html, clean) : g.carried.map((el) => el.localName);
    if (!left) return false;
    const box = doc.createElement('div');
    box.innerHTML = clean;
    // The open elements as parsed here, each the first node of the one before.
    const copies = [];
    for (let n = box.firstChild; copies.length < g.carried.length; n = n.firstChild) {
      if (!n || n.nodeType !== 1 || n.localName !== g.carried[copies.length].localName) return false;
      copies.push(n);
    }
    g.pieces.push(piece);
    // In the order the nodes come: inside the innermost, then after each element inside the one
    // around it, then after them all.
    const parts = [];
    for (let i = copies.length - 1; i >= 0; i--) {
      const nodes = Array.from(copies[i].childNodes);
      parts.push([g.carried[i], i === copies.length - 1 ? nodes : nodes.slice(1)]);
    }
    const after = Array.from(box.childNodes).slice(1);
    for (const [, nodes] of parts) g.text += textOfNodes(nodes);
    g.text += textOfNodes(after);
    g.entries = [];
    for (const [parent, nodes] of parts) g.entries.push(...place(nodes, null, parent));
    g.entries.push(...place(after, firstNodeAfter(piece.group)));
    g.nodes.push(...after);
    g.open = left.length > 0;
    g.carried = liveCarried(g, left);
    return true;
  }

  // Settled pieces join the last group when it leaves an element open, or when they start with
  // raw HTML (which, first in a document of its own, could land in its head).
  function joinsLastGroup(piece) {
    const last = groups[groups.length - 1];
    return !!(last && (last.open || piece.startsWithHtml));
  }

  function clearRough() {
    for (const nodes of roughNodes) removeNodes(nodes);
    roughNodes = [];
  }

  return {
    settle(piece, sanitized) {
      if (piece.overTail) {
        retiring = openNodes.concat(...roughNodes);
        openNodes = [];
        roughNodes = [];
      }
      pieces.push(piece);
      settledChars += piece.chars || 0;
      if (joinsLastGroup(piece)) {
        piece.group = groups.length - 1;
        const g = groups[piece.group];
        if (!addToCarried(g, piece)) {
          g.pieces.push(piece);
          paintGroup(piece.group);
        }
      } else {
        piece.group = groups.length;
        groups.push({ pieces: [piece], html: '', nodes: [], entries: [], open: false, cover: null, carried: null, text: '' });
        paintGroup(piece.group, sanitized);
      }
      const old = retiring;
      retiring = [];
      if (old.length) coverWith(groups[piece.group], old);
    },
    relink(changes) {
      const touched = new Set();
      for (const c of changes) {
        const p = pieces[c.index];
        p.html = c.html;
        p.rawHtml = c.rawHtml;
        touched.add(p.group);
      }
      for (const gi of [...touched].sort((a, b) => a - b)) paintGroup(gi);
    },
    setOpen(html) {
      removeNodes(openNodes);
      openNodes = nodesOf(html ? sanitizeMarkdownHtml(html) : '');
      place(openNodes, firstRoughNode());
    },
    clearRough,
    popRough() {
      removeNodes(roughNodes.pop() || []);
    },
    pushRough(html) {
      const nodes = nodesOf(sanitizeMarkdownHtml(html));
      place(nodes, null);
      roughNodes.push(nodes);
    },
    prepare(piece) {
      return joinsLastGroup(piece) ? undefined : sanitizeMarkdownHtml(piece.html);
    },
    // What the settled pieces make: the length of the text they were read from, the text their
    // nodes hold when shown whole, made when asked for, and the nodes that hold tools.
    expected() {
      return { chars: settledChars, text: () => groups.map((g) => g.text).join(''), tooled };
    },
    dispose() {
      for (const g of groups) {
        if (g.cover) dropCover(g, g.cover);
        removeNodes(g.nodes);
      }
      removeNodes(openNodes);
      clearRough();
      groups.length = 0;
      pieces.length = 0;
      settledChars = 0;
      openNodes = [];
    },
  };
}

// The view of one answer's markdown in `container`: `append` adds streamed text, `finish` says
// the text is whole, `paint` brings the nodes up to date within `budgetMs` and returns true when
// nothing is left to do; `release` lets the view go, its nodes kept; `expected` says what the
// pieces painted so far make (see the painter's). With `road.worker` (a
// markdown worker client) marked reads off the page's thread, `road.onReady` is called when
// the view has something to paint, and `road.beforePaint` before it first paints.
function makeMarkdownView(container, road) {
  const painter = makeMarkdownPainter(container);
  if (road && road.worker) {
    const view = road.worker.view(painter, road.onReady, road.beforePaint);
    view.expected = () => painter.expected();
    return view;
  }
  const reader = makeMarkdownReader(painter, true);
  return {
    expected: () => painter.expected(),
    append: (text) => reader.append(text),
    finish: () => reader.finish(),
    paint: (budgetMs) => reader.run(budgetMs),
    get done() {
      return reader.done;
    },
    busy: false,
    release() {},
    dispose() {
      painter.dispose();
    },
  };
}

// Least time between two sends of a view's new text to the worker while its answer streams,
// as between two paints of it on the page.
let mdSendGapMs = 100;
// Most markup a paint hands the engine in one frame; the rest of what the worker sent is
// painted in the next frames. An answer that arrives faster than the engine lays it out (a
// long run with nowhere to break a line comes at hundreds of kilobytes a second) then shows a
// little behind it instead of holding the page for each batch.
let mdFrameChars = 8192;

// The markup one of the painter's calls hands the engine.
function paintCallChars(op) {
  const arg = op[1];
  if (typeof arg === 'string') return arg.length;
  if (Array.isArray(arg)) return arg.reduce((n, c) => n + (c && c.html ? c.html.length : 0), 0);
  return arg && typeof arg.html === 'string' ? arg.html.length : 0;
}

// The page's side of the markdown worker (`worker`, a Worker or the like). Each view sends the
// text it has not sent yet, at most one request at a time, and paints the painter's calls of
// each reply in order; a reply to a view let go, or to a request it no longer waits for, is
// dropped. `onFailure` is called once when the worker fails: its views get nothing more.
function makeMarkdownWorkerClient(worker, onFailure) {
  const views = new Map(); // id -> the view's state
  let nextId = 1;
  let failed = false;

  worker.onmessage = (e) => {
    const m = e.data;
    const v = m && views.get(m.id);
    if (!v || m.seq !== v.sent || !v.out) return;
    v.out = false;
    for (const op of m.ops) v.queue.push(op);
    if (m.done) v.readDone = true;
    v.ready();
  };
  worker.onerror = (e) => {
    if (e && typeof e.preventDefault === 'function') e.preventDefault();
    if (failed) return;
    failed = true;
    views.clear();
    if (onFailure) onFailure(e);
  };

  function makeView(painter, onReady, beforePaint) {
    const id = nextId++;
    const v = {
      queue: [], // the painter's calls not made yet
      unsent: '',
      whole: false,
      finishSent: false,
      readDone: false, // the worker read the whole text
      sent: 0, // the number of the last request
      out: false, // a request waits for its reply
      lastSent: -Infinity,
      timer: 0,
      ready() {
        if (onReady) onReady();
      },
    };
    views.set(id, v);

    // Paints queued calls until `until`; a settling whose sanitising ran past it is painted at
    // the next call, so sanitising and inserting a long piece take a frame each.
    function applyQueue(until) {
      if (v.queue.length && beforePaint) {
        beforePaint();
        beforePaint = null;
      }
      let chars = 0;
      while (v.queue.length) {
        const op = v.queue[0];
        if (op[0] === 'settle' && op[2] === undefined && !op.prepared) {
          op.prepared = true;
          op[2] = painter.prepare(op[1]);
          if (performance.now() >= until) return false;
        }
        v.queue.shift();
        painter[op[0]](op[1], op[2]);
        chars += paintCallChars(op);
        // The last rough window taken down is put up again in the same frame: else the end of
        // the answer went missing for a frame.
        if (op[0] === 'popRough') continue;
        if (v.queue.length && (performance.now() >= until || chars >= mdFrameChars)) return false;
      }
      return true;
    }

    function send() {
      if (v.out || failed || (!v.unsent && (!v.whole || v.finishSent))) return;
      const now = performance.now();
      if (!v.whole && now - v.lastSent < mdSendGapMs) {
        // Sent again once the gap has passed, by the paint this asks for.
        if (!v.timer) {
          v.timer = setTimeout(() => {
            v.timer = 0;
            if (views.get(id) === v) v.ready();
          }, mdSendGapMs - (now - v.lastSent));
        }
        return;
      }
      v.sent++;
      v.out = true;
      v.lastSent = now;
      worker.postMessage({ id, seq: v.sent, text: v.unsent, finish: v.whole, window: mdWindow });
      v.unsent = '';
      if (v.whole) v.finishSent = true;
    }

    function release() {
      if (!views.has(id)) return;
      views.delete(id);
      if (v.timer) clearTimeout(v.timer);
      v.queue.length = 0;
      if (!failed && v.sent && !v.readDone) worker.postMessage({ id, drop: true });
    }

    return {
      append(text) {
        if (text) v.unsent += text;
      },
      finish() {
        v.whole = true;
      },
      // True when the page has nothing to paint until `onReady` is called.
      paint(budgetMs) {
        const until = performance.now() + (budgetMs === undefined ? Infinity : budgetMs);
        if (!applyQueue(until)) return false;
        send();
        return true;
      },
      get done() {
        return v.finishSent && v.readDone && !v.out && !v.queue.length;
      },
      // A reply or a send still to come.
      get busy() {
        return !failed && (v.out || v.queue.length > 0 || !!v.unsent || (v.whole && !v.finishSent));
      },
      release,
      dispose() {
        release();
        painter.dispose();
      },
    };
  }

  return {
    view: makeView,
    get failed() {
      return failed;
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
// `road`: where marked reads, as for makeMarkdownView. With the worker reading, what the
// bubble shows stays until the view paints in its place, so a bubble made again never shows
// empty while the worker reads.
function makeAnswerView(bubble, road) {
  const star = makeSectionTracker(STAR_SECTIONS);
  const coding = makeSectionTracker(CODING_SECTIONS);
  const defs = makeLinkDefTracker(); // the answer's link definitions, which the cards name
  let links = null;
  let linksVersion = -1;
  let old = road && road.worker ? Array.from(bubble.childNodes) : [];
  if (!old.length) bubble.textContent = '';
  function dropOld() {
    for (const n of old) if (n.parentNode === bubble) bubble.removeChild(n);
    old = [];
  }
  let md = makeMarkdownView(bubble, road && Object.assign({}, road, { beforePaint: dropOld }));
  let lead = null; // the cards or panels element
  let leadHtml = '';
  let leadVersion = '';

  function setLead(html) {
    if (html === leadHtml) return;
    dropOld();
    leadHtml = html;
    if (lead) lead.remove();
    lead = null;
    if (!html) return;
    const box = bubble.ownerDocument.createElement('div');
    box.innerHTML = html;
    lead = box.firstElementChild;
    bubble.insertBefore(lead, bubble.firstChild);
    enhanceCodeBlocksForElement(lead);
    deferLongTexts(lead);
  }

  return {
    bubble,
    append(text) {
      star.feed(text);
      coding.feed(text);
      defs.feed(text);
      if (md) md.append(text);
    },
    finish() {
      defs.finish();
      if (md) md.finish();
    },
    paint(budgetMs) {
      const v = star.version + '/' + coding.version + '/' + (star.any || coding.any ? defs.version : 0);
      if (v !== leadVersion) {
        leadVersion = v;
        if (defs.version !== linksVersion && (star.any || coding.any)) {
          linksVersion = defs.version;
          links = linksOfDefinitions(defs.sources());
        }
        const cards = star.any ? sectionCards(star.found(), 'star-card', links) : [];
        if (cards.length) {
          // Only the cards show; the markdown is not needed again.
          if (md) md.dispose();
          md = null;
          setLead('<div class="star-cards">' + cards.join('') + '</div>');
        } else {
          const panels = !star.any && coding.any ? sectionCards(coding.found(), 'coding-panel', links) : [];
          setLead(panels.length ? '<div class="coding-panels">' + panels.join('') + '</div>' : '');
        }
      }
      return md ? md.paint(budgetMs) : true;
    },
    get done() {
      return md ? md.done : true;
    },
    get busy() {
      return md ? md.busy : false;
    },
    // A look at whether the bubble, its paints settled, shows the whole of `text` as it was
    // painted: every piece of the text reached the painter, and the bubble's own text past the
    // cards or panels is exactly what the painted pieces hold (see makeShownCheck). Null for
    // cards alone, which are painted whole each time.
    checkShown(text) {
      return md ? makeShownCheck(bubble, lead, text, md.expected()) : null;
    },
    release() {
      if (md) md.release();
    },
    dispose() {
      if (md) md.dispose();
      setLead('');
    },
  };
}

if (typeof module !== 'undefined') {
  module.exports = { makeMarkdownView, makeMarkdownWorkerClient, makeSectionTracker, makeAnswerView };
}
