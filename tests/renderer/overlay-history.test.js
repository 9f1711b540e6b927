'use strict';
// Pure parts of the overlay's conversation history: the stored message as the page keeps it,
// ages, the history list's markup and the markdown export.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadOverlayScripts } = require('./overlay-scripts');

const o = loadOverlayScripts();

test('ages read in whole seconds, minutes, hours and days', () => {
  const now = Date.parse('2026-12-14T12:00:00Z');
  const ago = (s) => new Date(now - s * 1000).toISOString();
  for (const [iso, age] of [
    [ago(0), 'just now'],
    [ago(59), 'just now'],
    [ago(60), '1m ago'],
    [ago(3599), '59m ago'],
    [ago(3600), '1h ago'],
    [ago(86399), '23h ago'],
    [ago(86400), '1d ago'],
    [ago(-300), 'just now'],
    ['not a time', ''],
    ['', ''],
    [undefined, ''],
  ]) {
    assert.equal(o.relativeAge(iso, now), age, String(iso));
  }
});

test('a stored message keeps the known fields only, its content "" when missing', () => {
  assert.deepEqual(
    JSON.parse(JSON.stringify(o.messageRecordOf({ id: 'm1', role: 'ai', status: 'complete', extra: 1 }))),
    { id: 'm1', role: 'ai', status: 'complete', content: '' }
  );
  // An answer that failed keeps its text and its failure apart, as the store does.
  assert.deepEqual(
    JSON.parse(JSON.stringify(o.messageRecordOf({ id: 'm2', role: 'ai', content: 'half', status: 'error', error: 'cut' }))),
    { id: 'm2', role: 'ai', content: 'half', status: 'error', error: 'cut' }
  );
});

const now = Date.parse('2026-12-14T12:00:00Z');
const row = (over) =>
  Object.assign(
    { id: 'c1', title: 'Arrays', mode: 'coding', updatedAt: new Date(now - 120000).toISOString(), messageCount: 2 },
    over
  );
const list = (items, opts) =>
  o.historyListHtml(items, Object.assign({ edit: null, activeId: null, cursor: null, nowMs: now }, opts));
const frag = (html) => html.replace(/<svg[\s\S]*?<\/svg>/g, '');

test('a row shows the title, mode, age and count, and buttons to rename and delete', () => {
  const html = frag(list([row({ status: 'interrupted' })], { activeId: 'c1' }));
  assert.match(html, /^<div class="history-item history-item--active">/);
  assert.match(html, /aria-label="Open Arrays"/);
  assert.match(html, /<span class="history-item__meta">Coding · 2m ago · 2 msgs · <span class="history-item__badge">interrupted<\/span><\/span>/);
  assert.match(html, /data-act="rename" aria-label="Rename"/);
  assert.match(html, /class="history-item__btn history-item__btn--danger" data-id="c1" data-act="delete" aria-label="Delete"/);
  assert.match(frag(list([row({ messageCount: 1, mode: 'nope', title: '' })])), /Untitled.*Chat · 2m ago · 1 msg</);
});

test('a list that could not be read says so, under the rows read before, never as empty', () => {
  const error = 'The conversation history could not be read (<b>Not</b> a directory)';
  const none = list([], { error, cursor: 'c9' });
  assert.doesNotMatch(none, /No saved conversations/);
  assert.match(none, /^<div class="history-empty history-error" role="alert">The conversation history could not be read \(&lt;b&gt;Not&lt;\/b&gt; a directory\)<\/div><button type="button" class="history-more" data-older="1">/);
  const after = frag(list([row()], { error }));
  assert.match(after, /aria-label="Open Arrays".*history-error/);
});

test('titles and ids are escaped everywhere', () => {
  const evil = row({ id: 'a"b', title: '<b>x</b>' });
  for (const edit of [null, { id: 'a"b', act: 'rename' }, { id: 'a"b', act: 'delete' }]) {
    const html = list([evil], { edit });
    assert.ok(!html.includes('<b>x</b>') && !html.includes('a"b'), html);
  }
});

