'use strict';
// An inline tag left open in an answer's markdown, painted by the overlay's own scripts in a
// jsdom document: the answer ends as one marked + DOMPurify pass over its whole text, and what
// follows the tag costs a piece at a time what it costs without it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { marked, UNCLOSED_TAG_LIST, pageWith, streamed, tick } = require('./markdown-page');

// An inline tag opened in a paragraph and never closed (minified script, or prose such as "if
// a<b then c>d"): the parser carries the element on into every block after it. The answer
// still ends as one pass, and each piece settling after it is sanitised on its own, not with
// all the answer since the tag: pieces that name the carried element (inline code after an open
// `code`, its end tag, another one) or leave another formatting element open too; only an
// element of another kind left open paints the run again with all of it.
test('an element an inline tag leaves open is carried on at a cost per piece of its own', async () => {
  const p = pageWith();
  const paras = (say) => Array.from({ length: 120 }, (_, i) => `Paragraph ${i} says ${say}.`).join('\n\n');
  const spans = paras('*this*, `that`, `and` and `more`');
  // [tag, more text after it, the paragraphs after that, whether each piece is sanitised on its own]
  const docs = [
    ['a<b>c', '', spans, true], ['x<i>y', '', spans, true], ['if a<b then c>d', '', spans, true],
    // Every paragraph holds code spans, inside the open code.
    ['x<code>y', '', spans, true],
    // Every paragraph ends the open element and opens it again, or opens another of its kind.
    ['a<b>c', '', paras('*this*</b> and <b>that'), true],
    ['a<b>c', '', paras('*this* and a<b>c</b> and more'), true],
    ['a<b>c', '\n\nit ends here</b> and goes on', spans, true],
    ['a<b>c', '\n\nthen x<i>y opens another', spans, true],
    ['a<b>c', '\n\n<div>\nraw\n</div>', spans, true],
    ['a<b>c', '\n\n<div>\nraw left open', spans, false],
  ];
  p.page.run(`window.sanitised = 0; DOMPurify.sanitize = ((own) => (html, cfg) => {
    window.sanitised += String(html).length; return own(html, cfg); })(DOMPurify.sanitize);`);
  for (const [tag, more, after, own] of docs) {
    const text = `Minified: ${tag} and so on.${more}\n\n${after}\n\nAnd again in a list:\n\n- first\n- second item\n`;
    const name = `${tag}${JSON.stringify(more)}, then ${after.slice(0, 40)}`;
    const want = p.onePass(text);
    for (const piece of [7, 101, 4096]) {
      p.page.run('window.sanitised = 0');
      assert.equal(streamed(p, text, piece), want, `${name}, in pieces of ${piece}`);
      // Sanitised a few times over (the open tail at each paint, a piece and its checks):
      // painting the run again at each piece is hundreds of times.
      const sanitised = p.page.run('window.sanitised');
      await tick();
      if (own) assert.ok(sanitised < 16 * marked.parse(text).length, `${name}, in pieces of ${piece}: sanitised ${sanitised}`);
    }
  }
  // Minified script, then a list whose long item names the open tag again: sanitised about as
  // much as the same answer without the tag (its open tail is sanitised at each paint either way).
  const untagged = UNCLOSED_TAG_LIST.replaceAll('a<b>c', 'abc');
  for (const piece of [101, 4096]) {
    const cost = async (text) => {
      p.page.run('window.sanitised = 0');
      assert.ok(streamed(p, text, piece) === p.onePass(text), `the list after an unclosed tag, in pieces of ${piece}`);
      const sanitised = p.page.run('window.sanitised');
      await tick();
      return sanitised;
    };
    const [tagged, plainly] = [await cost(UNCLOSED_TAG_LIST), await cost(untagged)];
    assert.ok(tagged < 2 * plainly, `the list after an unclosed tag, in pieces of ${piece}: sanitised ${tagged}, without the tag ${plainly}`);
  }
});
