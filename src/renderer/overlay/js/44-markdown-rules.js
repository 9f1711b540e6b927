// marked's patterns in a form this engine runs fast, each finding exactly what marked's own
// finds.
//
// The engine's regular-expression compiler leaves some patterns to its interpreter (a counted
// group such as `(?:-[\t ]*){3,}`, or a lazy group stepping over every character), and the
// interpreter tries a pattern anchored with ^ at every position of its input all the same: the
// thematic-break rule alone read the whole rest of an answer at every block, so marked read
// about 70 KB a second. A sticky copy of such a pattern tries only the start, which is the one
// place ^ can match. The setext-heading rule steps through a paragraph character by character
// in the interpreter (about 2 µs a character); it can only match where an underline line
// comes before the paragraph's first line that it may not cross, so it runs only then.
// Together: an answer of 4 MB read in about 2 s instead of minutes.

// True when every top-level alternative of `source` begins with ^: a match can only start at 0.
function anchoredAtStart(source) {
  let depth = 0;
  let inClass = false;
  let altStart = true;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (altStart) {
      if (c !== '^') return false;
      altStart = false;
    } else if (c === '\\') {
      i++;
    } else if (inClass) {
      if (c === ']') inClass = false;
    } else if (c === '[') {
      inClass = true;
    } else if (c === '(') {
      depth++;
    } else if (c === ')') {
      depth--;
    } else if (c === '|' && depth === 0) {
      altStart = true;
    }
  }
  return !altStart;
}

// A pattern anchored at the start, tried only there. Every read starts from 0, as the plain
// pattern's does (sticky reads start at `lastIndex`, which a match moves).
class AnchoredRegExp extends RegExp {
  exec(s) {
    this.lastIndex = 0;
    return super.exec(s);
  }
}

// What may end a setext heading's text (marked 12's rule), and its underline.
const SETEXT_INTERRUPT =
  '(?:[*+-]|\\d{1,9}[.)]) | {4}| {0,3}(?:`{3,}|~{3,})| {0,3}>| {0,3}#{1,6}| {0,3}<[^\\n>]+>\\n';
const SETEXT_RULE =
  '^(?!' + SETEXT_INTERRUPT + ')((?:.|\\n(?!\\s*?\\n|' + SETEXT_INTERRUPT + '))+?)\\n {0,3}(=+|-+) *(?:\\n+|$)';
// Where the heading's text must stop: a line end other than a line feed (`.` takes none), or a
// line feed before a blank line or a block that interrupts it.
const SETEXT_TEXT_STOP = new RegExp('[\\r\\u2028\\u2029]|\\n(?=\\s*?\\n|' + SETEXT_INTERRUPT + ')', 'g');
const SETEXT_UNDERLINE = /\n {0,3}(?:=+|-+) *(?:\n|$)/g;

class SetextRegExp extends AnchoredRegExp {
  exec(s) {
    SETEXT_TEXT_STOP.lastIndex = 0;
    const stop = SETEXT_TEXT_STOP.exec(s);
    // An underline can only begin at or before the stop, so its line ends by the end of the
    // stop's line: the search goes no further (the rest of the answer may be long). Cut just
    // before a line feed, the end of the cut stands for that line feed.
    const lineEnd = stop ? s.indexOf('\n', stop.index + 1) : -1;
    // The text takes at least one character, so the underline starts at 1 at the earliest.
    SETEXT_UNDERLINE.lastIndex = 1;
    const underline = SETEXT_UNDERLINE.exec(lineEnd < 0 ? s : s.slice(0, lineEnd));
    if (!underline || (stop && underline.index > stop.index)) {
      this.lastIndex = 0;
      return null;
    }
    return super.exec(s);
  }
}

function fastFormOf(source, flags) {
  const Fast = source === SETEXT_RULE ? SetextRegExp : AnchoredRegExp;
  return new Fast(source, flags + 'y');
}

function isSpedUp(re) {
  return re instanceof AnchoredRegExp;
}

// What `new RegExp` gives while marked reads a list: the fast form of a pattern anchored at the
// start. The list reader makes its patterns per item, and tests the one for a thematic break
// against the whole rest of the answer at every line of the item: a list of some thousand items
// took seconds.
const PlainRegExp = RegExp;
function ListRegExp(source, flags) {
  const f = flags === undefined ? '' : String(flags);
  if (typeof source === 'string' && !/[gmy]/.test(f) && anchoredAtStart(source)) return fastFormOf(source, f);
  return new PlainRegExp(source, flags);
}
ListRegExp.prototype = PlainRegExp.prototype;

// Before reading the emphasis of an inline text, marked masks what emphasis may not cross
// (reference links, then link texts, code spans and tags, then escapes) with a loop that
// builds the whole text anew for every masked piece: a paragraph of some thousand code spans
// took seconds. Each mask has the length of what it covers and no pattern looks behind where
// it starts, so the loop finds exactly the matches one pass over the text finds, and the text
// is built once from them. An escape of a character outside the basic plane is three code
// units masked by two: the positions shift, and such a text goes through marked's own loop.
class MaskRegExp extends RegExp {
  constructor(source, flags) {
    super(source, flags);
    this.skip = null; // the text whose masking loop is already done
  }

  exec(s) {
    const skip = this.skip;
    this.skip = null;
    if (skip !== null && s === skip) {
      this.lastIndex = 0;
      return null;
    }
    return super.exec(s);
  }
}

