'use strict';
// Pure parts of asking and answer rendering in the overlay: the ask of one send, the history
// entries, the usage line, the answer layouts, code blocks, the render cache and the
// coalescing of streaming repaints; what the composer keeps of a send that gets no conversation.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadOverlayScripts, loadOverlayPage } = require('./overlay-scripts');
const { deferred } = require('./overlay-page-env');

const o = loadOverlayScripts();
const plain = (v) => JSON.parse(JSON.stringify(v));

const shot = { name: 'Screenshot', dataUrl: 'data:image/png;base64,AAAA', base64: 'AAAA', mimeType: 'image/png' };
const clip = { name: 'Clipboard image', dataUrl: 'data:image/jpeg;base64,BBBB', base64: 'BBBB', mimeType: 'image/jpeg' };
const page = { name: 'jobs.example.com', content: 'The page text', type: 'url', _pending: true };
const file = { name: 'notes.txt', content: 'file text', type: 'txt', _pending: true, inHistory: true };
const preview = {
  id: 'p1',
  role: 'user',
  content: '📄 notes.txt\nfirst lines',
  isMarkdown: true,
  fullFileContent: 'file text\nline 2',
  _unsaved: true,
};

function ask(over) {
  return plain(
    o.buildAsk({
      conversationId: 'c1',
      answerId: 'a1',
      userId: 'u1',
      question: '',
      images: [],
      contextEntries: [],
      onScreen: [],
      mode: 'general',
      ...over,
    })
  );
}

test('the history of a long conversation is what trimming all of it gives', () => {
  const HistoryStrip = require('../../src/renderer/shared/historyStrip.js');
  const onScreen = Array.from({ length: 600 }, (_, i) => ({
    id: 'm' + i,
    role: i % 2 ? 'ai' : 'user',
    content: (i % 7 ? 'text ' : '![Screenshot](data:image/png;base64,AAAA) ') + 'x'.repeat(i * 13 % 5000),
    images: i % 5 ? undefined : [{ name: 's', base64: 'AAAA', mimeType: 'image/png' }],
    context: i % 11 ? undefined : [{ name: 'page', type: 'url', content: 'c'.repeat(9000) }],
  }));
  assert.deepEqual(ask({ onScreen }).conversationHistory, plain(HistoryStrip.clampHistory(onScreen.map(o.historyEntry))));
});

test('the ask of each kind of send', () => {
  const cases = [
    {
      name: 'a typed question',
      input: { question: 'Why?' },
      user: { id: 'u1', role: 'user', content: 'Why?', isMarkdown: false, images: [], context: [] },
      attachmentContext: '',
      images: [],
      prior: [],
    },
    {
      name: 'two pictures and a word',
      input: { question: 'this', images: [shot, clip] },
      user: {
        id: 'u1',
        role: 'user',
        content: '![Screenshot](data:image/png;base64,AAAA)\n![Clipboard image](data:image/jpeg;base64,BBBB)\n\nthis',
        isMarkdown: true,
        images: [
          { name: 'Screenshot', base64: 'AAAA', mimeType: 'image/png' },
          { name: 'Clipboard image', base64: 'BBBB', mimeType: 'image/jpeg' },
        ],
        context: [],
      },
      attachmentContext: '',
      images: [
        { name: 'Screenshot', base64: 'AAAA', mimeType: 'image/png' },
        { name: 'Clipboard image', base64: 'BBBB', mimeType: 'image/jpeg' },
      ],
      prior: [],
    },
    {
      name: 'a picture alone',
      input: { images: [shot] },
      user: {
        id: 'u1',
        role: 'user',
        content: '![Screenshot](data:image/png;base64,AAAA)',
        isMarkdown: true,
        images: [{ name: 'Screenshot', base64: 'AAAA', mimeType: 'image/png' }],
        context: [],
      },
      attachmentContext: '',
      images: [{ name: 'Screenshot', base64: 'AAAA', mimeType: 'image/png' }],
      prior: [],
    },
    {
      name: 'a fetched page with a question travels once, whole',
      input: { question: 'Summarise', contextEntries: [page, { ...page, _pending: false, name: 'old' }] },
      user: {
        id: 'u1',
        role: 'user',
        content: 'Summarise',
        isMarkdown: false,
        images: [],
        context: [{ name: 'jobs.example.com', type: 'url', content: 'The page text' }],
      },
      attachmentContext: '### Attachment: jobs.example.com\nThe page text',
      images: [],
      prior: [],
    },
    {
      name: 'a text file alone: no user message, its preview travels as a prior message',
      input: { contextEntries: [file], onScreen: [preview] },
      user: null,
      attachmentContext: '',
      images: [],
      prior: [{ id: 'p1', role: 'user', content: preview.content, isMarkdown: true, fullFileContent: preview.fullFileContent }],
    },
  ];
  for (const c of cases) {
    const a = ask(c.input);
    assert.deepEqual(a.userMessage, c.user, c.name);
    assert.equal(a.attachmentContext, c.attachmentContext, c.name);
    assert.deepEqual(a.images, c.images, c.name);
    assert.deepEqual(a.priorMessages, c.prior, c.name);
    assert.equal(a.conversationId, 'c1');
    assert.equal(a.messageId, 'a1');
    assert.equal(a.question, c.input.question || '');
    assert.equal(a.screenText, '');
    assert.equal(a.chatMode, 'general');
    assert.equal('language' in a, false);
    assert.equal('translateTo' in a, false);
  }
});

