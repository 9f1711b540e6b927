'use strict';
// Pure parts of the overlay page: the timer's format, escaping, the type-scale and opacity
// steps, the keyboard bindings, theme names, the model list and menu placement.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadOverlayScripts } = require('./overlay-scripts');

const o = loadOverlayScripts();
// Values made in the page's vm scope, compared by their JSON.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('elapsed time reads MM:SS under an hour and H:MM:SS from an hour on', () => {
  for (const [seconds, shown] of [
    [0, '00:00'],
    [59.9, '00:59'],
    [61, '01:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000 + 61, '10:01:01'],
    [-5, '00:00'],
    [NaN, '00:00'],
  ]) {
    assert.equal(o.formatElapsed(seconds), shown, String(seconds));
  }
});

test('escapeHtml escapes the five characters, every time', () => {
  for (const [input, out] of [
    [null, ''],
    [undefined, ''],
    ['&<>"\'', '&amp;&lt;&gt;&quot;&#39;'],
    ['&amp;', '&amp;amp;'],
    [42, '42'],
    ['plain', 'plain'],
  ]) {
    assert.equal(o.escapeHtml(input), out, String(input));
  }
});

test('status texts: the given text, else the state default, else Ready', () => {
  for (const [state, text, shown] of [
    ['idle', undefined, 'Ready'],
    ['listening', undefined, 'Listening'],
    ['thinking', undefined, 'Thinking'],
    ['answering', undefined, 'Answering'],
    ['recording', undefined, 'Recording'],
    ['thinking', 'Screen capture failed', 'Screen capture failed'],
    ['unknown', undefined, 'Ready'],
    ['idle', '', 'Ready'],
  ]) {
    assert.equal(o.statusTextFor(state, text), shown, `${state}/${text}`);
  }
});

test('a pushed status is work under way only while it ends in an ellipsis', () => {
  for (const [text, state] of [
    ['Capturing screen...', 'thinking'],
    ['Capturing screen…', 'thinking'],
    ['Saved vantrelo-chat-1765800000000.md to ~/Downloads', 'idle'],
    ['Could not save notes.md: No space left on device', 'idle'],
    ['Screen capture failed', 'idle'],
    ['', 'idle'],
  ]) {
    assert.equal(o.pushedStatusState(text), state, text);
  }
});

test('at rest the pill tells what records: the other side first, then the microphone', () => {
  for (const [live, shown] of [
    [{ system: false, mic: false }, { state: 'idle', text: 'Ready' }],
    [{ system: true, mic: false }, { state: 'listening', text: 'Listening…' }],
    [{ system: false, mic: true }, { state: 'recording', text: 'Microphone on' }],
    [{ system: true, mic: true }, { state: 'listening', text: 'Listening…' }],
    [null, { state: 'idle', text: 'Ready' }],
  ]) {
    assert.deepEqual(plain(o.restingStatus(live)), shown, JSON.stringify(live));
  }
});

test('type scale: steps, ends held, reset, values off the ladder count as 1', () => {
  assert.deepEqual(plain(o.FONT_SCALES), [0.85, 1, 1.15, 1.3, 1.5]);
  for (const [current, direction, next] of [
    [1, 1, 1.15],
    [1.15, 1, 1.3],
    [1.5, 1, 1.5],
    [0.85, -1, 0.85],
    [1, -1, 0.85],
    [1.3, 0, 1],
    [1.2, 1, 1.15],
    [1.2, 0, 1],
    ['1.3', -1, 1.15],
    [null, 1, 1.15],
  ]) {
    assert.equal(o.nextFontScale(current, direction), next, `${current} ${direction}`);
  }
  for (const [value, step] of [
    [1.2, 1],
    [0.85, 0.85],
    [undefined, 1],
    ['abc', 1],
  ]) {
    assert.equal(o.fontScaleStep(value), step, String(value));
  }
});

test('opacity is held between 0.15 and 1; not a number or 0 gives 1', () => {
  for (const [value, opacity] of [
    [0.5, 0.5],
    [0.02, 0.15],
    [0, 1],
    [1.7, 1],
    ['0.4', 0.4],
    ['abc', 1],
    [undefined, 1],
    [null, 1],
    [0.15, 0.15],
  ]) {
    assert.equal(o.opacityOf(value), opacity, String(value));
  }
});

