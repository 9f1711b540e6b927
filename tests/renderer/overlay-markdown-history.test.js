'use strict';
// Conversations painted from history by the overlay's own scripts in a jsdom document: each
// answer as one marked + DOMPurify pass over its text, a long conversation in slices, one
// answer's events touching only it, a failed answer with its text, the history list's pages
// and the composer kept across a conversation shown by the session.
const test = require('node:test');
const assert = require('node:assert/strict');
const { plain, DOCS, pageWith, storedConversation } = require('./markdown-page');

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