test('the history: file previews fenced, transcript lines marked, context cut, pictures kept', () => {
  const onScreen = [
    { id: 't1', role: 'transcript', who: 'you', content: 'I built it' },
    { id: 't2', role: 'transcript', who: 'them', content: 'Tell me more' },
    {
      id: 'q1',
      role: 'user',
      content: 'Summarise',
      context: [{ name: 'page', type: 'url', content: 'x'.repeat(9000) }],
    },
    { id: 'a0', role: 'ai', content: 'Done', status: 'complete' },
    { id: 'q2', role: 'user', content: '![S](data:image/png;base64,AAAA)', images: [{ base64: 'AAAA', mimeType: 'image/png', name: 'S' }] },
    preview,
  ];
  const history = ask({ onScreen }).conversationHistory;
  assert.deepEqual(history[0], { role: 'user', content: '[Transcript, me] I built it' });
  assert.deepEqual(history[1], { role: 'user', content: '[Transcript, them] Tell me more' });
  assert.equal(history[2].content, 'Summarise\n\n### Attachment: page\n' + 'x'.repeat(8000));
  assert.deepEqual(history[3], { role: 'ai', content: 'Done' });
  // Inline images go as markers; structured images stay on the newest entries.
  assert.equal(history[4].content, '[image: S]');
  assert.deepEqual(history[4].images, [{ base64: 'AAAA', mimeType: 'image/png' }]);
  assert.deepEqual(history[5], { role: 'user', content: '📄 notes.txt\n\n```\nfile text\nline 2\n```' });
});

test('context is cut without splitting a character made of two code units', () => {
  const text = 'a'.repeat(7999) + '😀' + 'b';
  assert.equal(o.cutText(text, 8000), 'a'.repeat(7999));
  assert.equal(o.cutText('a'.repeat(7998) + '😀', 8000), 'a'.repeat(7998) + '😀');
  assert.equal(o.cutText(null, 5), '');
});

test('the token readout', () => {
  for (const [usage, total] of [
    [{ in: 10, out: 5 }, 15],
    [{ total: 20, in: 10, out: 5 }, 20],
    [{ total: null, in: 3 }, 3],
    [{}, 0],
  ]) {
    assert.equal(o.usageTotal(usage), total, JSON.stringify(usage));
  }
  assert.equal(o.usageLine(35, false), '35 tok');
  assert.equal(o.usageLine(35, true), '35 tok (est)');
});

test('interview and coding answers are told apart by their bold labels', () => {
  for (const [text, layout] of [
    ['**Situation:** A\n**Task:** B\n**Action:** C\n**Result:** D', 'star'],
    ['**s:** lower case single letter', 'star'],
    ['**S:**', 'star'],
    ['**Problem:** P\n\n**Approach:** A', 'coding'],
    ['**Time/Space:** O(n)', 'coding'],
    ['**Follow-up:** cache it', 'coding'],
    ['**Situation** without a colon', 'markdown'],
    ['Situation: not bold', 'markdown'],
    ['plain answer', 'markdown'],
  ]) {
    assert.equal(o.answerLayout(text), layout, text);
  }
});

test('section contents end at the next label, a blank line or the end', () => {
  const star = plain(
    o.findSections('Intro\n**Situation:** Team of 5 **Task:** ship\nit **A:** did\n\n**Result:** done', o.STAR_SECTIONS)
  );
  assert.deepEqual(
    star.map((s) => [s.key, s.content]),
    [
      ['situation', 'Team of 5 '],
      ['task', 'ship\nit '],
      ['action', 'did'],
      ['result', 'done'],
    ]
  );
  // A stop word must be followed by the colon: "Test Cases" does not end a coding section.
  const coding = plain(o.findSections('**Problem:** sum **Test Cases:** x\n**Approach:** loop', o.CODING_SECTIONS));
  assert.equal(coding[0].content, 'sum **Test Cases:** x\n');
  assert.equal(coding[1].content, 'loop');
  assert.equal(coding[3].content, 'x\n');
  assert.equal(coding[2].content, null);
});

test('code blocks: language, line clamp and label', () => {
  for (const [className, lang] of [
    ['language-python', 'python'],
    ['hljs language-cpp', 'cpp'],
    ['', 'text'],
    ['language-undefined', 'text'],
    ['language-plaintext', 'text'],
    ['language-nohighlight', 'text'],
    ['language-plain', 'text'],
    ['language-objective-c', 'objective-c'],
  ]) {
    assert.equal(o.blockLanguage(className), lang, className);
  }
  const lines = (n, trailing = '') => Array.from({ length: n }, (_, i) => `l${i}`).join('\n') + trailing;
  for (const [text, count, label] of [
    [lines(18), 18, 'python'],
    [lines(18, '\n'), 18, 'python'],
    [lines(19), 19, 'python · 19 lines'],
    ['', 1, 'python'],
  ]) {
    assert.equal(o.countCodeLines(text), count);
    assert.equal(o.codeBlockLabel('python', count), label);
  }
});

