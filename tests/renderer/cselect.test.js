'use strict';
// The custom select's list: which options a search keeps and in what order, the marked
// labels, the group headings and the first highlight.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const SHARED = path.resolve(__dirname, '../../src/renderer/shared');
const CSelect = require(path.join(SHARED, 'cselect.js'));
const SpeechLanguages = require(path.join(SHARED, 'speechLanguages.js'));

const languages = SpeechLanguages.LANGS.map((l) => ({
  value: l.code,
  text: l.label,
  group: ['multi', 'id', 'en'].includes(l.code) ? 'Suggested' : 'All languages',
  tag: '',
}));

// [text of each item, heading texts] of a list's markup
function read(html) {
  const items = [...html.matchAll(/<span class="cselect__text">(.*?)<\/span>/g)].map((m) => m[1]);
  const groups = [...html.matchAll(/<div class="cselect__group">(.*?)<\/div>/g)].map((m) => m[1]);
  return { items, groups };
}

test('a search lists what starts with it first, then what contains it', () => {
  const cases = [
    ['en', ['<b>En</b>glish', 'Arm<b>en</b>ian', 'B<b>en</b>gali', 'Fr<b>en</b>ch', 'Slov<b>en</b>ian']],
    ['  EN ', ['<b>En</b>glish', 'Arm<b>en</b>ian', 'B<b>en</b>gali', 'Fr<b>en</b>ch', 'Slov<b>en</b>ian']],
    // by code: the label holds no match to mark
    ['zh-t', ['Chinese (Traditional)']],
    // Georgian's code is "ka": it starts with the search and keeps its place among the starters
    ['ka', ['Georgian', '<b>Ka</b>nnada', '<b>Ka</b>zakh', 'Afri<b>ka</b>ans']],
    ['chinese (', ['<b>Chinese (</b>Simplified)', '<b>Chinese (</b>Traditional)']],
    ['xyz', []],
  ];
  for (const [query, items] of cases) {
    const built = CSelect.listHtml(languages, 'en', query);
    const { items: got, groups } = read(built.html);
    assert.deepEqual(got, items, query);
    if (items.length) {
      assert.deepEqual(groups, ['Matches'], query);
      assert.equal(built.active, 0, query);
    } else {
      assert.equal(built.html, '<div class="cselect__none">No matches</div>');
      assert.equal(built.active, -1);
    }
  }
  // by value too: "ms" is Malay's code
  assert.deepEqual(CSelect.filterOptions(languages, 'ms').map((o) => o.value), ['ms']);
});

test('without a search: the groups as headings, the selected item marked and highlighted', () => {
  const built = CSelect.listHtml(languages, 'fr', '');
  const { items, groups } = read(built.html);
  assert.equal(items.length, 65);
  assert.deepEqual(groups, ['Suggested', 'All languages']);
  assert.equal(built.active, items.indexOf('French'));
  assert.match(built.html, /class="cselect__item is-selected" role="option" aria-selected="true" data-value="fr"/);
  assert.equal((built.html.match(/aria-selected="true"/g) || []).length, 1);
  // no option selected: the first one is highlighted
  assert.equal(CSelect.listHtml(languages, 'nope', '').active, 0);
  // an option without a group between grouped ones does not repeat the heading
  const mixed = [
    { value: 'a', text: 'A', group: 'G', tag: '' },
    { value: 'b', text: 'B', group: '', tag: '' },
    { value: 'c', text: 'C', group: 'G', tag: '' },
    { value: 'd', text: 'D', group: 'H', tag: 'no realtime' },
  ];
  const m = CSelect.listHtml(mixed, 'a', '');
  assert.deepEqual(read(m.html).groups, ['G', 'H']);
  assert.match(m.html, /<span class="cselect__text">D<\/span><span class="cselect__tag">no realtime<\/span>/);
});

test('texts are escaped, and a search never matches inside an escape', () => {
  const opts = [
    { value: 'x"1', text: 'Q&A <fast>', group: 'A & B', tag: '<vision>' },
    { value: 'amp', text: 'Amplifier', group: '', tag: '' },
  ];
  const plain = CSelect.listHtml(opts, '', '').html;
  assert.match(plain, /<div class="cselect__group">A &amp; B<\/div>/);
  assert.match(plain, /data-value="x&quot;1"/);
  assert.match(plain, /<span class="cselect__text">Q&amp;A &lt;fast&gt;<\/span><span class="cselect__tag">&lt;vision&gt;<\/span>/);
  const cases = [
    ['amp', 'Q&A <fast>', 'Q&amp;A &lt;fast&gt;'],
    ['&', 'Q&A <fast>', 'Q<b>&amp;</b>A &lt;fast&gt;'],
    ['a <f', 'Q&A <fast>', 'Q&amp;<b>A &lt;f</b>ast&gt;'],
    ['lt', 'Q&A <fast>', 'Q&amp;A &lt;fast&gt;'],
    ['.*', 'a.*b', 'a<b>.*</b>b'],
    ['', 'Q&A', 'Q&amp;A'],
  ];
  for (const [query, label, html] of cases) assert.equal(CSelect.markLabel(label, query), html, query);
  assert.deepEqual(read(CSelect.listHtml(opts, '', 'amp').html).items, ['<b>Amp</b>lifier']);
});

test('the search row is offered from eight options on', () => {
  assert.equal(CSelect.SEARCH_FROM, 8);
});
