'use strict';
// The fast forms of marked's rules the overlay puts in place at load, against marked's own: each
// rule on the same inputs, and whole documents through two copies of marked, one sped up.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT } = require('./harness');

// In this realm, as marked is: the rules are recognised by their class.
const { anchoredAtStart, speedUpMarkedRules, SETEXT_RULE } = require(path.join(ROOT, 'src/renderer/overlay/js/44-markdown-rules.js'));

// A copy of marked of its own: its rule tables are its module's. It notes the masked text its
// emphasis reader is given (under any wrapper the speed-up puts around it).
function freshMarked() {
  for (const key of Object.keys(require.cache)) if (/[\\/]node_modules[\\/]marked[\\/]/.test(key)) delete require.cache[key];
  const m = require('marked');
  m.use({ breaks: false, gfm: true }); // as the page's boot does
  m.maskedSeen = [];
  const emStrong = m.Tokenizer.prototype.emStrong;
  m.Tokenizer.prototype.emStrong = function (src, maskedSrc, prevChar) {
    m.maskedSeen.push(maskedSrc);
    return emStrong.call(this, src, maskedSrc, prevChar);
  };
  return m;
}

const plainMarked = freshMarked();
const fastMarked = freshMarked();
speedUpMarkedRules(fastMarked);

// Each rule of both copies, by its place in the tables: [where, plain, fast].
function rulePairs() {
  const out = [];
  for (const kind of ['block', 'inline']) {
    const a = plainMarked.Lexer.rules[kind];
    const b = fastMarked.Lexer.rules[kind];
    for (const set of Object.keys(a)) {
      for (const name of Object.keys(a[set])) {
        if (a[set][name] instanceof RegExp) out.push([`${kind}.${set}.${name}`, a[set][name], b[set][name]]);
      }
    }
  }
  return out;
}

// Texts made of what marked's rules look at: markers, line ends of every kind, spaces, words.
const PARTS = [
  '\n', '\n', '\n\n', ' ', '   ', '    ', '\t', '\r', '\r\n', '\u2028', '\u2029', '=', '===', '-', '---', '- ',
  '* ', '+ ', '1. ', '12) ', '***', '_', '__', '#', '## ', '> ', '```', '~~~', '```js\n', '<div>\n', '<b>', '</b>',
  '<!--', '-->', '|', '| a | b |\n|---|:-:|\n', ':', 'a', 'word', 'Ünï', '[x]', '[1]: /u "t"', '![y](data:z)', '(', ')',
  '`', '``', '\\', '\\*', '`x`', '\\`', '\\\u{1F600}', '\u{1F600}', '\\[', '](u)', '[1]', '[a][1]', '<i>', 'http://a.b/c', 'www.x.org', 'a@b.co', '~~', '  \n', '&amp;', '&',
];

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

function randomText(next, maxParts) {
  let t = '';
  const n = 1 + Math.floor(next() * maxParts);
  for (let i = 0; i < n; i++) t += PARTS[Math.floor(next() * PARTS.length)];
  return t;
}

const result = (m) => (m ? { index: m.index, groups: [...m] } : null);

test('a pattern counts as anchored only when every alternative begins with ^', () => {
  const cases = [
    ['^abc', true],
    ['^a|^b', true],
    ['^(a|b)c', true],
    ['^[|(]x', true],
    ['^a\\|b', true],
    ['^(?:x|y)|^z(?=a|b)', true],
    ['^a|b', false],
    ['^a\\\\|b', false],
    ['(^a)', false],
    ['[^a]', false],
    ['a^', false],
    ['^a|', false],
    ['', false],
  ];
  for (const [source, want] of cases) assert.equal(anchoredAtStart(source), want, source);
});

test('the sped-up rules are in place, the setext heading rule among them', () => {
  const pairs = rulePairs();
  const masking = /\.(reflinkSearch|blockSkip|anyPunctuation)$/;
  const replaced = pairs.filter(([where, , b]) => b.constructor !== RegExp && !masking.test(where));
  assert.ok(replaced.length > 40, `${replaced.length} rules replaced`);
  for (const [where, a, b] of replaced) {
    assert.equal(b.source, a.source, where);
    assert.equal(b.flags, a.flags + 'y', where);
  }
  // The masking patterns keep their own source and flags, in a form that can skip its loop.
  const masks = pairs.filter(([where]) => masking.test(where));
  assert.equal(masks.length, 12);
  for (const [where, a, b] of masks) {
    assert.equal(b.constructor.name, 'MaskRegExp', where);
    assert.equal(b.source, a.source, where);
    assert.equal(b.flags, a.flags, where);
  }
  // Other global patterns and those that may match past the start keep marked's own.
  for (const [where, a, b] of pairs) {
    if (masking.test(where)) continue;
    if (/g/.test(a.flags) || !anchoredAtStart(a.source)) assert.equal(b.constructor, RegExp, where);
  }
  assert.equal(fastMarked.Lexer.prototype.inlineTokens.spedUp, true);
  assert.equal(plainMarked.Lexer.rules.block.gfm.lheading.source, SETEXT_RULE);
  assert.equal(fastMarked.Lexer.rules.block.gfm.lheading.constructor.name, 'SetextRegExp');
  assert.equal(fastMarked.Tokenizer.prototype.list.spedUp, true);
  assert.equal(plainMarked.Tokenizer.prototype.list.spedUp, undefined);
});

