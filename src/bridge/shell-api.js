// The shell's page API, injected before the bridge: invoke a native command, listen for events
// pushed to this window, start a window drag. Native commands go to the script message handler
// of the same name (with reply); pushed events arrive as CustomEvents on this window with the
// payload as `detail`.
//
// The shell runs this script inside a function whose parameter `callKey` only the scripts it
// injects into the top frame know. Every message to a native command begins with it, so nothing
// else (a frame inside the page, or page code posting to WebKit's handlers itself) can call.
(function () {
  'use strict';
  if (window.__vantreloShell) return;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // Taken before any page script runs, so a page cannot stand in for them and read the key.
  const apply = Reflect.apply;
  const handlers = {};
  for (const name of ['ipc', 'drag']) {
    try {
      const handler = window.webkit.messageHandlers[name];
      if (handler) handlers[name] = { handler: handler, postMessage: handler.postMessage };
    } catch (e) {}
  }

  // Rejections reach callers as the plain text the native side gave.
  const rejectAsText = (e) => Promise.reject(errorText(e));

  // One promise step per call: the reply is taken (`onReply`) and a rejection turned into its
  // text in the same step.
  function post(name, text, onReply) {
    let pending;
    try {
      const h = handlers[name];
      if (!h) throw new Error('Command ' + name + ' not found');
      pending = apply(h.postMessage, h.handler, [callKey + text]);
    } catch (e) {
      return rejectAsText(e);
    }
    return Promise.resolve(pending).then(onReply, rejectAsText);
  }

  function listen(event, handler) {
    const fn = (e) => handler({ event: event, payload: e.detail === undefined ? null : e.detail });
    window.addEventListener(event, fn);
    return Promise.resolve(function unlisten() {
      window.removeEventListener(event, fn);
    });
  }

  const parseReply = (reply) => (typeof reply === 'string' ? JSON.parse(reply) : reply);

  // Commands travel as JSON text both ways: strings cross into the engine far more cheaply
  // than objects.
  function invoke(cmd, args) {
    const text = JSON.stringify(args === undefined ? null : args);
    return post(cmd, text, parseReply);
  }

  const api = Object.freeze({
    invoke: invoke,
    listen: listen,
    startDragging: () => post('drag', ''),
  });
  Object.defineProperty(window, '__vantreloShell', {
    value: api,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
