'use strict';
// Answers read in the overlay's markdown worker (a worker thread here) and painted by the
// overlay's own scripts in a jsdom document: the same as the page reading them, piece by piece,
// the cards and panels too, replies the page no longer waits for, and a worker that fails.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  plain, DOCS, pageWith, storedConversation, LAYOUT_TEXTS, MarkdownWorker, workerPage, tick,
  workerSettled, startAnswer, chunk, done,
} = require('./markdown-page');

test.after(() => MarkdownWorker.endAll());

test('an answer read in the worker shows what the page reading it shows, piece by piece, and ends as one pass', async () => {
  const plainPage = pageWith();
  const w = workerPage();
  for (const window of [16384, 24]) {
    plainPage.page.run(`mdWindow = ${window}`);
    w.page.run(`mdWindow = ${window}`);
    for (const [name, text] of DOCS) {
      for (const piece of [1, 5, text.length]) {
        startAnswer(plainPage);
        startAnswer(w);
        for (let at = 0; at < text.length; at += piece) {
          const part = text.slice(at, at + piece);
          chunk(plainPage, part);
          plainPage.page.run('finishAnswerPaints()');
          chunk(w, part);
          await workerSettled(w);
          assert.equal(w.bubbles()[1], plainPage.bubbles()[1], `${name}, in pieces of ${piece}, window ${window}, up to ${at + piece}`);
        }
        done(w, text);
        await workerSettled(w);
        assert.ok(w.worker.answered > 0 && w.page.run('markdownWorker !== null'), 'read in the worker');
        assert.equal(w.page.run('answerViews.size'), 0, `${name}: the view let go at the end`);
        assert.equal(w.bubbles()[1], w.onePass(text), `${name}, in pieces of ${piece}, window ${window}: the end`);
      }
    }
  }
});

test('interview cards and coding panels read in the worker end as the whole answer shows', async () => {
  const w = workerPage();
  for (const text of LAYOUT_TEXTS) {
    startAnswer(w);
    for (let at = 0; at < text.length; at += 3) chunk(w, text.slice(at, at + 3));
    done(w, text);
    await workerSettled(w);
    const whole = w.page.run(`(() => { const d = document.createElement('div'); d.innerHTML = renderAiContent(${JSON.stringify(text)});
      enhanceCodeBlocksForElement(d); return d.innerHTML; })()`);
    assert.equal(w.bubbles()[1], whole, JSON.stringify(text));
  }
  assert.ok(w.worker.answered > 0 && w.page.run('markdownWorker !== null'), 'read in the worker');
});

// What the page does while a read is out in the worker, what the answer's bubble shows before
// the reply comes (`meanwhile`), and what must show once it has come.
const RACES = [
  {
    name: 'more text comes, then the answer ends',
    run: (p) => {
      chunk(p, 'three\n\n');
      chunk(p, '[x]: /late\n');
      done(p, 'one [x] two\n\nthree\n\n[x]: /late\n');
    },
    shows: 'one [x] two\n\nthree\n\n[x]: /late\n',
  },
  {
    name: 'the answer ends with a stored text other than what streamed',
    run: (p) => done(p, 'Other **text**'),
    meanwhile: 'Other **text**',
    shows: 'Other **text**',
  },
  {
    name: 'the answer is painted again from its text',
    run: (p) => {
      p.page.run(`showMessages([messages[1]]);`);
      chunk(p, 'three');
      done(p, 'one [x] two\n\nthree');
    },
    // As the element was made again; never empty.
    meanwhile: 'one [x] two\n\n',
    shows: 'one [x] two\n\nthree',
  },
  {
    name: 'another conversation is shown',
    run: (p) =>
      p.page.run(`applyConversation(${JSON.stringify(storedConversation([['other', '*else*']], 'd'))})`),
    shows: '*else*',
  },
];

test('a reply of the worker that the page no longer waits for never shows', async () => {
  for (const race of RACES) {
    const w = workerPage();
    startAnswer(w);
    chunk(w, 'one [x] ');
    await workerSettled(w);
    w.worker.hold();
    chunk(w, 'two\n\n');
    race.run(w);
    if (race.meanwhile !== undefined) assert.equal(w.bubbles()[1], w.onePass(race.meanwhile), `${race.name}: meanwhile`);
    // Every read the page asked for is answered, then the answers come in the order made.
    await w.worker.replied();
    w.worker.letGo();
    await workerSettled(w);
    await w.worker.replied();
    await workerSettled(w);
    assert.equal(w.page.run('answerViews.size'), 0, `${race.name}: the view let go`);
    assert.deepEqual(plain(w.bubbles()), [w.page.run(`escapeHtml(messages[0].content)`), w.onePass(race.shows)], race.name);
    assert.equal(w.page.run('markdownWorker !== null'), true, race.name);
  }
});

test('the answers being read when the worker fails are read again on the page', async () => {
  const w = workerPage();
  startAnswer(w);
  chunk(w, '- a\n- b\n\n');
  await workerSettled(w);
  w.worker.hold();
  chunk(w, 'next *para*');
  // The worker's thread dies with the read out.
  w.worker.crash();
  for (let i = 0; i < 10000 && w.page.run('markdownWorker') !== null; i++) await tick();
  assert.equal(w.page.run('markdownWorker'), null);
  chunk(w, ' and more');
  done(w, '- a\n- b\n\nnext *para* and more');
  assert.equal(w.page.run('answerViews.size'), 0);
  assert.equal(w.bubbles()[1], w.onePass('- a\n- b\n\nnext *para* and more'));
});
