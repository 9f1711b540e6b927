'use strict';
// Answers whose markdown means something across blank lines, painted by the overlay's own
// scripts in a jsdom document with the vendored marked and DOMPurify: streamed in pieces of
// every size with a repaint after each, and painted whole from history, each must end as the
// HTML of one marked + DOMPurify pass over the whole text (with the code-block tools).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const createDOMPurify = require('dompurify');
const marked = require('marked');
const highlightCore = require('highlight.js/lib/core');
const { loadOverlayPage } = require('./overlay-scripts');
const { MarkdownWorker } = require('./markdown-worker');

const plain = (v) => JSON.parse(JSON.stringify(v));

marked.use({ breaks: false, gfm: true }); // as the page's boot does

// Documents whose meaning spans blank lines, or whose end changes what came before.
const DOCS = [
  ['a reference link defined after its use', 'See [the docs][1] for more.\n\n[1]: http://example.com/docs\n'],
  ['a shortcut reference with a title, defined at the end', 'Read [Guide] first.\n\nMore text.\n\n[guide]: https://example.com/g "The guide"'],
  ['a definition whose title is on the next line', 'Use [x].\n\n[x]: /url\n"Title here"\n\nafter'],
  ['a loose list', '- one\n\n- two\n\n- three\n\nafter the list'],
  ['a list item holding a blank line and a fenced block', '1. step\n\n   ```sh\n   ls -la\n\n   pwd\n   ```\n\n2. next\n   still next'],
  ['a nested list made loose further down', '- a\n  - b\n\n  - c\n- d'],
  ['a blockquote across a blank line', '> quoted\n\n> still quoted\nlazy line\n\nout'],
  ['a table after a paragraph', 'Intro line\n| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\n\nafter'],
  ['an HTML block around markdown', '<div>\n\n**inside**\n\n</div>\n\ntext <b>bold</b>'],
  ['an HTML comment across blank lines', '<!-- a\n\nb -->\n\nafter'],
  ['an unclosed element swallowing what follows', '<section>\n\npara one\n\n- item\n\npara two'],
  ['a setext heading', 'Title\n=====\n\npara\n\nSub\n---'],
  ['indented code with blank lines', '    a\n\n    b\n\npara\n\n    c'],
  ['a fence left open at the end', 'text\n\n```js\nlet a = 1;\n\nlet b = 2;\n'],
  ['emphasis over two lines', 'a *b\nc* d\n\n**e\nf**'],
  ['line ends and tabs of another system', '- a\r\n\r\n\t- b\r\n\r\ntext\rmore'],
  ['blocks longer than the window', 'word '.repeat(30) + 'end\n\nnext *para*\n\n' + 'x'.repeat(60) + '\n\n- ' + 'item '.repeat(20) + '\n\n  more\n\nlast'],
  ['long tables, quotes and headings ending at blank lines', '| a | b |\n|---|---|\n' + '| cell | more |\n'.repeat(6) + '\n> ' + 'quote '.repeat(12) + '\n> more\n\n' + 'under '.repeat(10) + '\n===\n\n' + 'tail '.repeat(10)],
  ['lines longer than the window, with no line feed to cut at', 'y'.repeat(70) + ' *em* ' + 'z'.repeat(40)],
  ['a long first line, then blocks', '# ' + 'h'.repeat(50) + '\n| ' + 'c'.repeat(40) + ' | d |\n|---|---|\n| 1 | 2 |\n\n```\n' + 'k'.repeat(60) + '\n```\n\n' + 'w'.repeat(50)],
  ['code blocks in several languages, one without and one in a list', '```python\ndef f(x):\n    return x\n```\n\n~~~js\nlet a = 1;\n~~~\n\n```\nplain words\n```\n\n- item\n\n  ````rust\n  fn main() {}\n  ````\n\n```plaintext\nas is\n```'],
  ['a long code block with its tools', '```python\n' + Array.from({ length: 25 }, (_, i) => `x${i} = ${i}`).join('\n') + '\n```\n\nafter'],
];

// The answer a page under load shows: minified script leaving an inline tag open, a paragraph and
// a list whose long first item names the open tag again.
const UNCLOSED_TAG_LIST = fs.readFileSync(path.join(__dirname, 'fixtures/answer-unclosed-tag-list.md'), 'utf8');

