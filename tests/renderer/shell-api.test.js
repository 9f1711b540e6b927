'use strict';
// The page side of the shell's page API, with WebKit's message handlers played by the test.
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { SHELL_API, BRIDGE, settle, CustomEvent } = require('./harness');

// The shell runs its scripts inside a function that hands them the key of the page commands.
const KEY = '0123456789abcdef0123456789abcdef';
const asTheShellRunsIt = (script) => `(function (callKey) {\n${script}\n})(${JSON.stringify(KEY)});`;

function page(handlers) {
  const target = new EventTarget();
  const posted = [];
  const messageHandlers = {};
  for (const [name, reply] of Object.entries(handlers)) {
    messageHandlers[name] = {
      postMessage(message) {
        posted.push({ name, message: JSON.parse(JSON.stringify(message)) });
        return typeof reply === 'function' ? reply(message) : Promise.resolve(reply);
      },
    };
  }
  const sandbox = {
    webkit: { messageHandlers },
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
    dispatchEvent: target.dispatchEvent.bind(target),
    CustomEvent,
    navigator: { userAgent: 'X11; Linux' },
    document: { addEventListener() {} },
    console: { warn() {}, error() {}, log() {} },
    btoa,
    atob,
  };
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  vm.runInContext(asTheShellRunsIt(SHELL_API), sandbox);
  return { sandbox, posted, shell: sandbox.__vantreloShell };
}

test('invoke posts the key and JSON text to the handler of the command and resolves with its parsed reply', async () => {
  const cases = [
    ['a JSON text reply', '{"ok":1}', { ok: 1 }],
    ['a JSON text string', '"plain"', 'plain'],
    ['a JSON null', 'null', null],
    ['an object reply', { ok: 1 }, { ok: 1 }],
  ];
  for (const [name, reply, want] of cases) {
    const p = page({ ipc: reply });
    const got = await p.shell.invoke('ipc', { channel: 'vantrelo:getConfig', args: [] });
    assert.deepEqual(JSON.parse(JSON.stringify(got)), want, name);
    assert.deepEqual(p.posted, [{ name: 'ipc', message: KEY + '{"channel":"vantrelo:getConfig","args":[]}' }], name);
  }
});

test('rejections become plain text', async () => {
  const cases = [
    ['an error object', () => Promise.reject(new Error('unknown channel vantrelo:x')), 'unknown channel vantrelo:x'],
    ['a string', () => Promise.reject('refused'), 'refused'],
    ['a throwing handler', () => { throw new Error('gone'); }, 'gone'],
  ];
  for (const [name, reply, want] of cases) {
    const p = page({ ipc: reply });
    await assert.rejects(p.shell.invoke('ipc', {}), (e) => e === want, name);
  }
  const none = page({});
  await assert.rejects(none.shell.invoke('ipc', {}), (e) => typeof e === 'string');
});

test('listen hears the CustomEvents pushed to this window until unlistened', async () => {
  const p = page({});
  const got = [];
  const unlisten = await p.shell.listen('vantrelo:llmChunk', (e) => got.push(e));
  p.sandbox.dispatchEvent(new CustomEvent('vantrelo:llmChunk', { detail: { text: 'a' } }));
  p.sandbox.dispatchEvent(new CustomEvent('vantrelo:other', { detail: 1 }));
  unlisten();
  p.sandbox.dispatchEvent(new CustomEvent('vantrelo:llmChunk', { detail: { text: 'b' } }));
  assert.deepEqual(JSON.parse(JSON.stringify(got)), [{ event: 'vantrelo:llmChunk', payload: { text: 'a' } }]);
});

test('a drag posts the key alone to the drag handler', async () => {
  const p = page({ drag: undefined });
  await p.shell.startDragging();
  assert.deepEqual(p.posted, [{ name: 'drag', message: KEY }]);
});

test('a page that replaces the handlers after the API started cannot see the key', async () => {
  const p = page({ ipc: 'null' });
  const seen = [];
  vm.runInContext(
    `window.webkit.messageHandlers.ipc = { postMessage: (m) => { seen.push(m); return 'null'; } };
     Function.prototype.apply = function () { seen.push('apply'); };`,
    Object.assign(p.sandbox, { seen }),
  );
  await p.shell.invoke('ipc', { channel: 'vantrelo:getConfig', args: [] });
  assert.deepEqual(seen, []);
  assert.equal(p.posted.length, 1);
});

test('the page API cannot be replaced by a page', () => {
  const p = page({});
  vm.runInContext('try { window.__vantreloShell = null; } catch (e) {}', p.sandbox);
  assert.equal(p.sandbox.__vantreloShell, p.shell);
  vm.runInContext(asTheShellRunsIt(SHELL_API), p.sandbox);
  assert.equal(p.sandbox.__vantreloShell, p.shell);
});

test('the bridge runs on the real page API end to end', async () => {
  // Plays the native side: JSON text in, JSON text out.
  const native = (text) => {
    assert.ok(text.startsWith(KEY));
    const m = JSON.parse(text.slice(KEY.length));
    return m.channel === 'vantrelo:me' ? Promise.reject(new Error('no token')) : JSON.stringify({ echo: m });
  };
  const p = page({ ipc: native });
  vm.runInContext(asTheShellRunsIt(BRIDGE), p.sandbox);
  const api = p.sandbox.Vantrelo;
  const reply = await api.conversations.rename('c1', undefined);
  assert.deepEqual(JSON.parse(JSON.stringify(reply)), { echo: { channel: 'vantrelo:conversation:rename', args: [{ id: 'c1' }] } });
  await assert.rejects(api.me(), (e) => e === 'no token');
  const got = [];
  api.onStatus((s) => got.push(s));
  await settle();
  p.sandbox.dispatchEvent(new CustomEvent('vantrelo:statusUpdate', { detail: 'Capturing screen...' }));
  assert.deepEqual(got, ['Capturing screen...']);
});
