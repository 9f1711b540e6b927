// The shell's page API, injected before the bridge: invoke a native command, listen for events
// pushed to this window, start a window drag. Native commands go to the script message handler
// of the same name (with reply); pushed events arrive as CustomEvents on this window with the
// payload as `detail`.
(function () {
  'use strict';
  if (window.__vantreloShell) return;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function post(handler, message) {
    let pending;
    try {
      pending = window.webkit.messageHandlers[handler].postMessage(message);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    // Rejections reach callers as the plain text the native side gave.
    return Promise.resolve(pending).catch((e) => Promise.reject(errorText(e)));
  }

  function listen(event, handler) {
    const fn = (e) => handler({ event: event, payload: e.detail === undefined ? null : e.detail });
    window.addEventListener(event, fn);
    return Promise.resolve(function unlisten() {
      window.removeEventListener(event, fn);
    });
  }

  // Commands travel as JSON text both ways: strings cross into the engine far more cheaply
  // than objects.
  function invoke(cmd, args) {
    const text = JSON.stringify(args === undefined ? null : args);
    return post(cmd, text).then((reply) => (typeof reply === 'string' ? JSON.parse(reply) : reply));
  }

  const api = Object.freeze({
    invoke: invoke,
    listen: listen,
    startDragging: () => post('drag', null),
  });
  Object.defineProperty(window, '__vantreloShell', {
    value: api,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