// The page's highlighter bundle: the core and its languages, a fresh instance (its grammars
// compiled at their first use) for each page.
const BUNDLED_LANGUAGES = ['javascript', 'python', 'java', 'cpp', 'go', 'rust', 'typescript'];
function highlighter() {
  const hljs = highlightCore.newInstance();
  for (const name of BUNDLED_LANGUAGES) hljs.registerLanguage(name, require(`highlight.js/lib/languages/${name}`));
  return hljs;
}

// The overlay's scripts in a jsdom document with the libraries the page loads; `extra`: more
// globals of the page (a Worker).
function pageWith(api, extra = {}) {
  const dom = new JSDOM('<!doctype html><html><body><div id="chat"></div></body></html>', { pretendToBeVisual: true });
  const window = dom.window;
  window.Vantrelo = api;
  const DOMPurify = createDOMPurify(window);
  const page = loadOverlayPage({
    window,
    document: window.document,
    marked,
    DOMPurify,
    hljs: highlighter(),
    performance: window.performance,
    requestAnimationFrame: (fn) => setTimeout(fn, 0),
    cancelAnimationFrame: (t) => clearTimeout(t),
    setTimeout,
    clearTimeout,
    Node: window.Node,
    ...extra,
  });
  // jsdom lays nothing out: scrolling is a no-op.
  window.Element.prototype.scrollTo = function () {};
  page.run('installSanitizerHooks(); dom.chat = document.getElementById("chat");');
  // One pass over the whole text, sanitised, then the code-block tools, in a fresh element.
  const onePass = (text) =>
    page.run(`(() => {
      const d = document.createElement('div');
      d.innerHTML = DOMPurify.sanitize(marked.parse(${JSON.stringify(text)}), MARKDOWN_SANITIZE);
      enhanceCodeBlocksForElement(d);
      return d.innerHTML;
    })()`);
  const bubbles = () => page.run(`[...dom.chat.querySelectorAll('.msg__bubble')].map((b) => b.innerHTML)`);
  return { page, window, onePass, bubbles };
}

function streamed(p, text, piece) {
  p.page.run(`
    conversationId = 'c'; currentAiId = 'a'; streaming = true;
    messages = [{ id: 'q', role: 'user', content: 'question' }, { id: 'a', role: 'ai', content: '', status: 'streaming' }];
    renderMessages();`);
  for (let at = 0; at < text.length; at += piece) {
    const chunk = text.slice(at, at + piece);
    p.page.run(`handleLlmChunk({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(chunk)} });
      paintStreamingMessage('a');`);
  }
  p.page.run(`handleLlmDone({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(text)} }); finishAnswerPaints();`)
  return p.bubbles()[1];
}

// The same, with the page's tasks run between a piece and its paint, as the page's timers run
// between events.
async function streamedWithTasks(p, text, piece) {
  p.page.run(`
    conversationId = 'c'; currentAiId = 'a'; streaming = true;
    messages = [{ id: 'q', role: 'user', content: 'question' }, { id: 'a', role: 'ai', content: '', status: 'streaming' }];
    renderMessages();`);
  for (let at = 0; at < text.length; at += piece) {
    p.page.run(`handleLlmChunk({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(text.slice(at, at + piece))} });`);
    // A frame comes at most every 16 ms: the page's tasks that are due run before it, each on
    // its own (a task the page queues from a task, too).
    do await new Promise((r) => setTimeout(r, 0));
    while (p.page.run('primeTimer'));
    p.page.run(`paintStreamingMessage('a');`);
  }
  p.page.run(`handleLlmDone({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(text)} }); finishAnswerPaints();`);
  return p.bubbles()[1];
}

// A stored conversation asking for each document by name and answered with its text.
function storedConversation(docs, id = 'c') {
  return {
    id,
    title: 't',
    messages: docs.flatMap(([name, text], i) => [
      { id: 'q' + i, role: 'user', content: name },
      { id: 'a' + i, role: 'ai', content: text, status: 'complete' },
    ]),
  };
}

test('a streamed answer ends as one pass over its whole text', () => {
  const p = pageWith();
  // The page reads 16 KB at a time; small windows make these documents cross many of them.
  for (const window of [16384, 24]) {
    p.page.run(`mdWindow = ${window}`);
    for (const [name, text] of DOCS) {
      const want = p.onePass(text);
      for (const piece of [1, 5, 64, text.length]) {
        assert.equal(streamed(p, text, piece), want, `${name}, in pieces of ${piece}, window ${window}`);
      }
    }
  }
});

