'use strict';
// The overlay's page-side conversation rules and the history that travels with a question.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SHARED = path.resolve(__dirname, '../../src/renderer/shared');
const Conversation = require(path.join(SHARED, 'conversation.js'));
const HistoryStrip = require(path.join(SHARED, 'historyStrip.js'));

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test('uuid: the engine\'s own, or a version-4 form of random digits without it', () => {
  assert.match(Conversation.uuid(), UUID_V4);
  // Loaded as a page script into a global without crypto.
  const page = {};
  vm.runInNewContext(fs.readFileSync(path.join(SHARED, 'conversation.js'), 'utf8'), page);
  const seen = new Set();
  for (let i = 0; i < 200; i++) {
    const id = page.Conversation.uuid();
    assert.match(id, UUID_V4);
    seen.add(id);
  }
  assert.equal(seen.size, 200);
});

test('answer events are routed to the conversation and message on screen', () => {
  const messages = [{ id: 'u1', content: 'q' }, null, { id: 'a1', content: 'Hel' }];
  // [event, active id, matchesConversation, shouldApplyToScreen]
  const cases = [
    [null, 'c1', false, false],
    [undefined, 'c1', false, false],
    [{ messageId: 'a1' }, 'c1', true, true],
    [{ conversationId: null, messageId: 'a1' }, null, true, true],
    [{ conversationId: 'c1', messageId: 'a1' }, 'c1', true, true],
    [{ conversationId: 'c1', messageId: 'a1' }, 'c2', false, false],
    [{ conversationId: 'c1', messageId: 'a1' }, null, false, false],
    [{ conversationId: 'c1', messageId: 'gone' }, 'c1', true, false],
    [{ conversationId: 'c1' }, 'c1', true, false],
  ];
  for (const [event, active, matches, apply] of cases) {
    const name = JSON.stringify([event, active]);
    assert.equal(Conversation.matchesConversation(event, active), matches, name);
    assert.equal(Conversation.shouldApplyToScreen(event, active, messages), apply, name);
  }
  assert.equal(Conversation.findMessageIndex(messages, 'a1'), 2);
  assert.equal(Conversation.findMessageIndex(messages, null), -1);
  assert.equal(Conversation.findMessageIndex('not a list', 'a1'), -1);

  assert.equal(Conversation.appendChunk(messages, { messageId: 'a1', text: 'lo' }), true);
  assert.equal(Conversation.appendChunk(messages, { messageId: 'a1' }), true);
  assert.equal(messages[2].content, 'Hello');
  const fresh = [{ id: 'a2' }];
  assert.equal(Conversation.appendChunk(fresh, { messageId: 'a2', text: 'x' }), true);
  assert.equal(fresh[0].content, 'x');
  const before = JSON.stringify(messages);
  assert.equal(Conversation.appendChunk(messages, { messageId: 'nope', text: 'x' }), false);
  assert.equal(Conversation.appendChunk(messages, null), false);
  assert.equal(JSON.stringify(messages), before);
});

test('the page state: empty form, reset in place, attachments handed out once, sending', () => {
  const empty = {
    conversationId: null, mode: 'general', messages: [], attachments: [], sentAttachmentIds: [],
    attachmentContext: '', pendingImages: [], totalTokens: 0, transcript: '', pendingAutoSend: null,
  };
  assert.deepEqual(Conversation.emptyState(), empty);
  assert.deepEqual(Object.keys(Conversation.emptyState('c1', 'coding')), Object.keys(empty));
  assert.deepEqual(Conversation.emptyState('c1', 'coding'), { ...empty, conversationId: 'c1', mode: 'coding' });
  assert.deepEqual(Conversation.resetForNewConversation(null, 'c2'), { ...empty, conversationId: 'c2' });

  const state = { ...Conversation.emptyState('c1', 'interview'), streaming: true, totalTokens: 9 };
  state.messages.push({ id: 'm' });
  assert.equal(Conversation.resetForNewConversation(state, 'c3'), state);
  assert.deepEqual(state, { ...empty, conversationId: 'c3', mode: 'interview', streaming: true });
  Conversation.resetForNewConversation(state, undefined, 'coding');
  assert.equal(state.mode, 'coding');
  assert.equal(state.conversationId, null);

  assert.equal(Conversation.canSend(state), false);
  state.streaming = false;
  assert.equal(Conversation.canSend(state), true);
  assert.equal(Conversation.canSend(null), false);

  state.attachments = [{ attachmentId: 'a' }, null, { attachmentId: 'b' }, { attachmentId: 'a' }];
  state.sentAttachmentIds = ['b'];
  assert.deepEqual(Conversation.takeUnsentAttachments(state), [{ attachmentId: 'a' }]);
  assert.deepEqual(state.sentAttachmentIds, ['b', 'a']);
  assert.deepEqual(Conversation.takeUnsentAttachments(state), []);
  state.attachments.push({ attachmentId: 'c' });
  assert.deepEqual(Conversation.takeUnsentAttachments(state), [{ attachmentId: 'c' }]);
  assert.deepEqual(Conversation.takeUnsentAttachments(null), []);
  const noList = { sentAttachmentIds: ['x'] };
  assert.deepEqual(Conversation.takeUnsentAttachments(noList), []);
  assert.deepEqual(noList, { sentAttachmentIds: ['x'] });
});

