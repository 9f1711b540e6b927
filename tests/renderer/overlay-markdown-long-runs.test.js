'use strict';
// Answers holding runs with no place to break a line, painted by the overlay's own scripts in a
// jsdom document, on the page and in the markdown worker: shown a piece at a time, never less
// than before, and ending as one marked + DOMPurify pass over the text.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  pageWith, storedConversation, MarkdownWorker, workerPage, tick, workerSettled, startAnswer,
} = require('./markdown-page');

test.after(() => MarkdownWorker.endAll());

// Answers holding runs with no place to break a line, longer than the page hands the engine at
// once (the limit made small here): until they are fed whole no text node is longer than the
// limit, and then each shows as one pass over its text, streamed on the page and in the
// worker, from history (small and big) and in Focus.
const BASE64ISH = Array.from({ length: 4000 }, (_, i) => 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'[(i * 7 + (i >> 6)) % 64]).join('');
const LONG_RUNS = [
  ['a run with nothing to break at', 'B'.repeat(5000)],
  ['base64 in a sentence, then emphasis and a paragraph', 'key: ' + BASE64ISH + ' and *then* more\n\nnext'],
  ['a fenced line of minified code, then text', 'see\n\n```js\n' + 'a=b+c;'.repeat(900) + '\n```\n\nafter'],
  ['inline code holding a run', 'x `' + 'Q'.repeat(3000) + '` y'],
  ['emoji and combining marks across the cuts', '😀👩‍👩‍👧e\u0301'.repeat(700)],
  // After an HTML block with no blank line the run is text of the bubble itself, in no paragraph.
  ['a run right after raw HTML, outside any paragraph', 'Here is the key:\n\n<hr>\n' + 'B'.repeat(5000) + '\n\nnext paragraph\n\nand more'],
  ['a run right after a closed block', '<div>box</div>\n' + 'B'.repeat(5000) + '\n\nnext paragraph'],
];

function longRunPage(extra) {
  const p = extra ? workerPage() : pageWith();
  p.page.run('longTextChars = 1000; longTextFrameChars = 1000');
  p.longest = () =>
    p.page.run(`(() => { let m = 0; const w = document.createTreeWalker(dom.chat, 4);
      for (let n = w.nextNode(); n; n = w.nextNode()) m = Math.max(m, n.data.length); return m; })()`);
  return p;
}

// At the end of an answer its last paragraph settles over the open tail that showed it. A long
// text in it is shown a piece at a time, so the bubble first showed far less than it had and
// grew again over a second or more. What the bubble shows, and what is read from it, is the
// whole text at every frame; it ends as one pass.
test('a long run settling at the end of its answer never shows less than it did', async () => {
  const runs = [
    ['a run with nothing to break at', 'B'.repeat(5000)],
    ['a long paragraph of plain words', 'lorem ipsum dolor sit '.repeat(240) + 'end'],
    ['a long run after a short paragraph', 'Intro.\n\n' + 'C'.repeat(4000)],
  ];
  const squeeze = (t) => t.replace(/\s+/g, '');
  for (const inWorker of [false, true]) {
    const p = longRunPage(inWorker);
    for (const [name, text] of runs) {
      startAnswer(p);
      for (let at = 0; at < text.length; at += 700) {
        p.page.run(`handleLlmChunk({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(text.slice(at, at + 700))} }); paintStreamingMessage('a');`);
        if (inWorker) await workerSettled(p);
      }
      // The text shown whole before the end.
      for (let i = 0; i < 10000 && p.page.run('longTextsPending()'); i++) await tick();
      const shown = () => squeeze(p.page.run(`dom.chat.querySelectorAll('.msg__bubble')[1].textContent`));
      assert.equal(shown(), squeeze(text), `${name}: before the end${inWorker ? ' (worker)' : ''}`);
      p.page.run(`handleLlmDone({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(text)} });`);
      let frames = 0;
      do {
        assert.equal(shown(), squeeze(text), `${name}: frame ${frames} after the end${inWorker ? ' (worker)' : ''}`);
        await tick();
        frames++;
      } while (frames < 10000 && (p.page.run('longTextsPending() || answerViews.size > 0')));
      assert.equal(p.bubbles()[1], p.onePass(text), `${name}: at last${inWorker ? ' (worker)' : ''}`);
    }
  }
});

test('long runs show a piece at a time and end as one pass, streamed, from history and in Focus', async () => {
  for (const inWorker of [false, true]) {
    const p = longRunPage(inWorker);
    for (const [name, text] of LONG_RUNS) {
      const want = p.onePass(text);
      startAnswer(p);
      for (let at = 0; at < text.length; at += 700) {
        p.page.run(`handleLlmChunk({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(text.slice(at, at + 700))} }); paintStreamingMessage('a');`);
        if (inWorker) await workerSettled(p);
      }
      p.page.run(`handleLlmDone({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(text)} }); for (const v of answerViews.values()) v.paint();`);
      if (inWorker) await workerSettled(p);
      assert.ok(p.longest() <= 1000, `${name}: streamed, a text node of ${p.longest()}`);
      p.page.run('flushLongTexts()');
      assert.equal(p.bubbles()[1], want, `${name}: streamed${inWorker ? ' in the worker' : ''}`);
    }
  }
  const p = longRunPage(false);
  const rec = storedConversation(LONG_RUNS);
  for (const big of [32768, 10]) {
    p.page.run(`bigMessageChars = ${big}; applyConversation(${JSON.stringify(rec)}); finishChatPaint();`);
    assert.ok(p.longest() <= 1000, `from history, big from ${big}`);
    p.page.run('flushLongTexts()');
    const shown = p.bubbles().filter((_, i) => i % 2 === 1);
    LONG_RUNS.forEach(([name, text], i) => assert.equal(shown[i], p.onePass(text), `${name}: from history, big from ${big}`));
  }
  for (const big of [32768, 10]) {
    for (const [name, text] of LONG_RUNS) {
      p.page.run(`bigMessageChars = ${big}; applyConversation(${JSON.stringify(storedConversation([[name, text]]))});
        setFocusMode(true, false); finishChatPaint();`);
      assert.ok(p.longest() <= 1000, `${name}: in Focus, big from ${big}`);
      p.page.run('flushLongTexts()');
      assert.equal(p.page.run(`dom.chat.querySelector('.msg__bubble').innerHTML`), p.onePass(text), `${name}: in Focus, big from ${big}`);
      p.page.run('setFocusMode(false, false)');
    }
  }
});
