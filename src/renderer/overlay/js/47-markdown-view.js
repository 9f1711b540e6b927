// An answer's markdown painted into its bubble: a reader (46-markdown-reader.js) says what
// marked made of each piece, and the painter sanitises it and shows it. Settled pieces are
// sanitised together in runs where raw HTML leaves an element open, so the end is exactly
// what one marked + DOMPurify pass over the whole text gives. The reader runs on the page's
// thread, or in the markdown worker, whose reports the page paints in the order they were made.

// Marks the end of a piece when checking that its HTML leaves no element open.
const MD_SENTINEL = '<p>vantrelo-sentinel</p>';

function sanitizeMarkdownHtml(html) {
  return DOMPurify.sanitize(html, MARKDOWN_SANITIZE);
}

// True when the sanitised HTML of `html` leaves no element open for what follows it (raw HTML
// in the answer may open one: then what follows belongs inside it).
function closesItself(html, clean) {
  return sanitizeMarkdownHtml(html + MD_SENTINEL) === clean + sanitizeMarkdownHtml(MD_SENTINEL);
}

// The painter of one answer's markdown in `container` (its bubble), told by a reader what to
// show (see makeMarkdownReader). Nodes before its own in the container (the coding panels) are
// left alone.
function makeMarkdownPainter(container) {
  const doc = container.ownerDocument;
  const groups = []; // runs of settled pieces sanitised together: {pieces, html, nodes, open}
  const pieces = []; // every settled piece: {html, rawHtml, startsWithHtml, group}
  let openNodes = []; // the open tail as painted now
  let roughNodes = []; // the rough windows of a long open tail, each a list of nodes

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
    return firstRoughNode();
  }

  function place(nodes, before) {
    for (const n of nodes) container.insertBefore(n, before);
    for (const n of nodes) if (n.nodeType === 1) enhanceCodeBlocksForElement(n);
    for (const n of nodes) deferLongTexts(n, before);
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

  function clearRough() {
    for (const nodes of roughNodes) removeNodes(nodes);
    roughNodes = [];
  }

  return {
    settle(piece, sanitized) {
      pieces.push(piece);
      if (joinsLastGroup(piece)) {
        piece.group = groups.length - 1;
        groups[piece.group].pieces.push(piece);
        paintGroup(piece.group);
      } else {
        piece.group = groups.length;
        groups.push({ pieces: [piece], html: '', nodes: [], open: false });
        paintGroup(piece.group, sanitized);
      }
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
    dispose() {
      for (const g of groups) removeNodes(g.nodes);
      removeNodes(openNodes);
      clearRough();
      groups.length = 0;
      pieces.length = 0;
      openNodes = [];
    },
  };
}

// The view of one answer's markdown in `container`: `append` adds streamed text, `finish` says
// the text is whole, `paint` brings the nodes up to date within `budgetMs` and returns true when
// nothing is left to do; `release` lets the view go, its nodes kept. With `road.worker` (a
// markdown worker client) marked reads off the page's thread, `road.onReady` is called when
// the view has something to paint, and `road.beforePaint` before it first paints.
function makeMarkdownView(container, road) {
  const painter = makeMarkdownPainter(container);
  if (road && road.worker) return road.worker.view(painter, road.onReady, road.beforePaint);
  const reader = makeMarkdownReader(painter, true);
  return {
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
