// Rendered answers kept for the next whole paint.

const RENDER_CACHE_MAX = 200;
const RENDER_CACHE_MAX_CHARS = 100000;

// A least-recently-used map of rendered answers. A finished message never changes, so a
// whole paint parses only what is new.
function makeRenderCache(render, max, maxChars) {
  const entries = new Map();
  return {
    render(text) {
      // A picture's markup carries its whole data URI: caching it would keep a second copy.
      if (!text || text.length > maxChars || text.includes('data:image/')) return render(text);
      if (entries.has(text)) {
        const html = entries.get(text);
        entries.delete(text);
        entries.set(text, html);
        return html;
      }
      const html = render(text);
      if (entries.size >= max) entries.delete(entries.keys().next().value);
      entries.set(text, html);
      return html;
    },
    clear() {
      entries.clear();
    },
    get size() {
      return entries.size;
    },
  };
}

const renderCache = makeRenderCache((text) => renderAiContent(text), RENDER_CACHE_MAX, RENDER_CACHE_MAX_CHARS);

function renderAiContentCached(text) {
  return renderCache.render(text);
}

if (typeof module !== 'undefined') {
  module.exports = { makeRenderCache };
}
