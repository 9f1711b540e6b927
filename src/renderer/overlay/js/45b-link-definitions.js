// The link definitions of an answer, found as its text grows, for the cards and panels that
// show a section of it apart from the rest.

// A card shows one section of the answer, read on its own, while a reference link in it
// ([text][label]) is usually defined at the end of the answer, outside every section. The
// definitions are found line by line as the text grows, without reading the whole answer
// again: a line that opens a block (after a blank line, a heading, a rule, a fence or another
// definition; at the start of a list item or a quote) and begins with "[label]:". Lines inside
// fenced code, and lines that would continue a paragraph, define nothing. marked reads each
// one found (with the line after it, which may hold its title), so a label, address and title
// mean what they mean in the whole answer, and the first definition of a label wins.
const DEF_START = /^ {0,3}\[(?!\s*\])(?:\\.|[^[\]\\]){1,999}\]:/;
const DEF_TITLE = /^\s*["'(]/;
const FENCE_MARK = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const QUOTE_MARKS = /^(?: {0,3}> ?)+/;
const LIST_MARK = /^ {0,3}(?:[-*+]|\d{1,9}[.)])(?: +|$)/;
const HEADING_LINE = /^ {0,3}#{1,6}(?:[ \t]|$)/;
const RULE_LINE = /^ {0,3}(?:([-*_])(?:[ \t]*\1){2,}|=+)[ \t]*$/;

// Feeds an answer a piece at a time; `sources()` gives the text of each definition found, in
// order, and `version` grows whenever they change. `finish()` reads a last line without its end.
function makeLinkDefTracker() {
  let line = '';
  let prev = 'blank'; // what the last line was: 'blank', 'def', 'block' or 'text'
  let prevQuotes = 0;
  let fence = ''; // the marks of the fence open now
  let pending = null; // a definition whose next line may still belong to it
  let pendingOpen = false; // it has no address yet: the next line holds it
  const found = [];
  let version = 0;

  function settle(next) {
    if (pending === null) return;
    found.push(next !== undefined ? pending + '\n' + next : pending);
    pending = null;
    version++;
  }

  function read(raw) {
    const full = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    const quote = QUOTE_MARKS.exec(full);
    let rest = quote ? full.slice(quote[0].length) : full;
    const quotes = quote ? (quote[0].match(/>/g) || []).length : 0;
    // A rule of dashes or stars is not a list item.
    const list = RULE_LINE.test(rest) ? null : LIST_MARK.exec(rest);
    if (list) rest = rest.slice(list[0].length);
    // A new list item or a deeper quote opens a block, whatever came before it.
    const opens = !!list || quotes > prevQuotes;
    prevQuotes = quotes;
    if (fence) {
      const m = FENCE_MARK.exec(rest);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && !m[2].trim()) {
        fence = '';
        prev = 'block';
      }
      return;
    }
    if (!rest.trim()) {
      settle();
      prev = 'blank';
      return;
    }
    if (pending !== null) {
      // Its address, or its title, on the line after it.
      if (pendingOpen || DEF_TITLE.test(rest)) {
        settle(rest);
        prev = 'def';
        return;
      }
      settle();
    }
    const atStart = opens || prev !== 'text';
    const fenceOpen = FENCE_MARK.exec(rest);
    if (fenceOpen && !(fenceOpen[1][0] === '`' && fenceOpen[2].includes('`'))) {
      fence = fenceOpen[1];
      prev = 'block';
    } else if (atStart && DEF_START.test(rest)) {
      pending = rest;
      pendingOpen = /\]:\s*$/.test(rest);
      version++;
      prev = 'def';
    } else if (HEADING_LINE.test(rest) || RULE_LINE.test(rest) || (atStart && /^(?: {4}|\t)/.test(rest))) {
      prev = 'block';
    } else {
      prev = 'text';
    }
  }

  return {
    feed(text) {
      if (!text) return;
      let from = 0;
      for (;;) {
        const nl = text.indexOf('\n', from);
        if (nl < 0) {
          line += text.slice(from);
          return;
        }
        read(line + text.slice(from, nl));
        line = '';
        from = nl + 1;
      }
    },
    finish() {
      if (line) read(line);
      line = '';
      settle();
    },
    sources() {
      return pending === null ? found.slice() : found.concat([pending]);
    },
    get version() {
      return version;
    },
  };
}

// The links the definitions in `sources` give, the first of a label winning; each is read on
// its own, so no line of one can change another.
function linksOfDefinitions(sources) {
  const links = Object.create(null);
  if (typeof marked === 'undefined' || typeof marked.Lexer !== 'function') return links;
  for (const src of sources) {
    try {
      const lexer = new marked.Lexer(markedOptions());
      lexer.lex(src);
      for (const [tag, link] of Object.entries(lexer.tokens.links)) if (!links[tag]) links[tag] = link;
    } catch (e) {
      console.warn('[overlay] markdown:', errorMessage(e));
    }
  }
  return links;
}

// The link definitions of a whole text.
function linkDefinitionsOf(text) {
  const defs = makeLinkDefTracker();
  defs.feed(text);
  defs.finish();
  return linksOfDefinitions(defs.sources());
}

if (typeof module !== 'undefined') {
  module.exports = { makeLinkDefTracker, linkDefinitionsOf };
}