test('one row at a time is in the rename or the delete form', () => {
  const rows = [row(), row({ id: 'c2', title: 'Graphs' })];
  const renaming = frag(list(rows, { edit: { id: 'c2', act: 'rename' } }));
  assert.equal((renaming.match(/history-item--editing/g) || []).length, 1);
  assert.match(
    renaming,
    /<input type="text" class="input history-item__input" data-rename-input="c2" maxlength="200" value="Graphs" aria-label="Conversation title"/
  );
  assert.match(renaming, /data-id="c2" data-act="rename-save">Save<\/button>.*data-id="c2" data-act="cancel">Cancel</);
  assert.match(renaming, /aria-label="Open Arrays"/);
  const confirming = frag(list(rows, { edit: { id: 'c1', act: 'delete' } }));
  assert.match(
    confirming,
    /<span class="history-item__confirm">Delete “Arrays” and its attachments\?<\/span><button type="button" class="history-item__action history-item__action--danger" data-id="c1" data-act="delete-confirm">Delete</
  );
});

test('the older button shows whenever there is a next page, even after an empty one', () => {
  const older = 'class="history-more" data-older="1">Show older conversations</button>';
  for (const [items, cursor, empty, more] of [
    [[], null, true, false],
    [[], 'next', false, true],
    [[row()], null, false, false],
    [[row()], 'next', false, true],
  ]) {
    const html = list(items, { cursor });
    assert.equal(html.includes('No saved conversations yet.<br>Ask a question to start one.'), empty, html);
    assert.equal(html.includes(older), more, html);
  }
});

test('the export body numbers pictures across the file and drops inline data', () => {
  const counter = { n: 0 };
  const cases = [
    [{ content: '![Screenshot](data:image/png;base64,AAAA)\n\nWhat is this?' }, '_[Image 1, Screenshot]_\n\nWhat is this?'],
    [{ content: '![ ]( data:image/png;base64,AAAA) and ![ Region ](data:x)' }, '_[Image 2]_ and _[Image 3, Region]_'],
    [{ content: 'Listen [clip](data:audio/wav;base64,UklG) now' }, 'Listen [clip](attachment) now'],
    [{ content: 'Compare', images: [{ name: 'a.png' }, { name: '' }, { name: 'b.png' }] }, '_[Image 4, a.png]_\n_[Image 5, b.png]_\n\nCompare'],
    [{ content: '', images: [{ name: 'only.png' }] }, '_[Image 6, only.png]_'],
    [{ content: '![x](data:a) again', images: [{ name: 'x' }] }, '_[Image 7, x]_ again'],
    [{ content: '  plain  ' }, 'plain'],
    [{}, ''],
  ];
  for (const [msg, body] of cases) assert.equal(o.exportBody(msg, counter), body, JSON.stringify(msg));
});

test('the export joins one block per message', () => {
  const clock = (ms) => (ms === 42 ? '09:05' : '??');
  const text = o.exportText(
    [
      { role: 'transcript', who: 'them', timestamp: 42, content: 'Tell me about yourself.' },
      { role: 'user', content: '![Screenshot](data:image/png;base64,AAAA)\n\nAnd this?' },
      { role: 'ai', content: 'An answer.', status: 'error' },
      { role: 'transcript', who: 'you', timestamp: 42, content: 'Sure.' },
      { role: 'user', content: 'Second', images: [{ name: 'Region Screenshot' }] },
    ],
    clock
  );
  assert.equal(
    text,
    '**Them** (09:05): Tell me about yourself.\n\n---\n\n## You\n\n_[Image 1, Screenshot]_\n\nAnd this?' +
      '\n\n---\n\n## Assistant\n\nAn answer.\n\n---\n\n**You** (09:05): Sure.' +
      '\n\n---\n\n## You\n\n_[Image 2, Region Screenshot]_\n\nSecond'
  );
  assert.equal(o.exportText([], clock), '');
  assert.equal(o.exportFileName(1765700000123), 'vantrelo-chat-1765700000123.md');
});
