'use strict';
// Answers whose markdown means something across blank lines, painted by the overlay's own
// scripts in a jsdom document with the vendored marked and DOMPurify: streamed in pieces of
// every size with a repaint after each, read in steps that span frames, and held to their text
// once their paints settle, each must end as the HTML of one marked + DOMPurify pass over the
// whole text (with the code-block tools).
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  plain, DOCS, UNCLOSED_TAG_LIST, BUNDLED_LANGUAGES, pageWith, streamed, streamedWithTasks,
  storedConversation, MarkdownWorker, workerPage, tick, workerSettled, startAnswer, chunk,
} = require('./markdown-page');

test.after(() => MarkdownWorker.endAll());

test('a streamed answer ends as one pass over its whole text', async () => {
  const p = pageWith();
  // The page reads 16 KB at a time; small windows make these documents cross many of them.
  for (const window of [16384, 24]) {
    p.page.run(`mdWindow = ${window}`);
    for (const [name, text] of DOCS) {
      const want = p.onePass(text);
      for (const piece of [1, 5, 64, text.length]) {
        assert.equal(streamed(p, text, piece), want, `${name}, in pieces of ${piece}, window ${window}`);
        await tick();
      }
    }
  }
});

test('an ended answer whose reads are split over several steps ends the same', async () => {
  // Every read of the ended text counts as long: its settling waits for the next step, and
  // the sanitising for the one after.
  const p = pageWith();
  p.page.run('mdSliceMs = -1');
  for (const window of [16384, 24]) {
    p.page.run(`mdWindow = ${window}`);
    for (const [name, text] of DOCS) {
      const want = p.onePass(text);
      for (const piece of [7, text.length]) {
        assert.equal(streamed(p, text, piece), want, `${name}, in pieces of ${piece}, window ${window}`);
        await tick();
      }
    }
  }
  const rec = storedConversation(DOCS);
  p.page.run(`bigMessageChars = 10; applyConversation(${JSON.stringify(rec)}); finishChatPaint();`);
  const shown = p.bubbles().filter((_, i) => i % 2 === 1);
  DOCS.forEach(([name, text], i) => assert.equal(shown[i], p.onePass(text), `${name}, from history`));
});

// Answers with fenced code: which grammars the blocks are coloured with (none for a language
// the bundle lacks or plain text, every one for a block without a language).
const FENCED = [
  ['one language', '## Top k\n\n```python\nimport heapq\nheapq.nlargest(k, xs)\n```\n\nafter', ['python']],
  ['an alias, in a quote', 'text\n\n> ```js\n> let a = 1;\n> ```\n', ['javascript']],
  ['two languages, tildes and a longer fence holding a short one', '~~~rust\nfn f() {}\n~~~\n\n````go\n```\nfunc f() {}\n````\n', ['rust', 'go']],
  ['a block without a language', 'see\n\n```\nls -la\n```\n', BUNDLED_LANGUAGES],
  ['plain text and a language the bundle lacks', '```plaintext\nx\n```\n\n```sh\npwd\n```\n', []],
  ['a language in a list item after a long line', '- ' + 'w'.repeat(200) + '\n\n   ```cpp\n   int x;\n   ```\n', ['cpp']],
];

test('each grammar a fenced block needs is compiled in a task of its own before the paint that colours it', async () => {
  for (const [name, text, wanted] of FENCED) {
    for (const piece of [1, 7, text.length]) {
      const p = pageWith();
      const want = p.onePass(text);
      // The one pass above compiled what the answer needs: a page of its own streams it, and
      // notes the grammars each colouring finds still to compile.
      const q = pageWith();
      // Its frames are the paints the stream makes (the page's own would race the tasks here).
      q.page.run(`requestAnimationFrame = () => 0; cancelAnimationFrame = () => {};
        window.cold = []; hljs.highlightElement = ((own) => (el) => {
        // An opening fence shown before its language has come is an empty block.
        if (!el.textContent.trim()) return own(el);
        const l = (/language-(\\S+)/.exec(el.className) || [])[1];
        for (const n of l ? [l] : hljs.listLanguages()) if (hljs.getLanguage(n) && !hljs.getLanguage(n).isCompiled) window.cold.push(n);
        return own(el); })(hljs.highlightElement);`);
      assert.equal(await streamedWithTasks(q, text, piece), want, `${name}, in pieces of ${piece}`);
      assert.deepEqual(plain(q.page.run('window.cold')), [], `${name}, in pieces of ${piece}: compiled in a paint`);
      const compiled = plain(q.page.run('hljs.listLanguages().filter((l) => hljs.getLanguage(l).isCompiled)'));
      // A piece may end inside a language's name that names another one too ("java" of
      // "javascript"): that one is primed as well.
      const missing = wanted.filter((l) => !compiled.includes(l));
      assert.deepEqual(piece === text.length ? compiled.sort() : missing, piece === text.length ? wanted.slice().sort() : [],
        `${name}, in pieces of ${piece}: grammars compiled`);
    }
  }
});

