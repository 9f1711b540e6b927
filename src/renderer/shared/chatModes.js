// The seven chat modes both pages offer, and the check that maps any stored value to one of
// them. The native side knows the same seven and treats anything else as "general".
(function (root) {
  'use strict';

  const MODES = Object.freeze(
    [
      { id: 'general', label: 'Chat', title: 'Chat' },
      { id: 'meeting', label: 'Meeting', title: 'Meeting' },
      { id: 'interview', label: 'Interview', title: 'Interview' },
      { id: 'coding', label: 'Coding', title: 'Coding' },
      { id: 'translate', label: 'Translate', title: 'Translate' },
      { id: 'system', label: 'System design', title: 'System design' },
      { id: 'verbatim', label: 'Verbatim', title: 'Verbatim' },
    ].map(Object.freeze)
  );
  const DEFAULT_MODE = 'general';

  function isMode(id) {
    return typeof id === 'string' && MODES.some((m) => m.id === id);
  }

  function normalize(id) {
    return isMode(id) ? id : DEFAULT_MODE;
  }

  function get(id) {
    const wanted = normalize(id);
    return MODES.find((m) => m.id === wanted);
  }

  function labelOf(id) {
    return get(id).label;
  }

  function usesInterviewContext(id) {
    return normalize(id) === 'interview';
  }

  const ChatModes = Object.freeze({
    MODES,
    DEFAULT_MODE,
    isMode,
    normalize,
    get,
    labelOf,
    usesInterviewContext,
  });

  if (typeof module !== 'undefined' && module.exports) module.exports = ChatModes;
  else root.ChatModes = ChatModes;
})(typeof globalThis !== 'undefined' ? globalThis : this);
