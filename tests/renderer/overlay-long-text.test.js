'use strict';
// Long text nodes shown a piece at a time: the cuts keep every character and every grapheme
// whole, and the pieces fed frame by frame end as exactly the text (and markup) cut.
const test = require('node:test');
const assert = require('node:assert/strict');
const { JSDOM } = require('jsdom');
const { loadOverlayPage } = require('./overlay-scripts');

function page() {
  const { window } = new JSDOM('<!doctype html><html><body><div id="chat"></div></body></html>');
  const frames = [];
  const p = loadOverlayPage({ window, document: window.document });
  p.run('longTextChars = 1000; longTextFrameChars = 1000');
  // A feed whose frames the test runs one at a time.
  p.feed = p.exports.makeLongTextFeed({ requestFrame: (fn) => frames.push(fn) });
  p.frame = () => {
    const fn = frames.shift();
    if (fn) fn();
    return !!fn;
  };
  p.document = window.document;
  return p;
}

const textNodes = (root) => {
  const out = [];
  const walker = root.ownerDocument.createTreeWalker(root, 4);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) out.push(n);
  return out;
};
const longest = (root) => Math.max(0, ...textNodes(root).map((n) => n.data.length));

test('pieces join to the text, each within its size, graphemes and pairs whole', () => {
  const { longTextPieces } = loadOverlayPage().exports;
  const texts = [
    ['letters', 'B'.repeat(10000)],
    ['emoji, joined families and flags', '😀👩‍👩‍👧🇫🇷x'.repeat(900)],
    ['combining marks', 'e\u0301a\u0308\u0323'.repeat(2000)],
    ['words', 'lorem ipsum dolor '.repeat(700)],
  ];
  const segmenter = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  for (const [name, text] of texts) {
    const pieces = longTextPieces(text, 500);
    assert.equal(pieces.join(''), text, name);
    assert.ok(pieces.length > 1, name);
    for (const piece of pieces) {
      assert.ok(piece.length <= 500 && piece.length > 0, name);
      assert.ok(!/[\udc00-\udfff]/.test(piece[0]), `${name}: a piece begins inside a surrogate pair`);
    }
    // Every cut is a grapheme boundary of the whole text.
    const whole = [...segmenter.segment(text)].map((s) => s.index);
    let at = 0;
    for (const piece of pieces.slice(0, -1)) {
      at += piece.length;
      assert.ok(whole.includes(at), `${name}: a cut at ${at} splits a grapheme`);
    }
  }
  // Text with spaces is cut after one.
  for (const piece of longTextPieces('lorem ipsum dolor '.repeat(700), 500).slice(0, -1)) assert.match(piece, / $/);
});

test('long text nodes show their first piece, then the rest frame by frame, ending as the same text and markup', () => {
  const p = page();
  const d = p.document;
  const host = d.createElement('div');
  d.body.appendChild(host);
  // A run before an element and one after it; a run the HTML parser gave as several nodes.
  host.innerHTML = '<p>' + 'A'.repeat(3000) + '<b>bold</b>' + 'C'.repeat(2500) + '</p><p>short</p>';
  const para = host.querySelector('p');
  para.appendChild(d.createTextNode('D'.repeat(1200)));
  para.appendChild(d.createTextNode('E'.repeat(1300)));
  const html = host.innerHTML;
  const text = host.textContent;
  p.feed.defer(host);
  assert.ok(longest(host) <= 500);
  assert.ok(p.feed.pending);
  let frames = 0;
  let shown = host.textContent.length;
  while (p.frame()) {
    frames++;
    const now = host.textContent.length;
    assert.ok(now - shown <= 1000 + 500, 'a frame adds about its share');
    assert.ok(longest(host) <= 500);
    shown = now;
  }
  assert.ok(frames >= 5);
  assert.equal(p.feed.pending, false);
  assert.equal(host.textContent, text);
  assert.equal(host.innerHTML, html);
});

test('text whose place is gone is dropped, and a flush adds the rest at once', () => {
  const p = page();
  const d = p.document;
  const kept = d.createElement('div');
  const gone = d.createElement('div');
  d.body.append(kept, gone);
  kept.innerHTML = '<pre><code>' + 'k'.repeat(4000) + '</code></pre>';
  gone.innerHTML = '<p>' + 'g'.repeat(4000) + '</p>';
  p.feed.defer(gone);
  p.feed.defer(kept);
  gone.remove();
  // Only the block's own text, when its Copy asks for it.
  p.feed.flush(kept.querySelector('code'));
  assert.equal(kept.textContent, 'k'.repeat(4000));
  assert.equal(p.feed.pending, true);
  while (p.frame());
  assert.equal(p.feed.pending, false);
  assert.equal(gone.textContent.length, 500);
});
