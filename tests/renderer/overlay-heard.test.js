'use strict';
// The heard blocks of the overlay: how speech fills, settles, reopens and caps a block, what
// its row shows and allows, and what Use writes into the composer.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadOverlayScripts } = require('./overlay-scripts');

const o = loadOverlayScripts();
const plain = (v) => JSON.parse(JSON.stringify(v));
const block = (over = {}) => ({ buffer: '', live: '', settled: false, ...over });

test('speech fills a block: interim words live, finals appended, utterance end settles', () => {
  // Each step: [operation, argument, block after]
  const steps = [
    ['interim', 'how do', { buffer: '', live: 'how do', settled: false }],
    ['interim', 'how do you', { buffer: '', live: 'how do you', settled: false }],
    ['final', 'How do you scale it?', { buffer: 'How do you scale it?', live: '', settled: false }],
    ['interim', 'and the', { buffer: 'How do you scale it?', live: 'and the', settled: false }],
    ['final', 'And the cache?', { buffer: 'How do you scale it? And the cache?', live: '', settled: false }],
    ['end', null, { buffer: 'How do you scale it? And the cache?', live: '', settled: true }],
    // New speech reopens a settled block and keeps what it held.
    ['interim', 'also', { buffer: 'How do you scale it? And the cache?', live: 'also', settled: false }],
  ];
  let b = block();
  for (const [op, arg, expected] of steps) {
    if (op === 'end') b = o.heardSettle(b).block;
    else b = o.heardAddWords(b, arg, op === 'final');
    assert.deepEqual(plain(b), expected, `${op} ${arg}`);
  }
});

test('an utterance end makes the words still shown as interim final instead of dropping them', () => {
  const cases = [
    // [block, settled block, the words that became final]
    [block({ live: 'tell me about yourself' }), block({ buffer: 'tell me about yourself', settled: true }), 'tell me about yourself'],
    [block({ buffer: 'Hi.', live: 'so tell' }), block({ buffer: 'Hi. so tell', settled: true }), 'so tell'],
    [block({ buffer: 'Hi.' }), block({ buffer: 'Hi.', settled: true }), ''],
  ];
  for (const [before, after, final] of cases) {
    const got = o.heardSettle(before);
    assert.deepEqual(plain(got.block), after);
    assert.equal(got.final, final);
  }
  // Nothing heard: nothing changes.
  const empty = block();
  assert.equal(o.heardSettle(empty).block, empty);
});

test('a reopened block keeps the newest 1500 characters behind an ellipsis, on both paths', () => {
  const long = 'a'.repeat(1000) + 'b'.repeat(1000);
  const kept = '…' + 'a'.repeat(500) + 'b'.repeat(1000);
  // Realtime: new words on a settled block.
  assert.deepEqual(plain(o.heardAddWords(block({ buffer: long, settled: true }), 'next', true)), {
    buffer: kept + ' next',
    live: '',
    settled: false,
  });
  // Not settled: the block is still growing and keeps everything.
  assert.equal(o.heardAddWords(block({ buffer: long }), 'next', true).buffer, long + ' next');
  // Clips: each one settles, and the next one reopens with the same cap.
  let b = o.heardAddClip(block(), 'First clip.');
  b = o.heardAddClip(b, 'Second clip.');
  assert.deepEqual(plain(b), { buffer: 'First clip. Second clip.', live: '', settled: true });
  assert.equal(o.heardAddClip(block({ buffer: long, settled: true }), 'x').buffer, kept + ' x');
  // Exactly 1500 is kept whole; characters outside the basic plane count once and stay whole.
  const exact = 'c'.repeat(1500);
  assert.equal(o.capHeardText(exact, 1500), exact);
  const emoji = '😀'.repeat(1501);
  assert.equal(o.capHeardText(emoji, 1500), '…' + '😀'.repeat(1500));
});

test('the row shows buffer and live words, and allows Use and Ask only on a settled block', () => {
  const cases = [
    [block(), { text: '', hidden: true, live: true, use: false, ask: false, discard: false }],
    [block({ live: 'so what' }), { text: 'so what', hidden: false, live: true, use: false, ask: false, discard: true }],
    [block({ buffer: 'Why?', live: 'and' }), { text: 'Why? and', hidden: false, live: true, use: false, ask: false, discard: true }],
    [block({ buffer: 'Why?', settled: true }), { text: 'Why?', hidden: false, live: false, use: true, ask: true, discard: true }],
  ];
  for (const [b, view] of cases) assert.deepEqual(plain(o.heardRowView(b)), view);
});

test('Use appends to what was typed; a repaint marks only the words added', () => {
  assert.equal(o.composerWithHeard('', 'What is a B-tree?'), 'What is a B-tree?');
  assert.equal(o.composerWithHeard('  answer briefly: ', 'What is a B-tree?'), 'answer briefly: What is a B-tree?');
  assert.deepEqual(plain(o.heardNewWords('How do', 'How do you')), { old: 'How do', fresh: ' you' });
  assert.deepEqual(plain(o.heardNewWords('How do', 'Who are')), { old: 'Who are', fresh: '' });
  assert.deepEqual(plain(o.heardNewWords('', 'Hi')), { old: 'Hi', fresh: '' });
  assert.deepEqual(plain(o.heardNewWords('Hi', 'Hi')), { old: 'Hi', fresh: '' });
});
