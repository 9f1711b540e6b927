'use strict';
// The interview cards and coding panels an answer's labels make, painted by the overlay's own
// scripts in a jsdom document: the links they name, the labels found as the answer streams, and
// the bubble streamed to what the whole answer shows.
const test = require('node:test');
const assert = require('node:assert/strict');
const { plain, pageWith, streamed, LAYOUT_TEXTS } = require('./markdown-page');

// A card reads its section apart from the answer; the links its text names are those the whole
// answer defines, wherever they stand: after the sections, in a quote, across two lines. A
// definition-like line in fenced code, or one continuing a paragraph, defines nothing, as in
// the whole answer.
test('the cards resolve the reference links the whole answer defines', () => {
  const p = pageWith();
  const links = (text, selector) =>
    p.page.run(`(() => { const d = document.createElement('div'); d.innerHTML = renderAiContent(${JSON.stringify(text)});
      return [...d.querySelectorAll(${JSON.stringify(selector)})].map((c) =>
        [c.querySelector('[class$="__label"]').textContent, c.querySelector('[class$="__body"]').textContent.trim(),
         [...c.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('title')])]); })()`);
  assert.deepEqual(plain(links(LAYOUT_TEXTS[6], '.star-card')), [
    ['Situation', 'Paged at night, see alerts.', [['alerts', 'https://example.com/alerts', 'Alerts']]],
    ['Task', 'cut noise', [['noise', 'https://example.com/n', null]]],
    ['Action', 'tuned the rules', [['the rules', 'https://example.com/rules', null]]],
    ['Result', 'fewer alerts', [['alerts', 'https://example.com/alerts', 'Alerts']]],
  ]);
  assert.deepEqual(plain(links(LAYOUT_TEXTS[7], '.coding-panel')), [
    ['Problem', 'see notes and [fake][f]', [['notes', 'https://example.com/notes', null]]],
    ['Approach', 'twice [merged][g]', [['twice', 'https://example.com/notes', null]]],
  ]);
  // The same definitions as one pass over the whole text finds.
  const whole = p.page.run(`Object.keys(marked.lexer(${JSON.stringify(LAYOUT_TEXTS[7])}).links).sort()`);
  assert.deepEqual(plain(p.page.run(`Object.keys(linkDefinitionsOf(${JSON.stringify(LAYOUT_TEXTS[7])})).sort()`)), plain(whole));
  // Found a line at a time: what pieces give is what the whole text gives.
  for (const text of LAYOUT_TEXTS) {
    for (const piece of [1, 5]) {
      assert.deepEqual(
        plain(p.page.run(`(() => { const t = makeLinkDefTracker(); const text = ${JSON.stringify(text)};
          for (let at = 0; at < text.length; at += ${piece}) t.feed(text.slice(at, at + ${piece}));
          t.finish(); return linksOfDefinitions(t.sources()); })()`)),
        plain(p.page.run(`linkDefinitionsOf(${JSON.stringify(text)})`)),
        `${JSON.stringify(text)} in pieces of ${piece}`
      );
    }
  }
});

test('the labels found as an answer streams are those of its whole text, at every length', () => {
  const p = pageWith();
  for (const text of LAYOUT_TEXTS) {
    for (const piece of [1, 4]) {
      const got = p.page.run(`(() => {
        const text = ${JSON.stringify(text)};
        const out = [];
        for (const sections of [STAR_SECTIONS, CODING_SECTIONS]) {
          const t = makeSectionTracker(sections);
          for (let at = 0; at < text.length; at += ${piece}) {
            t.feed(text.slice(at, at + ${piece}));
            const whole = findSections(text.slice(0, at + ${piece}), sections);
            out.push(JSON.stringify(t.found()) === JSON.stringify(whole) ? 'same' : text.slice(0, at + ${piece}));
          }
        }
        return out.filter((x) => x !== 'same');
      })()`);
      assert.deepEqual(plain(got), [], `${JSON.stringify(text)} in pieces of ${piece}`);
    }
  }
});

test('interview cards and coding panels stream to what the whole answer shows', () => {
  const p = pageWith();
  const whole = (text) =>
    p.page.run(`(() => { const d = document.createElement('div'); d.innerHTML = renderAiContent(${JSON.stringify(text)});
      enhanceCodeBlocksForElement(d); return d.innerHTML; })()`);
  for (const text of LAYOUT_TEXTS) {
    for (const piece of [1, 6]) assert.equal(streamed(p, text, piece), whole(text), `${JSON.stringify(text)} in pieces of ${piece}`);
  }
});