// An inline tag opened in a paragraph and never closed (minified script, or prose such as "if
// a<b then c>d"): the parser carries the element on into every block after it. The answer
// still ends as one pass, and each piece settling after it is sanitised on its own, not with
// all the answer since the tag: pieces that name the carried element (inline code after an open
// `code`, its end tag, another one) or leave another formatting element open too; only an
// element of another kind left open paints the run again with all of it.
test('an element an inline tag leaves open is carried on at a cost per piece of its own', () => {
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
      if (own) assert.ok(sanitised < 16 * marked.parse(text).length, `${name}, in pieces of ${piece}: sanitised ${sanitised}`);
    }
  }
  // Minified script, then a list whose long item names the open tag again: sanitised about as
  // much as the same answer without the tag (its open tail is sanitised at each paint either way).
  const untagged = UNCLOSED_TAG_LIST.replaceAll('a<b>c', 'abc');
  for (const piece of [101, 4096]) {
    const cost = (text) => {
      p.page.run('window.sanitised = 0');
      assert.ok(streamed(p, text, piece) === p.onePass(text), `the list after an unclosed tag, in pieces of ${piece}`);
      return p.page.run('window.sanitised');
    };
    const [tagged, plainly] = [cost(UNCLOSED_TAG_LIST), cost(untagged)];
    assert.ok(tagged < 2 * plainly, `the list after an unclosed tag, in pieces of ${piece}: sanitised ${tagged}, without the tag ${plainly}`);
  }
});