test('every sped-up rule finds what marked\'s own finds, read after read', () => {
  const next = rng(44);
  const texts = [];
  for (let i = 0; i < 4000; i++) texts.push(randomText(next, i % 4 === 0 ? 40 : 8));
  // Texts where a setext underline comes before, at and after the place the heading text stops.
  for (const stop of ['\n\n', '\n- x', '\n    code', '\n```', '\n> q', '\n# h', '\n<div>\n', '\r', '\u2028', '']) {
    for (const under of ['\n===', '\n---\n', '\n   -  ', '\n-', '\n ==\n\n']) {
      texts.push('para' + stop + 'more' + under, 'para' + under + stop + 'x', 'a\nb' + stop + under, stop + under);
    }
  }
  for (const [where, a, b] of rulePairs()) {
    for (const text of texts) {
      // Twice, so a read that moved the sticky position would show in the second.
      assert.deepEqual(result(b.exec(text)), result(a.exec(text)), `${where} on ${JSON.stringify(text)}`);
      assert.equal(b.test(text), a.test(text), `${where} test on ${JSON.stringify(text)}`);
    }
  }
});

test('whole documents render the same through the sped-up marked', () => {
  const next = rng(7);
  const docs = [
    'See [the docs][1] for more.\n\n[1]: http://example.com/docs\n',
    '- one\n\n- two\n\n- three\n\nafter the list',
    '1. step\n\n   ```sh\n   ls -la\n\n   pwd\n   ```\n\n2. next\n   still next',
    '> quoted\n\n> still quoted\nlazy line\n\nout',
    'Intro line\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\nafter',
    '<div>\n\n**inside**\n\n</div>\n\ntext <b>bold</b>',
    'Title\n=====\n\npara\n\nSub\n---\n\nnot\n\n---\n\n- a\n---\n* * *\n',
    'a long paragraph\nover lines\n   ===\n\n- item\n  - nested\n\n    ---\n',
    'word '.repeat(2000) + '\n===\n',
    'x'.repeat(5000) + '\n\n' + '- a\n'.repeat(300),
    // Lists read with patterns of their own: breaks, fences, headings and bullets ending items.
    '- a\n  ---\n- b\n***\n- c\n\n  * * *\n- d\n_ _ _\n',
    '1. x\n   - y\n     ```\n     code\n     ```\n   # not\n2) z\n- - -\n+ p\n\n\n+ q\n    ---\n',
    '- [ ] task\n- [x] done\n  continued\n\n      indented\n- last\n---\nafter',
    '* one\n\n' + '* many\n  more\n\n'.repeat(400) + '***\n',
  ];
  for (let i = 0; i < 1500; i++) docs.push(randomText(next, 60));
  for (const doc of docs) {
    assert.equal(fastMarked.parse(doc), plainMarked.parse(doc), JSON.stringify(doc.slice(0, 200)));
  }
  // The list reader's patterns are fast only while it reads.
  assert.equal(RegExp.name, 'RegExp');
  assert.equal(new RegExp('^a').constructor, RegExp);
});

test('inline texts are masked for emphasis exactly as marked masks them, in one pass', () => {
  const next = rng(110);
  // Paragraphs full of what is masked: code spans, link texts, tags, escapes (one outside the
  // basic plane among them, which shifts marked's positions), references defined or not.
  const docs = [
    'the heap keeps **largest** values `once` and *its* top '.repeat(3000),
    '`a` *b* '.repeat(2000) + '`unclosed *x* `y` _z_',
    'a \\* b *c* \\\u{1F600} *d* \\_ e_ [x](u) *f* <i>g</i> *h*',
    ('*x* [one] `[one]` \\[one] [two][one] ').repeat(500) + '\n\n[one]: /u\n[two]: /v "t"\n',
    '**a `b** c` d** *e <span title="*">f*</span> g*',
  ];
  for (let i = 0; i < 1500; i++) {
    let doc = randomText(next, 60);
    if (i % 3 === 0) doc += '\n\n[x]: /u\n[1]: /v\n[a]: /w';
    docs.push(doc);
  }
  for (const doc of docs) {
    plainMarked.maskedSeen.length = 0;
    fastMarked.maskedSeen.length = 0;
    const want = plainMarked.parse(doc);
    assert.equal(fastMarked.parse(doc), want, JSON.stringify(doc.slice(0, 200)));
    assert.deepEqual(fastMarked.maskedSeen, plainMarked.maskedSeen, JSON.stringify(doc.slice(0, 200)));
  }
  // The escapes outside the basic plane went through marked's own loop, and gave the same.
  const astral = 'x \\\u{1F600} *y* \\* `z` *w*';
  fastMarked.maskedSeen.length = 0;
  plainMarked.maskedSeen.length = 0;
  assert.equal(fastMarked.parse(astral), plainMarked.parse(astral));
  assert.ok(plainMarked.maskedSeen.length > 0);
  assert.deepEqual(fastMarked.maskedSeen, plainMarked.maskedSeen);
  // The loops' patterns are left reading from the start, as marked's own leave them.
  for (const [where, , b] of rulePairs()) {
    if (b.constructor.name === 'MaskRegExp') assert.deepEqual([b.lastIndex, b.skip], [0, null], where);
  }
});
