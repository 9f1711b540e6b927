// Names of the model capabilities the back end reports, and the badges the setup page shows on
// its model cards.
(function (root) {
  'use strict';

  const CAPABILITY_LABELS = Object.freeze({
    vision: Object.freeze({ label: 'Vision', title: 'Can read screenshots and images' }),
    audio: Object.freeze({ label: 'Audio', title: 'Accepts audio input natively' }),
    stt: Object.freeze({ label: 'STT', title: 'Can transcribe speech' }),
    reasoning: Object.freeze({ label: 'Reasoning', title: 'Extended reasoning model' }),
  });

  // Stroke icons on a 24 x 24 view box.
  const ICONS = {
    // a picture frame: rounded square, a small sun, a mountain line
    vision:
      '<rect x="3" y="4" width="18" height="16" rx="3"/><circle cx="9" cy="10" r="1.75"/>' +
      '<path d="M21 16l-5-5-8 9"/>',
    // a speaker with two sound waves
    audio:
      '<path d="M4 9.5h3.5L12 6v12l-4.5-3.5H4z"/><path d="M15.5 9.5a3.5 3.5 0 0 1 0 5"/>' +
      '<path d="M18 7a7 7 0 0 1 0 10"/>',
    // a microphone on a stand
    stt:
      '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0"/>' +
      '<path d="M12 17.5V21M9 21h6"/>',
    // a small circle with eight rays
    reasoning:
      '<circle cx="12" cy="12" r="3"/>' +
      '<path d="M12 3v2.5M12 18.5V21M3 12h2.5M18.5 12H21M5.6 5.6l1.8 1.8M16.6 16.6l1.8 1.8' +
      'M5.6 18.4l1.8-1.8M16.6 7.4l1.8-1.8"/>',
  };

  const SHOWN = ['vision', 'reasoning'];

  function escapeHtml(value) {
    return String(value == null ? '' : value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function iconSvg(key) {
    return (
      '<svg class="cap-badge__icon" viewBox="0 0 24 24" aria-hidden="true" fill="none" ' +
      'stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">' +
      ICONS[key] +
      '</svg>'
    );
  }

  function renderCapabilityBadges(caps, compact) {
    if (caps == null) return '';
    return SHOWN.map((key) => {
      const info = CAPABILITY_LABELS[key];
      const classes = ['cap-badge', caps[key] ? 'cap-badge--on' : 'cap-badge--off'];
      if (compact) classes.push('cap-badge--icon');
      const content = compact ? iconSvg(key) : escapeHtml(info.label);
      return (
        '<span class="' + classes.join(' ') + '" aria-label="' + escapeHtml(info.title) + '">' +
        content +
        '</span>'
      );
    }).join('');
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = { CAPABILITY_LABELS, renderCapabilityBadges };
  } else {
    root.CAPABILITY_LABELS = CAPABILITY_LABELS;
    root.renderCapabilityBadges = renderCapabilityBadges;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this);
