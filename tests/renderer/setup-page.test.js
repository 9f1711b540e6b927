// The setup page's own logic for signing in, the account strip, starting a session and
// updates, run from the page's script files.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSetupPage } = require('./setup-harness');

const page = loadSetupPage();

test('the e-mail check catches only what is plainly not an address', () => {
  const cases = [
    ['ada@example.com', true],
    ['a@b.c', true],
    ['first.last+tag@mail.example.co.uk', true],
    ['émile@zola.fr', true],
    ['', false],
    ['ada', false],
    ['ada@example', false],
    ['ada@example.', false],
    ['@example.com', false],
    ['ada@@example.com', false],
    ['ada lovelace@example.com', false],
    ['ada@example.com ', false],
  ];
  for (const [text, ok] of cases) assert.equal(page.isEmail(text), ok, JSON.stringify(text));
});

test('the server URL scheme check ignores letter case and trailing slashes come off', () => {
  for (const [url, ok] of [
    ['https://api.example.com', true],
    ['HTTP://127.0.0.1:8787', true],
    ['api.example.com', false],
    ['ftp://example.com', false],
    ['', false],
  ]) {
    assert.equal(page.hasWebScheme(url), ok, url);
  }
  assert.equal(page.stripTrailingSlashes('https://a.example//'), 'https://a.example');
  assert.equal(page.stripTrailingSlashes('https://a.example/v1/'), 'https://a.example/v1');
});

test('account strip: name, initials and the credits line', () => {
  const names = [
    [{ name: 'Ada Lovelace', email: 'ada@example.com' }, 'Ada Lovelace', 'AL'],
    [{ email: 'ada@example.com' }, 'ada@example.com', 'A'],
    [{}, 'Signed in', 'SI'],
    [null, 'Signed in', 'SI'],
    [{ name: '  grace   brewster murray hopper ' }, '  grace   brewster murray hopper ', 'GB'],
    [{ name: 'émile zola' }, 'émile zola', 'ÉZ'],
    [{ name: '😀 Smile' }, '😀 Smile', '😀S'],
  ];
  for (const [profile, name, initials] of names) {
    assert.equal(page.accountName(profile), name);
    assert.equal(page.initialsOf(page.accountName(profile)), initials, name);
  }
  assert.equal(page.initialsOf('   '), '?');

  const group = (n) => n.toLocaleString('en-US');
  const credits = [
    ['http://127.0.0.1:8787', { remaining: 1234567 }, '127.0.0.1:8787 · 1,234,567 credits left'],
    ['https://api.example.com', { remaining: 0 }, 'api.example.com · 0 credits left'],
    ['https://api.example.com', {}, 'api.example.com · Unlimited'],
    ['https://api.example.com', { remaining: null }, 'api.example.com · Unlimited'],
    ['https://api.example.com', undefined, 'api.example.com'],
    ['not a url', { remaining: 5 }, '5 credits left'],
    ['', undefined, ''],
  ];
  for (const [url, profile, line] of credits) {
    assert.equal(page.creditsLine(url, profile, group), line, `${url} ${JSON.stringify(profile)}`);
  }
});

test('only the two network texts of the start-up account check are shown at the gate', () => {
  assert.equal(page.isNetworkFailure('Could not reach the server'), true);
  assert.equal(page.isNetworkFailure('The server did not answer in time'), true);
  for (const text of ['Invalid token', 'HTTP 401', '', undefined]) assert.equal(page.isNetworkFailure(text), false);
});