test('theme: anything but light or dark is the system choice, drawn dark', () => {
  for (const [value, normal, effective] of [
    ['light', 'light', 'light'],
    ['dark', 'dark', 'dark'],
    ['system', 'system', 'dark'],
    ['', 'system', 'dark'],
    [undefined, 'system', 'dark'],
    ['Light', 'system', 'dark'],
  ]) {
    assert.equal(o.normalizeTheme(value), normal, String(value));
    assert.equal(o.effectiveTheme(value), effective, String(value));
  }
});

const key = (k, mods = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

test('page-wide keys need Ctrl or Meta without Alt; Shift only toggles the reading mode', () => {
  for (const [event, action] of [
    [key('+', { ctrlKey: true }), 'larger'],
    [key('=', { ctrlKey: true }), 'larger'],
    [key('Add', { metaKey: true }), 'larger'],
    [key('-', { ctrlKey: true }), 'smaller'],
    [key('_', { ctrlKey: true }), 'smaller'],
    [key('Subtract', { ctrlKey: true }), 'smaller'],
    [key('0', { ctrlKey: true }), 'reset'],
    [key('F', { ctrlKey: true, shiftKey: true }), 'focus'],
    [key('f', { metaKey: true, shiftKey: true }), 'focus'],
    [key('+', { ctrlKey: true, shiftKey: true }), null],
    [key('=', { ctrlKey: true, shiftKey: true }), null],
    [key('A', { ctrlKey: true, shiftKey: true }), null],
    [key('=', { ctrlKey: true, altKey: true }), null],
    [key('='), null],
    [key('f', { ctrlKey: true }), null],
  ]) {
    assert.equal(o.pageKeyAction(event), action, JSON.stringify(event));
  }
});

test('composer keys, in their order of tests', () => {
  for (const [event, ready, empty, action] of [
    [key('Enter', { ctrlKey: true }), true, false, 'use-and-send'],
    [key('Enter', { metaKey: true }), true, true, 'use-and-send'],
    [key('Enter', { ctrlKey: true }), false, false, null],
    [key('Enter'), false, false, 'send'],
    [key('Enter'), true, true, 'send'],
    [key('Enter', { shiftKey: true }), false, false, null],
    [key('Tab'), true, true, 'use'],
    [key('Tab'), true, false, null],
    [key('Tab'), false, true, null],
    [key('Tab', { shiftKey: true }), true, true, null],
    [key('Escape'), false, false, 'leave'],
    [key('a'), true, true, null],
  ]) {
    assert.equal(o.composerKeyAction(event, ready, empty), action, `${JSON.stringify(event)} ${ready} ${empty}`);
  }
});

test('the model list keeps a configured model the server no longer lists, first', () => {
  const models = [
    { id: 'm1', label: 'Model One', capabilities: { vision: true } },
    { id: 'm2' },
    null,
    { label: 'no id' },
  ];
  assert.deepEqual(plain(o.modelOptionList(models, 'gone')), [
    { value: 'gone', text: 'gone', vision: false },
    { value: 'm1', text: 'Model One', vision: true },
    { value: 'm2', text: 'm2', vision: false },
  ]);
  assert.deepEqual(plain(o.modelOptionList(models, 'm2').map((x) => x.value)), ['m1', 'm2']);
  assert.deepEqual(plain(o.modelOptionList([], 'cfg')), [{ value: 'cfg', text: 'cfg', vision: false }]);
  assert.deepEqual(plain(o.modelOptionList([], '')), []);
});

test('menus sit 6 px below their trigger, or 6 px above it when they open upwards', () => {
  const shell = { left: 10, top: 10 };
  const trigger = { left: 40.4, top: 300.6, bottom: 326.6 };
  assert.deepEqual(plain(o.dropdownPosition(trigger, shell, 120, false)), { left: 30, top: 323 });
  assert.deepEqual(plain(o.dropdownPosition(trigger, shell, 120, true)), { left: 30, top: 165 });
});
