'use strict';
// The Focus caption of a question: what the user typed, and each picture the question carries by
// its name, never its data; read in one pass whatever the question holds.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadOverlayScripts } = require('./overlay-scripts');

const o = loadOverlayScripts();

// About the size of a whole-screen JPEG's data.
const JPEG = 'data:image/jpeg;base64,' + '/9j/4AAQSkZJRgABAQ'.repeat(3400) + '==';
const PNG = 'data:image/png;base64,' + 'iVBORw0KGgoAAAANSUhEUgAA'.repeat(40);
const pic = (name, url) => '![' + name + '](' + url + ')';
// As the composer writes a question: its pictures, one a line, then a blank line and the text.
const asked = (pictures, typed) => {
  const lines = pictures.map(([name, url]) => pic(name, url)).join('\n');
  return lines && typed ? lines + '\n\n' + typed : lines || typed;
};

test('a caption names the pictures and keeps the typed text', () => {
  for (const [name, content, pictures, text] of [
    ['a whole screenshot', asked([['Screenshot', JPEG]], 'What does this error mean?'), ['Screenshot'], 'What does this error mean?'],
    ['a region', asked([['Region Screenshot', PNG]], 'Which line fails?'), ['Region Screenshot'], 'Which line fails?'],
    ['an image file', asked([['diagram.png', PNG]], 'Explain the arrows'), ['diagram.png'], 'Explain the arrows'],
    ['a picture alone', asked([['Screenshot', JPEG]], ''), ['Screenshot'], ''],
    ['two pictures', asked([['Clipboard image', PNG], ['Clipboard image', PNG]], 'Same?'), ['Clipboard image', 'Clipboard image'], 'Same?'],
    ['no picture', 'Tell me about a hard bug', [], 'Tell me about a hard bug'],
    ['blanks before the data', '![Screenshot](  \n' + JPEG + ')\n\nWhy?', ['Screenshot'], 'Why?'],
    ['a picture met in the text', 'Before ' + pic('x', PNG) + ' after', ['x'], 'Before  after'],
    // No picture data in these: they are shown as typed.
    ['a link that is no data', '![logo](https://example.com/a.png) and ![b](c)', [], '![logo](https://example.com/a.png) and ![b](c)'],
    ['an unclosed picture', '![Screenshot](data:image/png;base64,AAAA', [], '![Screenshot](data:image/png;base64,AAAA'],
    ['typed markup of its own', 'Is `a[i]` (the index) safe? ![', [], 'Is `a[i]` (the index) safe? !['],
    ['nothing', '', [], ''],
  ]) {
    const got = o.questionCaption(content);
    assert.deepEqual(Array.from(got.pictures), pictures, name);
    assert.equal(got.text, text, name);
    if (pictures.length) assert.ok(!/data:|[A-Za-z0-9+/]{200}/.test(got.text), `${name}: no picture data in the text`);
  }
});

test('the caption markup holds the labels and the escaped text, never the data', () => {
  const html = o.focusCaptionHtml({ content: asked([['<b>shot</b>', JPEG]], 'a < b?') });
  assert.ok(!html.includes('data:') && !html.includes('/9j/'), html.slice(0, 200));
  assert.match(html, /<span class="focus-q__label">Asked<\/span>/);
  assert.match(html, /<span class="focus-q__pic"><svg[^]*<\/svg>&lt;b&gt;shot&lt;\/b&gt;<\/span>a &lt; b\?<\/span><\/div>$/);
  assert.ok(html.length < 800, `${html.length} characters`);
  // A picture without a name is still a picture.
  assert.match(o.focusCaptionHtml({ content: pic('', PNG) }), /<\/svg>Picture<\/span>/);
});

// A question of a megabyte with no space in it: each row is read in one pass (a search started
// again at every bracket reads a megabyte half a million times, minutes of work).
test('a huge question is read in one pass', () => {
  const MB = 1 << 20;
  for (const [name, content, pictures] of [
    ['brackets never closed', '!['.repeat(MB / 2), 0],
    ['brackets closed far away', '!['.repeat(MB / 2) + '](data:x)', 1],
    ['blanks after one bracket', '!['.repeat(MB / 4) + '](' + ' '.repeat(MB / 2) + 'x', 0],
    ['data never closed', '!['.repeat(MB / 4) + '](data:' + 'A'.repeat(MB / 2), 0],
    ['pictures back to back', pic('s', 'data:,A').repeat(MB / 16), MB / 16],
    ['plain letters', 'x'.repeat(MB), 0],
  ]) {
    const started = process.hrtime.bigint();
    const got = o.questionCaption(content);
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    assert.equal(got.pictures.length, pictures, name);
    assert.ok(ms < 5000, `${name}: ${ms.toFixed(0)} ms`);
  }
});