test('the start choice and its detail line', () => {
  const info = page.startInfoFrom([
    { title: '', messageCount: 0 },
    { title: 'Design <b>review</b>', messageCount: 4 },
    { title: 'Older', messageCount: 2 },
    { title: 'Broken', messageCount: '3' },
  ]);
  assert.deepEqual({ ...info }, { continueTitle: 'Design <b>review</b>', count: 2 });
  assert.deepEqual({ ...page.startInfoFrom([]) }, { continueTitle: 'Last chat', count: 0 });
  assert.deepEqual({ ...page.startInfoFrom([{ messageCount: 1 }]) }, { continueTitle: 'Last chat', count: 1 });
  assert.equal(page.startInfoFrom(undefined).count, 0);

  const cases = [
    ['new', info, 'Nothing carried over'],
    ['', info, 'Nothing carried over'],
    ['continue', info, 'Continuing “Design <b>review</b>”'],
    ['history', { continueTitle: 'x', count: 1 }, '1 saved chat, pick when you start'],
    ['history', { continueTitle: 'x', count: 100 }, '100 saved chats, pick when you start'],
  ];
  for (const [picked, i, text] of cases) assert.equal(page.startDetailText(picked, i), text, picked);
});

test('the history count is the store\'s count of saved chats, not the length of the page read', () => {
  const page100 = Array.from({ length: 100 }, (_, i) => ({ title: 'c' + i, messageCount: 1 }));
  const rows = [
    [page100, 250, 250],
    [page100, 100, 100],
    [page100.slice(0, 3), 3, 3],
    // A reply without the store's count, or one that cannot be right, counts the page.
    [page100, undefined, 100],
    [page100, 99, 100],
    [page100, 2.5, 100],
  ];
  for (const [list, withMessages, count] of rows) {
    assert.equal(page.startInfoFrom(list, withMessages).count, count, String(withMessages));
  }
  const failed = { continueTitle: 'Last chat', count: 0, error: 'The conversation history could not be read (Not a directory)' };
  for (const picked of ['new', 'continue', 'history']) assert.equal(page.startDetailText(picked, failed), failed.error);
});

test('the start payload carries every choice of the page in order, null for what was left out', () => {
  const files = [{ name: 'a.md', content: 'x', charCount: 1 }];
  const resume = { parsed: true, rawText: 'CV' };
  const full = page.buildStartPayload({
    choiceShown: true,
    picked: 'continue',
    model: 'gpt-4o',
    language: 'de',
    translateTo: '',
    chatMode: 'interview',
    resumeData: resume,
    jobDescription: '  Senior engineer \n',
    customInstructions: ' Be brief ',
    extraInfo: '\tBackground ',
    additionalInfo: ' Notes ',
    extraFiles: files,
    autoListen: true,
    showTranscript: false,
    minimizeToTray: true,
    startWithSystem: false,
  });
  assert.deepEqual(Object.keys(full), [
    'conversation', 'model', 'language', 'translateTo', 'chatMode', 'resumeData', 'jobDescription',
    'customInstructions', 'extraInfo', 'additionalInfo', 'extraFiles', 'autoListen', 'showTranscript',
    'minimizeToTray', 'startWithSystem',
  ]);
  assert.deepEqual(JSON.parse(JSON.stringify(full)), {
    conversation: 'continue',
    model: 'gpt-4o',
    language: 'de',
    translateTo: '',
    chatMode: 'interview',
    resumeData: resume,
    jobDescription: 'Senior engineer',
    customInstructions: 'Be brief',
    extraInfo: 'Background',
    additionalInfo: 'Notes',
    extraFiles: files,
    autoListen: true,
    showTranscript: false,
    minimizeToTray: true,
    startWithSystem: false,
  });

  // A hidden start choice starts a new chat whatever was left checked; nothing read is null.
  const empty = page.buildStartPayload({ choiceShown: false, picked: 'history' });
  assert.deepEqual(JSON.parse(JSON.stringify(empty)), {
    conversation: 'new',
    model: null,
    language: null,
    translateTo: null,
    chatMode: null,
    resumeData: null,
    jobDescription: null,
    customInstructions: null,
    extraInfo: null,
    additionalInfo: null,
    extraFiles: null,
    autoListen: null,
    showTranscript: null,
    minimizeToTray: null,
    startWithSystem: null,
  });
  assert.equal(page.buildStartPayload({ choiceShown: true, picked: '' }).conversation, 'new');
  assert.equal(page.buildStartPayload({ choiceShown: true, picked: 'history' }).conversation, 'history');
});