test('titleFrom: the first line with text, spaces collapsed, cut by code points', () => {
  const face = '\u{1F600}';
  const cases = [
    ['\n  \n   Hello    there  \nsecond', 'Hello there'],
    ['', 'New chat'],
    [null, 'New chat'],
    [' \t\n\u3000\n', 'New chat'],
    ['a\r\nb', 'a'],
    ['one\u00a0\u2003two', 'one two'],
    ['x'.repeat(60), 'x'.repeat(60)],
    ['x'.repeat(70), 'x'.repeat(57) + '\u2026'],
    // 56 letters then pictures outside the BMP: never half a surrogate pair
    ['x'.repeat(56) + face.repeat(10), 'x'.repeat(56) + face + '\u2026'],
    [face.repeat(60), face.repeat(60)],
    [face.repeat(61), face.repeat(57) + '\u2026'],
  ];
  for (const [text, title] of cases) {
    assert.equal(Conversation.titleFrom(text), title, JSON.stringify(text));
  }
});

test('stripDataUris and normalizeImage', () => {
  const png = '(data:image/png;base64,iVBORw0KGgo=)';
  const cases = [
    [`see ![Screenshot]${png} here`, 'see [image: Screenshot] here'],
    [`![  Screen 1 ]${png}![]${png}![ ]${png}`, '[image: Screen 1][image][image]'],
    [`![x]( data:image/jpeg;base64,AAA)`, '[image: x]'],
    ['![logo](https://example.test/a.png)', '![logo](https://example.test/a.png)'],
    ['plain', 'plain'],
    [42, 42],
    [null, null],
  ];
  for (const [content, out] of cases) assert.deepEqual(HistoryStrip.stripDataUris(content), out);

  const images = [
    [{ base64: 'QQ==', mimeType: 'image/jpeg', name: 'a', dataUrl: 'data:' }, { base64: 'QQ==', mimeType: 'image/jpeg' }],
    [{ base64: 'QQ==' }, { base64: 'QQ==', mimeType: 'image/png' }],
    [{ base64: '' }, null],
    [{ mimeType: 'image/png' }, null],
    [{ base64: 7 }, null],
    [null, null],
  ];
  for (const [img, out] of images) assert.deepEqual(HistoryStrip.normalizeImage(img), out);
});

test('clampHistory: turns, characters and the image budget', () => {
  const msg = (i, chars = 1, images) => ({ role: i % 2 ? 'assistant' : 'user', content: 'x'.repeat(chars), ...(images ? { images } : {}) });
  const img = (n) => ({ base64: 'b' + n, mimeType: 'image/png' });
  const lengths = (h) => h.map((e) => e.content.length);

  assert.deepEqual(HistoryStrip.clampHistory('no'), []);
  const twenty = Array.from({ length: 20 }, (_, i) => ({ role: 'user', content: String(i) }));
  assert.deepEqual(HistoryStrip.clampHistory(twenty).map((e) => e.content), twenty.slice(4).map((m) => m.content));
  assert.deepEqual(lengths(HistoryStrip.clampHistory([msg(0, 10000), msg(1, 10000), msg(2, 5000)])), [10000, 5000]);
  assert.deepEqual(lengths(HistoryStrip.clampHistory([msg(0, 30000)])), [30000]);
  assert.deepEqual(lengths(HistoryStrip.clampHistory([msg(0, 5), msg(1, 30000)])), [30000]);

  // limits of 0: no turns at all (not every turn); no characters keeps the last one
  const three = [msg(0, 3), msg(1, 3), msg(2, 3)];
  assert.deepEqual(HistoryStrip.clampHistory(three, { maxTurns: 0 }), []);
  assert.deepEqual(lengths(HistoryStrip.clampHistory(three, { maxChars: 0 })), [3]);
  assert.deepEqual(lengths(HistoryStrip.clampHistory(three, { maxTurns: null, maxChars: undefined })), [3, 3, 3]);
  assert.deepEqual(lengths(HistoryStrip.clampHistory(three, { maxTurns: 2 })), [3, 3]);

  // one, two and two images on the last three: 2 + 1 + 0
  const withImages = [msg(0), msg(1, 1, [img(1)]), msg(2, 1, [img(2), img(3)]), msg(3, 1, [img(4), img(5)])];
  const snapshot = JSON.stringify(withImages);
  const out = HistoryStrip.clampHistory(withImages);
  assert.deepEqual(out.map((e) => (e.images || []).map((i) => i.base64)), [[], [], ['b3'], ['b4', 'b5']]);
  assert.ok(!('images' in out[1]));
  assert.equal(JSON.stringify(withImages), snapshot, 'the input is never changed');
  assert.deepEqual(
    HistoryStrip.clampHistory(withImages, { maxImages: 0 }).map((e) => 'images' in e),
    [false, false, false, false]
  );
  assert.deepEqual(
    HistoryStrip.clampHistory(withImages, { maxImageTurns: 3, maxImages: 10 }).map((e) => (e.images || []).length),
    [0, 1, 2, 2]
  );

  // inline pictures become markers; bad images are dropped, an emptied list is left out
  const mixed = HistoryStrip.clampHistory([
    { role: 'user', content: 'look ![shot](data:image/png;base64,AAAA)', images: [{ base64: '' }, { base64: 'Zg==' }] },
    { role: 'assistant', content: 'ok', images: [{ base64: '' }] },
  ]);
  assert.deepEqual(mixed, [
    { role: 'user', content: 'look [image: shot]', images: [{ base64: 'Zg==', mimeType: 'image/png' }] },
    { role: 'assistant', content: 'ok' },
  ]);
  assert.deepEqual(
    [HistoryStrip.DEFAULT_MAX_TURNS, HistoryStrip.DEFAULT_MAX_CHARS, HistoryStrip.DEFAULT_MAX_IMAGE_TURNS, HistoryStrip.DEFAULT_MAX_IMAGES],
    [16, 24000, 2, 3]
  );
});