test('a line with no line feed is read again only a window at a time while it streams', () => {
  const p = pageWith();
  p.page.run('mdWindow = 1024; window.lexed = 0; lexEntries = ((own) => (src, links) => { window.lexed += src.length; return own(src, links); })(lexEntries);');
  const text = 'x'.repeat(20000) + ' and *more*';
  const want = p.onePass(text);
  assert.equal(streamed(p, text, 50), want);
  // Each of the 400 paints reads a window; the end reads the whole line once.
  const lexed = p.page.run('window.lexed');
  assert.ok(lexed < 400 * 1024 + 2 * text.length, `${lexed} characters read for ${text.length}`);
});

// An answer that has ended before its bubble is first painted (its pieces came faster than the
// page painted) is read on the page, a slice of each frame, and every paint says again that it
// has ended. On a busy machine every read runs past its slice and a frame holds one step or
// two: the answer still ends whole, as one pass.
test('an ended answer read on the page a step a frame ends whole', async () => {
  const p = pageWith();
  const want = p.onePass(UNCLOSED_TAG_LIST);
  // Every read counts as long, and each look at the clock finds a few milliseconds gone.
  p.page.run('mdSliceMs = -1; let clock = 0; performance = { now: () => (clock += 4) };');
  startAnswer(p);
  for (let at = 0; at < UNCLOSED_TAG_LIST.length; at += 101) {
    p.page.run(`handleLlmChunk({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(UNCLOSED_TAG_LIST.slice(at, at + 101))} });`);
  }
  p.page.run(`handleLlmDone({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(UNCLOSED_TAG_LIST)} });`);
  let frames = 0;
  while (frames < 500 && p.page.run('answerViews.size > 0 || longTextsPending()')) {
    await tick();
    frames++;
  }
  // Said briefly: the markup of a whole answer is long.
  const textOf = (html) => p.page.run(`(() => { const d = document.createElement('div'); d.innerHTML = ${JSON.stringify(html)}; return d.textContent.length; })()`);
  const shown = p.bubbles()[1];
  assert.ok(shown === want, `after ${frames} frames: ${textOf(shown)} characters of text shown, one pass shows ${textOf(want)}`);
});

// Runs the page's tasks until the answer's paints, its long texts and the look at what it shows
// once they settle are done.
async function shownAndChecked(p) {
  for (let i = 0; i < 10000; i++) {
    if (p.page.run('answerViews.size === 0 && !longTextsPending()')) {
      for (let k = 0; k < 3; k++) await tick();
      if (p.page.run('answerViews.size === 0 && !longTextsPending()')) return;
    }
    await tick();
  }
  throw new Error('the answer was not painted');
}

// Once an answer's paints settle, what its bubble shows is held to its text: streamed a piece a
// frame, on the page and in the worker, each document is left as painted (a code block expanded
// meanwhile stays so); one whose painter lost a piece on the way is painted again whole.
test('an answer whose paints settled is left as it shows when whole, and painted again whole when not', async () => {
  const clamped = '```\n' + Array.from({ length: 25 }, (_, i) => `line ${i}`).join('\n') + '\n```\n\nafter\n\nmore';
  for (const inWorker of [false, true]) {
    const p = inWorker ? workerPage() : pageWith();
    p.page.run('globalThis.WARNED = []; console = Object.assign(Object.create(console), { warn: (...a) => WARNED.push(a.join(" ")) });');
    const stream = async (text) => {
      startAnswer(p);
      for (let at = 0; at < text.length; at += 7) {
        chunk(p, text.slice(at, at + 7));
        if (inWorker) await workerSettled(p);
      }
    };
    const end = async (text) => {
      p.page.run(`handleLlmDone({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(text)} });`);
      await shownAndChecked(p);
    };
    for (const [name, text] of DOCS) {
      await stream(text);
      await end(text);
      assert.equal(p.bubbles()[1], p.onePass(text), `${name}${inWorker ? ' (worker)' : ''}`);
    }
    await stream(clamped);
    p.page.run(`dom.chat.querySelector('[data-action=expand]').click()`);
    await end(clamped);
    assert.equal(p.page.run(`dom.chat.querySelector('[data-action=expand]').textContent`), 'Collapse');
    assert.deepEqual(plain(p.page.run('WARNED')), [], `nothing painted again${inWorker ? ' (worker)' : ''}`);
    // The next painter made loses the second piece it is given.
    p.page.run(`makeMarkdownPainter = ((own) => (container) => { const painter = own(container);
      if (window.SLIPPED) return painter; window.SLIPPED = true; const settle = painter.settle; let n = 0;
      painter.settle = (piece, clean) => { if (++n !== 2) settle(piece, clean); }; return painter; })(makeMarkdownPainter);`);
    const text = 'one\n\ntwo *2*\n\nthree\n\n- four\n';
    await stream(text);
    await end(text);
    assert.equal(p.bubbles()[1], p.onePass(text), `a piece lost${inWorker ? ' (worker)' : ''}`);
    assert.equal(p.page.run('WARNED.length'), 1);
  }
});