test('after a session the page takes only what the bar stored differently from what it had', () => {
  const seen = { chatMode: 'general', model: 'echo-small' };
  for (const [stored, changed] of [
    [{ chatMode: 'coding', model: 'echo-small', theme: 'dark' }, { chatMode: 'coding' }],
    [{ chatMode: 'general', model: 'echo-large' }, { model: 'echo-large' }],
    [{ chatMode: 'meeting', model: 'echo-text' }, { chatMode: 'meeting', model: 'echo-text' }],
    [{ chatMode: 'general', model: 'echo-small' }, {}],
    // Nothing stored, or a store that could not be read, changes nothing on the page.
    [{ chatMode: '', model: null }, {}],
    [{}, {}],
    [{ success: false, error: 'no keyring' }, {}],
    [null, {}],
  ]) {
    assert.deepEqual(JSON.parse(JSON.stringify(page.barSettingsChanged(seen, stored))), changed, JSON.stringify(stored));
  }
  assert.deepEqual(JSON.parse(JSON.stringify(page.barSettingsChanged(null, { chatMode: 'coding' }))), {});
});

test('update banner texts', () => {
  assert.equal(
    page.updateAvailableText({ latest: '1.2.0', current: '1.1.10' }),
    'Update available: v1.2.0 (you have v1.1.10)'
  );
  assert.equal(page.downloadingText(), 'Downloading update…');
  assert.equal(page.downloadingText(42), 'Downloading update… 42%');
  const results = [
    [{ ok: true, path: '/tmp/x.AppImage', revealed: true }, 'Downloaded and checked. The file is ready in the folder that just opened.'],
    [{ ok: true, path: '/tmp/x.deb', launched: true }, 'Downloaded and checked. The installer is opening.'],
    [{ ok: false, error: 'The download did not match its checksum and was discarded.' }, 'The download did not match its checksum and was discarded.'],
    [{ ok: false }, 'Could not download the update.'],
    [null, 'Could not download the update.'],
  ];
  for (const [reply, text] of results) assert.equal(page.downloadResultText(reply), text);
  // A build the desktop could not open or show: where the file is, never "opening".
  const unopened = new Set(['/tmp/v/x.deb', '/tmp/v/x.AppImage']);
  const unopenedCases = [
    [{ ok: true, path: '/tmp/v/x.deb', launched: true },
      'Downloaded and checked, but nothing could open the installer. The file is at /tmp/v/x.deb'],
    [{ ok: true, path: '/tmp/w/x.deb', launched: true }, 'Downloaded and checked. The installer is opening.'],
    [{ ok: true, path: '/tmp/v/x.AppImage', revealed: true },
      'Downloaded and checked, but its folder could not be opened. The file is at /tmp/v/x.AppImage'],
    [{ ok: false, path: '/tmp/v/x.deb', error: 'gone' }, 'gone'],
  ];
  for (const [reply, text] of unopenedCases) assert.equal(page.downloadResultText(reply, unopened), text);
  assert.equal(
    page.browserNotOpenedText('http://s/auth/google?from=app&port=1&nonce=ab'),
    'Your browser could not be opened. To finish signing in, open this address in a browser: ' +
      'http://s/auth/google?from=app&port=1&nonce=ab'
  );
});

test('theme: only "light" is light; the sharing texts fall back to the Linux ones', () => {
  for (const [pref, eff] of [['light', 'light'], ['dark', 'dark'], ['system', 'dark'], [undefined, 'dark'], ['Light', 'dark']]) {
    assert.equal(page.effectiveTheme(pref), eff, String(pref));
  }
  const table = { linux: 'L' };
  assert.equal(page.shareText(table, 'linux'), 'L');
  assert.equal(page.shareText(table, 'haiku'), 'L');
});

test('escapeHtml turns the five markup characters into entities', () => {
  assert.equal(page.escapeHtml(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(page.escapeHtml(null), '');
});
