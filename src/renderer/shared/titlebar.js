// Binds the minimise and close buttons of a window's title bar to the page API. Neither window
// has a maximise button.
(function (root) {
  'use strict';

  // opts.mode: "setup" (the default) or "overlay". Close hides the overlay (it stays reachable
  // from the tray and the shortcuts); in the setup page it closes the window, which the native
  // side turns into hiding or quitting.
  function initTitlebar(opts) {
    const mode = opts && opts.mode === 'overlay' ? 'overlay' : 'setup';
    const api = root.Vantrelo;
    const doc = root.document;
    const call = (method) => {
      if (api && typeof api[method] === 'function') api[method]();
    };
    const minimize = doc.getElementById('tb-minimize');
    if (minimize) minimize.addEventListener('click', () => call('minimize'));
    const close = doc.getElementById('tb-close');
    if (close) close.addEventListener('click', () => call(mode === 'overlay' ? 'hide' : 'closeWindow'));
  }

  if (typeof module !== 'undefined' && module.exports) module.exports = initTitlebar;
  else root.initTitlebar = initTitlebar;
})(typeof globalThis !== 'undefined' ? globalThis : this);
