'use strict';
// The overlay's scripts in a jsdom document with the vendored marked, DOMPurify and highlighter,
// as the node tests of answers' markdown use them: the documents they stream, the page, one
// pass over a whole text, and the page with its markdown worker.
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

// A page whose streaming answers are read in the markdown worker, sends unthrottled.
function workerPage() {
  const p = pageWith(undefined, { Worker: MarkdownWorker });
  // Started by the first answer; started here to reach it.
  assert.equal(p.page.run('markdownWorker === null && markdownWorkerClient() !== null'), true);
  p.page.run('mdSendGapMs = 0');
  p.worker = MarkdownWorker.last;
  return p;
}

// A turn of the loop: the page's due tasks run. A test that streams many answers takes one after
// each, so that the job ends: jsdom holds each node iterator (DOMPurify makes one a sanitising)
// through a WeakRef, which keeps it and its document alive until the running job ends, and one
// job of hundreds of answers held gigabytes and spent a third of its time collecting them.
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

module.exports = {
  plain, marked, DOCS, UNCLOSED_TAG_LIST, BUNDLED_LANGUAGES, pageWith, streamed, streamedWithTasks,
  storedConversation, LAYOUT_TEXTS, MarkdownWorker, workerPage, tick, workerSettled, startAnswer, chunk, done,
};
