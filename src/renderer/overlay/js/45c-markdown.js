// An answer as sanitised markdown, in the layout its text takes.

const MARKDOWN_SANITIZE = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: [
    'style', 'form', 'input', 'button', 'textarea', 'select', 'option', 'iframe', 'frame',
    'object', 'embed', 'link', 'meta', 'base', 'svg', 'math',
  ],
  FORBID_ATTR: ['style', 'srcset', 'formaction', 'action'],
};

// Inline pictures (screenshots, pasted images) show; anything else an answer points at does not.
const SHOWN_IMAGE_SOURCE = /^data:image\/(png|jpg|jpeg|gif|webp);base64,/i;

function markdownAvailable() {
  return (
    typeof marked !== 'undefined' &&
    typeof marked.parse === 'function' &&
    typeof DOMPurify !== 'undefined' &&
    typeof DOMPurify.sanitize === 'function' &&
    DOMPurify.isSupported !== false
  );
}

function plainTextHtml(text) {
  return '<p>' + escapeHtml(text).replace(/\n/g, '<br>') + '</p>';
}

// The whole text in one pass: markdown whose meaning spans blank lines (reference links
// defined further down, loose lists, a list item holding a fenced block) only reads right
// whole. Without both libraries, or when they fail, the text escaped: no raw HTML is ever
// trusted.
// `links`: definitions from outside the text (a card's text, read apart from its answer).
function renderMarkdown(md, links) {
  const text = md === null || md === undefined ? '' : String(md);
  if (!markdownAvailable()) return plainTextHtml(text);
  try {
    const html = links && Object.keys(links).length ? parseWithLinks(text, links) : marked.parse(text);
    return DOMPurify.sanitize(html, MARKDOWN_SANITIZE);
  } catch (e) {
    console.warn('[overlay] markdown:', errorMessage(e));
    return plainTextHtml(text);
  }
}

// marked's reading of `text` with the given definitions known beforehand; the text's own
// definitions do not replace them, as a later definition of a label does not in one text.
function parseWithLinks(text, links) {
  const lexer = new marked.Lexer(markedOptions());
  Object.assign(lexer.tokens.links, links);
  return marked.Parser.parse(lexer.lex(text), markedOptions());
}

// Once at load: drop the source of every image that is not an inline picture.
function installSanitizerHooks() {
  if (typeof DOMPurify === 'undefined' || typeof DOMPurify.addHook !== 'function') return;
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName !== 'IMG' || !node.hasAttribute('src')) return;
    if (!SHOWN_IMAGE_SOURCE.test(node.getAttribute('src').trim())) node.removeAttribute('src');
  });
}

function renderAiContent(text) {
  if (!text) return '';
  const layout = answerLayout(text);
  if (layout === 'star') return renderStarCards(text);
  if (layout === 'coding') return renderCodingPanels(text);
  return renderMarkdown(text);
}

if (typeof module !== 'undefined') {
  module.exports = {
    MARKDOWN_SANITIZE,
    SHOWN_IMAGE_SOURCE,
    renderMarkdown,
    renderAiContent,
    installSanitizerHooks,
  };
}
