'use strict';
// What the pages offer and say by what the desktop allows ("vantrelo:getWindowState"): the
// overlay's one notice and its composer hint, the setup page's sharing note.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadOverlayScripts } = require('./overlay-scripts');
const { loadSetupPage } = require('./setup-harness');
const { overlayPage } = require('./overlay-page-env');
const { mockTimeouts } = require('./harness');

const o = loadOverlayScripts();
const setup = loadSetupPage();

const ACTIONS = [
  ['toggle', 'H'],
  ['capture', 'S'],
  ['ask', 'A'],
  ['type', 'T'],
  ['end', 'X'],
  ['pause', 'L'],
  ['open', 'O'],
];
// A reply as the native side gives it, with the actions in `taken` not registered.
function windowState(onTop, taken) {
  return {
    alwaysOnTop: onTop,
    maximized: false,
    shortcuts: ACTIONS.map(([action, key]) => ({
      action,
      keys: 'Ctrl+Shift+' + key,
      registered: !taken.includes(action),
    })),
  };
}
const ALL = ACTIONS.map(([action]) => action);

test('the overlay says what the desktop does not allow, in one text, and nothing where all works', () => {
  const cases = [
    [windowState(true, []), ''],
    [windowState(true, ALL), 'Shortcuts not available on this desktop'],
    [windowState(false, []), 'Bar cannot stay on top on this desktop'],
    [windowState(false, ALL), 'This desktop: no bar on top, no shortcuts'],
    [windowState(true, ['end']), 'Shortcut not available: Ctrl+Shift+X'],
    [windowState(true, ['end', 'pause']), 'Shortcuts not available: Ctrl+Shift+X, Ctrl+Shift+L'],
    [
      windowState(false, ['open']),
      'Bar cannot stay on top on this desktop. Shortcut not available: Ctrl+Shift+O',
    ],
    // A reply without the list (or no reply) says nothing it cannot know.
    [{ alwaysOnTop: true, maximized: false }, ''],
    [{ alwaysOnTop: false }, 'Bar cannot stay on top on this desktop'],
    [null, ''],
    ['not an object', ''],
  ];
  for (const [state, text] of cases) assert.equal(o.desktopNotice(state), text, JSON.stringify(state));
});

test('the notice takes the status line only from a resting status, never from a failure', () => {
  for (const [state, text, may] of [
    ['idle', 'Ready', true],
    ['listening', 'Listening… · English', true],
    ['recording', 'Microphone on', true],
    ['idle', 'Audio capture failed: Connection refused', false],
    ['idle', 'Server unreachable. Check Setup', false],
    ['thinking', 'Screen capture failed', false],
    ['answering', 'Answering', false],
  ]) {
    assert.equal(o.noticeMayReplace(state, text), may, state + ' ' + text);
  }
});

// On a busy machine the speech service can say "Listening…" again well after the notice came:
// the notice must not be gone before it could be read.
test('the notice holds against listening\'s own statuses until the user acts or another status comes', async (t) => {
  mockTimeouts(t);
  const notice = 'Shortcuts not available on this desktop';
  const page = overlayPage({ getWindowState: windowState(true, ALL) });
  const listening = () => page.run("setRoutineStatus('listening', 'Listening… · English')");
  listening();
  await page.run('applyDesktopSupport()');
  await page.run('sayDesktopNoticeOnce()');
  t.mock.timers.tick(2000);
  assert.equal(page.status(), notice);
  assert.equal(page.run('dom.statusPill.className'), 'status-pill status-pill--listening');
  listening();
  assert.equal(page.status(), notice, 'a routine status took the notice back');
  // The user switches a source: listening speaks for itself again.
  page.run("clearSourceStopped('mic')");
  listening();
  assert.equal(page.status(), 'Listening… · English');
  // Said once only.
  await page.run('sayDesktopNoticeOnce()');
  t.mock.timers.tick(2000);
  assert.equal(page.status(), 'Listening… · English');

  // Any other status replaces it at once.
  const other = overlayPage({ getWindowState: windowState(true, ALL) });
  other.run("setStatus('idle')");
  await other.run('applyDesktopSupport()');
  await other.run('sayDesktopNoticeOnce()');
  t.mock.timers.tick(2000);
  assert.equal(other.status(), notice);
  other.run("setStatus('thinking')");
  other.run("setRoutineStatus('listening', 'Listening…')");
  assert.equal(other.status(), 'Listening…');
});

test('the composer offers Ctrl+Shift+T only where that shortcut is registered', () => {
  const placeholder = 'Type a message or question… (Ctrl+Shift+T)';
  for (const [state, shown] of [
    [windowState(true, []), placeholder],
    [windowState(true, ['type']), 'Type a message or question…'],
    [windowState(false, ALL), 'Type a message or question…'],
    [windowState(true, ['toggle']), placeholder],
    [{ alwaysOnTop: true }, placeholder],
  ]) {
    assert.equal(o.composerPlaceholder(placeholder, o.shortcutWorks(state, 'type')), shown);
  }
});

test('the sharing note offers Ctrl+Shift+H only where that shortcut is registered', () => {
  const note =
    'On Linux the bar WILL be visible in a full-screen share; there is no way to hide it. ' +
    'Share a single window instead, and hide the bar any time with Ctrl+Shift+H.';
  assert.equal(setup.shareNoteFor(note, windowState(true, [])), note);
  assert.equal(setup.shareNoteFor(note, windowState(true, ['type'])), note);
  assert.equal(
    setup.shareNoteFor(note, windowState(true, ['toggle'])),
    'On Linux the bar WILL be visible in a full-screen share; there is no way to hide it. ' +
      'Share a single window instead.'
  );
  // A failed call (the page's callApi gives {success: false}) keeps the note whole.
  assert.equal(setup.shareNoteFor(note, { success: false, error: 'x' }), note);
});
