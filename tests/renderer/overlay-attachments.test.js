'use strict';
// Pure parts of the overlay's attachments: the chip row, routing a file by kind and name, the
// size limits checked before a file is read, the preview's cut and a web page's name.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadOverlayScripts } = require('./overlay-scripts');

const o = loadOverlayScripts();
const MB = 1024 * 1024;

test('a file goes to the parser or is read as text by its extension', () => {
  for (const [name, ext, parsed] of [
    ['Report.PDF', '.pdf', true],
    ['cv.docx', '.docx', true],
    ['old.doc', '.doc', true],
    ['notes.md', '.md', false],
    ['archive.pdf.txt', '.txt', false],
    ['README', '', false],
    ['.bashrc', '.bashrc', false],
  ]) {
    assert.equal(o.extensionOf(name), ext, name);
    assert.equal(o.isParsedDocument(name), parsed, name);
  }
});

test('a dropped file is a picture by its type, anything else a file', () => {
  for (const [type, kind] of [
    ['image/png', 'image'],
    ['image/svg+xml', 'image'],
    ['audio/ogg', 'file'],
    ['application/pdf', 'file'],
    ['', 'file'],
    [undefined, 'file'],
  ]) {
    assert.equal(o.dropKindOf({ type }), kind, String(type));
  }
});

test('a file over a native limit is refused by its size before it is read', () => {
  for (const [kind, name, bytes, limit] of [
    ['image', 'a.png', 12 * MB, null],
    ['image', 'a.png', 12 * MB + 1, 'image'],
    ['pdf', 'a.pdf', 15 * MB, null],
    ['pdf', 'a.pdf', 15 * MB + 1, 'upload'],
    ['file', 'dropped.DOCX', 15 * MB + 1, 'upload'],
    ['txt', 'a.txt', 8000000, null],
    ['txt', 'a.txt', 8000001, 'text'],
    ['file', 'a.log', 8000001, 'text'],
    ['audio', 'a.ogg', 500 * MB, null],
  ]) {
    assert.equal(o.sizeLimitOf(kind, name, bytes), limit, `${kind} ${name} ${bytes}`);
  }
  assert.equal(o.LIMIT_TEXTS.upload, 'The file is too large (limit 15 MB)');
});

test('the preview shows up to 2000 characters, then a cut note', () => {
  const fence = (shown) => '📎 **f.txt**\n\n```\n' + shown + '\n```';
  const exact = 'é'.repeat(2000);
  assert.equal(o.previewContent('f.txt', exact), fence(exact));
  assert.equal(
    o.previewContent('f.txt', exact + 'x'),
    fence(exact + '\n\n… (truncated in view; full content sent to AI)')
  );
  // Characters, not UTF-16 units: a picture character is one.
  const wide = '😀'.repeat(2001);
  assert.equal(o.previewContent('f.txt', wide), fence('😀'.repeat(2000) + '\n\n… (truncated in view; full content sent to AI)'));
  assert.equal(o.previewContent('f.txt', ''), fence(''));
});

test('a web page is named by its address without the scheme, at most 48 characters', () => {
  const long = 'example.com/' + 'a'.repeat(60);
  for (const [address, name] of [
    ['https://jobs.example.com/posting/123', 'jobs.example.com/posting/123'],
    ['http://example.com', 'example.com'],
    ['ftp://example.com', 'ftp://example.com'],
    ['https://' + long, long.slice(0, 48)],
    ['', ''],
  ]) {
    assert.equal(o.urlEntryName(address), name, address);
  }
});

test('the chips: each picture, then each pending context entry, with its index', () => {
  const html = o.pendingChipsHtml(
    [
      { name: 'Screenshot', dataUrl: 'data:image/png;base64,AAAA' },
      { name: '<i>x</i>', dataUrl: 'data:image/png;base64,"BB' },
    ],
    [{ name: 'notes.txt' }]
  );
  const removes = [...html.matchAll(/data-type="(\w+)" data-idx="(\d+)"/g)].map((m) => m[1] + m[2]);
  assert.deepEqual(removes, ['image0', 'image1', 'context0']);
  assert.ok(!html.includes('<i>x</i>') && !html.includes('"BB'));
  assert.match(html, /class="attach-chip__thumb" src="data:image\/png;base64,AAAA" alt="Screenshot"/);
  assert.match(html, /attach-chip__icon.*<span class="attach-chip__name">notes.txt<\/span>/);
  assert.equal((html.match(/aria-label="Remove attachment"/g) || []).length, 3);
});