const MASKED_RULES = ['reflinkSearch', 'blockSkip', 'anyPunctuation'];
const nativeExec = RegExp.prototype.exec;

// `s` with each match of the global `re` for which `maskOf` gives text replaced by it.
function maskMatches(re, s, maskOf) {
  let out = '';
  let from = 0;
  let m;
  re.lastIndex = 0;
  while ((m = nativeExec.call(re, s)) !== null) {
    const mask = maskOf(m);
    if (mask === null) continue;
    if (mask.length !== m[0].length) return null;
    out += s.slice(from, m.index) + mask;
    from = re.lastIndex;
  }
  return from ? out + s.slice(from) : s;
}

const bracketMask = (m) => '[' + 'a'.repeat(m[0].length - 2) + ']';

// What marked's inline reader gives emStrong for `src`, given the link labels defined.
function maskInline(rules, src, labels) {
  let masked = src;
  if (labels.length) {
    masked = maskMatches(rules.reflinkSearch, masked, (m) =>
      labels.includes(m[0].slice(m[0].lastIndexOf('[') + 1, -1)) ? bracketMask(m) : null
    );
  }
  masked = maskMatches(rules.blockSkip, masked, bracketMask);
  const escapes = rules.anyPunctuation;
  const plain = masked;
  masked = maskMatches(escapes, plain, () => '++');
  if (masked === null) {
    // marked's own loop, positions shifting as it goes.
    masked = plain;
    let m;
    escapes.lastIndex = 0;
    while ((m = nativeExec.call(escapes, masked)) !== null) {
      masked = masked.slice(0, m.index) + '++' + masked.slice(escapes.lastIndex);
    }
  }
  return masked;
}

function speedUpInlineMasking(lib, replaced) {
  const lexer = lib.Lexer.prototype;
  const tokenizer = lib.Tokenizer && lib.Tokenizer.prototype;
  if (typeof lexer.inlineTokens !== 'function' || !tokenizer || typeof tokenizer.emStrong !== 'function') return;
  if (lexer.inlineTokens.spedUp) return;
  const inlineTokens = lexer.inlineTokens;
  const emStrong = tokenizer.emStrong;
  const masks = []; // the masked text of each inline read under way, innermost last (null: marked's own)
  lexer.inlineTokens = function (src, tokens) {
    const rules = this.tokenizer.rules.inline;
    const ours = MASKED_RULES.every((name) => rules[name] instanceof MaskRegExp);
    if (!ours || typeof src !== 'string') {
      masks.push(null);
      try {
        return inlineTokens.call(this, src, tokens);
      } finally {
        masks.pop();
      }
    }
    const labels = this.tokens.links ? Object.keys(this.tokens.links) : [];
    masks.push(maskInline(rules, src, labels));
    // marked's loops now find nothing to mask at their first read, and emStrong gets the text
    // masked here.
    if (labels.length) rules.reflinkSearch.skip = src;
    rules.blockSkip.skip = src;
    rules.anyPunctuation.skip = src;
    try {
      return inlineTokens.call(this, src, tokens);
    } finally {
      masks.pop();
      for (const name of MASKED_RULES) rules[name].skip = null;
    }
  };
  lexer.inlineTokens.spedUp = true;
  tokenizer.emStrong = function (src, maskedSrc, prevChar) {
    const mine = masks.length ? masks[masks.length - 1] : null;
    return emStrong.call(this, src, mine === null ? maskedSrc : mine, prevChar);
  };
  for (const set of Object.values(lib.Lexer.rules.inline || {})) {
    for (const name of MASKED_RULES) {
      const re = set[name];
      if (!(re instanceof RegExp) || re instanceof MaskRegExp || !re.global) continue;
      if (!replaced.has(re)) replaced.set(re, new MaskRegExp(re.source, re.flags));
      set[name] = replaced.get(re);
    }
  }
}

// Puts the fast forms in place of marked's rules, once at load (marked's lexers read its rule
// tables at each use), has its list reader make the fast forms of its own, and masks inline
// texts in one pass.
function speedUpMarkedRules(lib) {
  if (!lib || !lib.Lexer || !lib.Lexer.rules) return;
  const { block, inline } = lib.Lexer.rules;
  for (const group of [block, inline]) {
    for (const set of Object.values(group || {})) {
      for (const [name, re] of Object.entries(set)) {
        if (!(re instanceof RegExp) || isSpedUp(re)) continue;
        if (/[gmy]/.test(re.flags) || !anchoredAtStart(re.source)) continue;
        set[name] = fastFormOf(re.source, re.flags);
      }
    }
  }
  speedUpInlineMasking(lib, new Map());
  const proto = lib.Tokenizer && lib.Tokenizer.prototype;
  if (!proto || typeof proto.list !== 'function' || proto.list.spedUp) return;
  const list = proto.list;
  // marked names RegExp from the global scope; the page runs nothing else meanwhile.
  proto.list = function (src) {
    const nested = globalThis.RegExp === ListRegExp;
    globalThis.RegExp = ListRegExp;
    try {
      return list.call(this, src);
    } finally {
      if (!nested) globalThis.RegExp = PlainRegExp;
    }
  };
  proto.list.spedUp = true;
}

if (typeof module !== 'undefined') {
  module.exports = { anchoredAtStart, speedUpMarkedRules, maskInline, SETEXT_RULE };
}