test('downloaded snippets are named by their language', () => {
  for (const [lang, name] of [
    ['python', 'snippet.py'],
    ['bash', 'snippet.sh'],
    ['golang', 'snippet.go'],
    ['go', 'snippet.go'],
    ['cpp', 'snippet.cpp'],
    ['text', 'snippet.txt'],
    ['TypeScript', 'snippet.ts'],
    ['yaml', 'snippet.yml'],
  ]) {
    assert.equal(o.snippetFileName(lang), name, lang);
  }
});

test('the render cache keeps 200 answers, least recently used out first', () => {
  let renders = 0;
  const cache = o.makeRenderCache((t) => `<p>${t}</p>` + String(++renders), 3, 20);
  const first = cache.render('a');
  cache.render('b');
  cache.render('c');
  assert.equal(cache.render('a'), first); // a hit, now the most recent
  cache.render('d'); // drops b
  assert.equal(cache.size, 3);
  const before = renders;
  cache.render('a');
  cache.render('c');
  assert.equal(renders, before);
  cache.render('b');
  assert.equal(renders, before + 1);
  // Not cached: pictures, long texts, empty text.
  for (const text of ['![x](data:image/png;base64,AA)', 'x'.repeat(21), '']) {
    const n = renders;
    cache.render(text);
    cache.render(text);
    assert.equal(renders, n + 2, text.slice(0, 10));
  }
});

// A clock, timers and animation frames the test advances by hand.
function scheduler() {
  const s = { t: 0, timers: [], frames: [], paints: [] };
  s.painter = o.makeStreamPainter({
    now: () => s.t,
    setTimer: (fn, ms) => s.timers.push({ fn, at: s.t + ms }) && s.timers.length,
    clearTimer: () => (s.timers = []),
    requestFrame: (fn) => s.frames.push(fn) && s.frames.length,
    cancelFrame: () => (s.frames = []),
    paint: (id) => s.paints.push([id, s.t]),
    minGap: 100,
  });
  s.frame = () => {
    const due = s.frames;
    s.frames = [];
    due.forEach((f) => f());
  };
  s.advance = (ms) => {
    s.t += ms;
    const due = s.timers.filter((x) => x.at <= s.t);
    s.timers = s.timers.filter((x) => x.at > s.t);
    due.forEach((x) => x.fn());
  };
  return s;
}

test('many pieces in one frame give one paint, at most one per 100 ms', () => {
  const s = scheduler();
  for (let i = 0; i < 50; i++) s.painter.queue('m1');
  assert.equal(s.frames.length, 1);
  s.frame();
  assert.deepEqual(s.paints, [['m1', 0]]);

  // Within 100 ms of that paint the next waits for a timer, then a frame.
  s.advance(30);
  s.painter.queue('m1');
  s.painter.queue('m2');
  assert.equal(s.frames.length, 0);
  assert.equal(s.timers.length, 1);
  s.advance(69);
  assert.equal(s.frames.length, 0);
  s.advance(1);
  s.painter.queue('m2');
  s.frame();
  assert.deepEqual(s.paints, [['m1', 0], ['m2', 100]]);

  // A cancelled paint never happens.
  s.advance(500);
  s.painter.queue('m3');
  s.painter.cancel();
  s.frame();
  s.advance(500);
  assert.equal(s.paints.length, 2);
  s.painter.queue('m4');
  s.frame();
  assert.deepEqual(s.paints.at(-1), ['m4', 1100]);
});

// The composer is emptied when Enter takes the question, so keys typed while the conversation is
// made sure of stay there; a question that then gets no conversation goes back in front of them.
test('a question that gets no conversation goes back into the composer, before what was typed since', async () => {
  const active = deferred();
  const api = {
    conversations: { getActive: () => active.promise, create: async () => ({ success: false }) },
  };
  const page = loadOverlayPage({ window: { Vantrelo: api }, document: { getElementById: () => null } });
  page.run(`dom.questionInput = { value: 'Which queue fits? ', style: {}, scrollHeight: 20, focus() {} };
    dom.statusText = { textContent: '' }; dom.statusPill = { className: '', setAttribute() {} };`);
  const sending = page.run('handleSend()');
  assert.deepEqual(plain(page.run('[streaming, dom.questionInput.value]')), [true, '']);
  page.run(`dom.questionInput.value += 'next'`);
  active.resolve({ success: false });
  await sending;
  assert.deepEqual(plain(page.run('[streaming, dom.questionInput.value, dom.statusText.textContent, messages.length]')), [
    false,
    'Which queue fits? \nnext',
    'Could not start a conversation',
    0,
  ]);
});