test('an ended answer whose reads are split over several steps ends the same', () => {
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

test('a conversation painted from history shows each answer as one pass over its text', () => {
  const p = pageWith();
  const rec = storedConversation(DOCS);
  // Painted whole at once, and with every answer a big one that fills its bubble in slices.
  for (const big of [32768, 10]) {
    p.page.run(`bigMessageChars = ${big}; mdWindow = 24; applyConversation(${JSON.stringify(rec)}); finishChatPaint();`);
    const shown = p.bubbles().filter((_, i) => i % 2 === 1);
    DOCS.forEach(([name, text], i) => assert.equal(shown[i], p.onePass(text), `${name}, big from ${big}`));
  }
});

test('the one-pass rendering reads each document whole', () => {
  // The fixtures mean what they say: the faults of a block-wise parse show here.
  const p = pageWith();
  const html = (text) => p.onePass(text);
  assert.match(html(DOCS[0][1]), /<a href="http:\/\/example.com\/docs">the docs<\/a>/);
  assert.doesNotMatch(html(DOCS[0][1]), /\[1\]/);
  assert.equal((html(DOCS[3][1]).match(/<ul>/g) || []).length, 1);
  assert.match(html(DOCS[3][1]), /<li><p>one<\/p>/);
  assert.match(html(DOCS[4][1]), /<ol>\n<li><p>step<\/p>\n<pre>/);
  assert.match(html(DOCS[8][1]), /<div>\n\n<p><strong>inside<\/strong><\/p>\n<\/div>/);
});

test('a long conversation from history paints its end first and the rest in slices, each answer whole', () => {
  const p = pageWith();
  // Small limits here stand for the page's: a few messages at once, big answers a slice at a time.
  p.page.run('bigMessageChars = 40; mdWindow = 24;');
  const rec = {
    id: 'c',
    title: 't',
    messages: Array.from({ length: 300 }, (_, i) =>
      i % 2 ? { id: 'm' + i, role: 'ai', content: DOCS[i % DOCS.length][1], status: 'complete' } : { id: 'm' + i, role: 'user', content: 'q' + i }
    ),
  };
  p.page.run(`applyConversation(${JSON.stringify(rec)})`);
  const shownFirst = p.page.run('dom.chat.querySelectorAll("[data-msg-id]").length');
  assert.ok(shownFirst > 0 && shownFirst < 300, `${shownFirst} of 300 painted at once`);
  assert.equal(p.page.run('[...dom.chat.querySelectorAll("[data-msg-id]")].pop().dataset.msgId'), 'm299');
  p.page.run('finishChatPaint()');
  assert.deepEqual(
    plain(p.page.run('[...dom.chat.querySelectorAll("[data-msg-id]")].map((e) => e.dataset.msgId)')),
    rec.messages.map((m) => m.id)
  );
  // The chat holds groups of consecutive messages, each where its place in the conversation puts it.
  const size = p.page.run('CHAT_GROUP_SIZE');
  assert.deepEqual(
    plain(p.page.run('[...dom.chat.children].map((g) => [g.className, g.dataset.group, [...g.children].map((e) => e.dataset.msgId)])')),
    Array.from({ length: Math.ceil(300 / size) }, (_, k) => [
      'msg-group',
      String(k),
      rec.messages.slice(k * size, (k + 1) * size).map((m) => m.id),
    ])
  );
  // Messages added at the end fill the last group, then start the next one.
  p.page.run(`for (let i = 300; i < 325; i++) { messages.push({ id: 'm' + i, role: 'user', content: 'q' + i }); showMessages(); }`);
  assert.deepEqual(
    plain(p.page.run('[...dom.chat.children].slice(-2).map((g) => [g.dataset.group, g.children.length, g.lastElementChild.dataset.msgId])')),
    [
      ['7', size, 'm' + (8 * size - 1)],
      ['8', 325 - 8 * size, 'm324'],
    ]
  );
  const shown = p.bubbles();
  rec.messages.forEach((m, i) => {
    if (m.role === 'ai') assert.equal(shown[i], p.onePass(m.content), m.id);
  });
  // Showing another conversation leaves nothing of this one behind.
  p.page.run(`applyConversation(null)`);
  assert.equal(p.page.run('chatPaint === null && answerViews.size === 0 && !dom.chat.querySelector("[data-msg-id]")'), true);
});

test('the events of one answer touch only that answer', () => {
  const p = pageWith();
  p.page.run(`applyConversation(${JSON.stringify(storedConversation([['first', 'See [x].\n\n[x]: /u']]))})`);
  p.page.run(`window.keep = [...dom.chat.querySelectorAll('[data-msg-id]')];
    messages.push({ id: 'q1', role: 'user', content: 'second' }, { id: 'a1', role: 'ai', content: '', status: 'streaming' });
    currentAiId = 'a1'; streaming = true; showMessages();
    for (const t of ['Hello ', '**world**', '\\n\\n- a\\n- b']) {
      handleLlmChunk({ conversationId: 'c', messageId: 'a1', text: t });
      paintStreamingMessage('a1');
    }
    handleLlmDone({ conversationId: 'c', messageId: 'a1', interrupted: true });
    finishAnswerPaints();`);
  assert.deepEqual(
    plain(p.page.run('[...dom.chat.querySelectorAll("[data-msg-id]")].map((e) => [e.dataset.msgId, window.keep.includes(e)])')),
    [['q0', true], ['a0', true], ['q1', false], ['a1', false]]
  );
  assert.equal(p.bubbles()[3], p.onePass('Hello **world**\n\n- a\n- b'));
  assert.equal(p.page.run('messageElement("a1").querySelector(".msg__status--interrupted") !== null'), true);
  p.page.run(`handleLlmError({ conversationId: 'c', messageId: 'a1', error: 'bad' }); finishAnswerPaints();`);
  assert.equal(p.page.run('window.keep.every((e) => e.isConnected)'), true);
  // The text stays; the failure is said under it.
  assert.equal(p.bubbles()[3], p.onePass('Hello **world**\n\n- a\n- b'));
  assert.deepEqual(
    plain(p.page.run('[...messageElement("a1").children].slice(1).map((e) => [e.className, e.textContent])')),
    [
      ['msg__bubble', p.page.run('messageElement("a1").querySelector(".msg__bubble").textContent')],
      ['msg__error', 'Error: bad'],
    ]
  );
});

// An answer that fails after part of it came (the back end's error, the 4 MB cap) keeps that
// part on screen with the failure's line under it, also when the conversation is shown again
// from the store, which keeps the text and the failure apart; an answer refused before any
// text shows the line alone.
test('an answer that fails after some text keeps it, with the failure under it', () => {
  const cap = 'The answer is too long (limit 4 MB); it was cut off here';
  const pieces = ['Use a **heap**', ' of size k.\n\n', '```python\nimport heapq\n```\n'];
  const text = pieces.join('');
  const line = (id) => p.page.run(`(() => { const e = messageElement(${JSON.stringify(id)}).querySelector('.msg__error');
    return e && [e.textContent, e.querySelector('strong').textContent, e.previousElementSibling.className]; })()`);
  const p = pageWith();
  p.page.run(`conversationId = 'c'; currentAiId = 'a'; streaming = true;
    messages = [{ id: 'q', role: 'user', content: 'question' }, { id: 'a', role: 'ai', content: '', status: 'streaming' }];
    renderMessages();`);
  for (const piece of pieces) {
    p.page.run(`handleLlmChunk({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(piece)} }); paintStreamingMessage('a');`);
  }
  p.page.run(`handleLlmError({ conversationId: 'c', messageId: 'a', error: ${JSON.stringify(cap)} }); finishAnswerPaints();`);
  assert.deepEqual(plain(p.page.run(`[messages[1].content, messages[1].status, messages[1].error, streaming, currentAiId]`)), [
    text, 'error', cap, false, null,
  ]);
  assert.equal(p.bubbles()[1], p.onePass(text));
  assert.deepEqual(plain(line('a')), ['Error: ' + cap, 'Error:', 'msg__bubble']);
  const live = p.page.run('messageElement("a").outerHTML');
  // The export and the model read the text, then the line.
  assert.equal(p.page.run('exportText(messages, () => "")'), `## You\n\nquestion\n\n---\n\n## Assistant\n\n${text.trim()}\n\n**Error:** ${cap}`);
  assert.equal(p.page.run('historyEntry(messages[1]).content'), `${text.trimEnd()}\n\n**Error:** ${cap}`);

  // From the store: the same answer reads the same.
  const stored = { id: 'c', title: 't', mode: 'general', messages: [
    { id: 'q', role: 'user', content: 'question' },
    { id: 'a', role: 'ai', content: text, status: 'error', error: cap },
  ] };
  p.page.run(`applyConversation(${JSON.stringify(stored)}); finishChatPaint(); finishAnswerPaints();`);
  assert.equal(p.page.run('messageElement("a").outerHTML'), live);

  // A long one is painted a slice at a time; the line is there from the first paint.
  const long = 'word '.repeat(8000);
  stored.messages[1].content = long;
  p.page.run(`applyConversation(${JSON.stringify(stored)})`);
  assert.deepEqual(plain(line('a')), ['Error: ' + cap, 'Error:', 'msg__bubble']);
  p.page.run('finishChatPaint(); finishAnswerPaints();');
  assert.equal(p.bubbles()[1], p.onePass(long));

  // Refused before any text: the line alone, as it always read.
  p.page.run(`conversationId = 'c'; currentAiId = 'b'; streaming = true;
    messages.push({ id: 'b', role: 'ai', content: '', status: 'streaming' }); showMessages();
    handleLlmError({ conversationId: 'c', messageId: 'b', error: 'Server not configured' });`);
  assert.deepEqual(plain(p.page.run(`[...messageElement('b').children].map((e) => [e.className, e.textContent])`)), [
    ['msg__role', 'Assistant'],
    ['msg__error', 'Error: Server not configured'],
  ]);
  assert.equal(p.page.run('textWithError(messages[2])'), '**Error:** Server not configured');
});

test('"Show older conversations" adds the next page under the rows shown', async () => {
  const pages = [
    { conversations: [{ id: 'c1', title: 'One', messageCount: 2, updatedAt: '' }], nextCursor: 'k1' },
    { conversations: [{ id: 'c2', title: 'Two', messageCount: 0 }, { id: 'c3', title: 'Three', messageCount: 4 }], nextCursor: 'k2' },
    { conversations: [{ id: 'c4', title: 'Four', messageCount: 1 }], nextCursor: null },
  ];
  const p = pageWith({ conversations: { list: async () => pages.shift() } });
  p.page.run('dom.historyList = document.createElement("div")');
  await p.page.run('loadHistoryPage(false)');
  p.page.run('window.firstRow = dom.historyList.querySelector(".history-item")');
  await p.page.run('loadHistoryPage(true)');
  await p.page.run('loadHistoryPage(true)');
  assert.deepEqual(
    plain(p.page.run('[...dom.historyList.querySelectorAll(".history-item__title")].map((t) => t.textContent)')),
    ['One', 'Three', 'Four']
  );
  assert.equal(p.page.run('dom.historyList.querySelector(".history-item") === window.firstRow'), true);
  assert.equal(p.page.run('dom.historyList.querySelector("[data-older]")'), null);
  assert.equal(
    p.page.run('dom.historyList.innerHTML'),
    p.page.run(`(() => {
      const d = document.createElement('div');
      d.innerHTML = historyListHtml(historyCache, { edit: null, activeId: conversationId, cursor: null, nowMs: Date.now() });
      return d.innerHTML;
    })()`)
  );
});

const LAYOUT_TEXTS = [
  'Intro\n**Situation:** Team of 5 **Task:** ship\nit **A:** did\n\n**Result:** done',
  '**Problem:** P\n\n**Approach:**\n\n  A long\n**Complexity:** O(n) **Code:** x\n\n```js\nlet a;\n```',
  '**s:**   \n\n\n',
  'No labels at all, **bold** only.\n\n- a\n- b',
  '**Test Cases:** one **Test Case:** two\n\n**Follow-up:** cache',
  'text then **Situation:** late label',
  // Reference links whose definitions stand outside every section.
  '**Situation:** Paged at night, see [alerts][al].\n**Task:** cut [noise]\n**Action:** tuned [the rules][r]\n' +
    '**Result:** fewer [alerts][AL]\n\n[al]: https://example.com/alerts "Alerts"\n[r]:\n  https://example.com/rules\n' +
    '[noise]: <https://example.com/n>',
  '**Problem:** see [notes][s] and [fake][f]\n\n**Approach:** [twice][s] [merged][g]\n\n```\n[f]: https://example.com/fake\n```\n' +
    'text\n[g]: https://example.com/merged\n\n> [s]: https://example.com/notes\n> [s]: https://example.com/second',
];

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

// ---- marked reading in the markdown worker ----

test.after(() => MarkdownWorker.endAll());

// A page whose streaming answers are read in the markdown worker, sends unthrottled.
function workerPage() {
  const p = pageWith(undefined, { Worker: MarkdownWorker });
  // Started by the first answer; started here to reach it.
  assert.equal(p.page.run('markdownWorker === null && markdownWorkerClient() !== null'), true);
  p.page.run('mdSendGapMs = 0');
  p.worker = MarkdownWorker.last;
  return p;
}

const tick = () => new Promise((r) => setTimeout(r, 0));

// Runs the page's tasks until no answer view waits for the worker or for a frame.
async function workerSettled(p) {
  for (let i = 0; i < 10000; i++) {
    if (p.page.run('[...answerViews.values()].every((v) => !v.busy && !v.more)')) return;
    await tick();
  }
  throw new Error('the worker did not answer');
}

const startAnswer = (p) =>
  p.page.run(`
    conversationId = 'c'; currentAiId = 'a'; streaming = true;
    messages = [{ id: 'q', role: 'user', content: 'question' }, { id: 'a', role: 'ai', content: '', status: 'streaming' }];
    renderMessages();`);
const chunk = (p, text) =>
  p.page.run(`handleLlmChunk({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(text)} }); paintStreamingMessage('a');`);
const done = (p, text) =>
  p.page.run(`handleLlmDone({ conversationId: 'c', messageId: 'a', text: ${JSON.stringify(text)} }); finishAnswerPaints();`);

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

// The conversation a session starts with may be shown after the user has attached something:
// the composer's pictures, pending context and the previews of its files stay. A preview whose
// entry is gone (left by an ended session) does not come along; the user's own switch of
// conversations empties the composer.
test('a conversation the user did not switch to keeps what the composer holds', () => {
  const p = pageWith();
  const state = () =>
    plain(p.page.run(`[messages.map((m) => m.id), pendingImages.map((i) => i.name), attachmentContext.map((c) => c.name)]`));
  p.page.run(`conversationId = 'old';
    messages = [{ id: 'left', role: 'user', content: 'old preview', isMarkdown: true, _unsaved: true }];
    pendingImages = [{ name: 'Screenshot', dataUrl: 'data:image/png;base64,AA', base64: 'AA', mimeType: 'image/png' }];
    attachmentContext = [{ name: 'n.md', content: 'x', type: 'txt', inHistory: true, _pending: true, _preview: 'p1' },
      { name: 'spent', content: 'y', type: 'url' }];
    messages.push({ id: 'p1', role: 'user', content: 'preview', fullFileContent: 'x', isMarkdown: true, _unsaved: true });
    applyConversation({ id: 'new', messages: [{ id: 'm1', role: 'user', content: 'stored' }] }, { keepComposer: true });`);
  assert.deepEqual(state(), [['m1', 'p1'], ['Screenshot'], ['n.md']]);
  assert.equal(p.page.run('conversationId'), 'new');
  // Shown again, the same conversation does not take the preview twice.
  p.page.run(`applyConversation({ id: 'new', messages: [{ id: 'm1', role: 'user', content: 'stored' }, { id: 'p1', role: 'user', content: 'preview' }] }, { keepComposer: true })`);
  assert.deepEqual(state(), [['m1', 'p1'], ['Screenshot'], ['n.md']]);
  p.page.run(`applyConversation({ id: 'other', messages: [] })`);
  assert.deepEqual(state(), [[], [], []]);
});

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
