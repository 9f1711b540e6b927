// The conversation history that travels with a question: inline images taken out of the text,
// the number of turns and characters capped, and a small budget of structured images kept on
// the newest turns. Pure: the messages it is given are never changed.
(function (root) {
  'use strict';

  const DEFAULT_MAX_TURNS = 16;
  const DEFAULT_MAX_CHARS = 24000;
  const DEFAULT_MAX_IMAGE_TURNS = 2;
  const DEFAULT_MAX_IMAGES = 3;
  // A markdown image whose target is a data URL; the bracketed text is its alt text.
  const INLINE_IMAGE = /!\[([^\]]*)\]\(\s*data:[^)]*\)/g;

  function stripDataUris(content) {
    if (typeof content !== 'string') return content;
    return content.replace(INLINE_IMAGE, (whole, alt) => {
      const label = alt.trim();
      return label ? '[image: ' + label + ']' : '[image]';
    });
  }

  function normalizeImage(img) {
    if (!img || typeof img.base64 !== 'string' || img.base64 === '') return null;
    return { base64: img.base64, mimeType: img.mimeType || 'image/png' };
  }

  function option(opts, name, fallback) {
    return opts && opts[name] != null ? opts[name] : fallback;
  }

  function clampHistory(history, opts) {
    if (!Array.isArray(history)) return [];
    const maxTurns = option(opts, 'maxTurns', DEFAULT_MAX_TURNS);
    const maxChars = option(opts, 'maxChars', DEFAULT_MAX_CHARS);
    const maxImageTurns = option(opts, 'maxImageTurns', DEFAULT_MAX_IMAGE_TURNS);
    const maxImages = option(opts, 'maxImages', DEFAULT_MAX_IMAGES);

    let entries = history.map((message) => {
      const m = message || {};
      const entry = { role: m.role, content: stripDataUris(m.content) };
      if (Array.isArray(m.images)) {
        const images = m.images.map(normalizeImage).filter((img) => img !== null);
        if (images.length > 0) entry.images = images;
      }
      return entry;
    });

    // slice(-0) would keep everything: a limit of 0 keeps nothing.
    if (entries.length > maxTurns) entries = maxTurns > 0 ? entries.slice(-maxTurns) : [];

    const length = (e) => (typeof e.content === 'string' ? e.content.length : 0);
    let total = entries.reduce((sum, e) => sum + length(e), 0);
    while (entries.length > 1 && total > maxChars) total -= length(entries.shift());

    let remaining = maxImages;
    for (let i = entries.length - 1; i >= 0; i--) {
      const e = entries[i];
      if (!e.images) continue;
      const fromNewest = entries.length - 1 - i;
      if (fromNewest >= maxImageTurns || remaining <= 0) {
        delete e.images;
        continue;
      }
      if (e.images.length > remaining) e.images = e.images.slice(-remaining);
      remaining -= e.images.length;
    }
    return entries;
  }

  const HistoryStrip = Object.freeze({
    DEFAULT_MAX_TURNS,
    DEFAULT_MAX_CHARS,
    DEFAULT_MAX_IMAGE_TURNS,
    DEFAULT_MAX_IMAGES,
    stripDataUris,
    normalizeImage,
    clampHistory,
  });

  if (typeof module !== 'undefined' && module.exports) module.exports = HistoryStrip;
  else root.HistoryStrip = HistoryStrip;
})(typeof globalThis !== 'undefined' ? globalThis : this);
