// Code blocks in answers: their colouring, the grammars made ready ahead of it, and their
// Copy / Expand / Download actions.

const CODE_CLAMP_LINES = 18;
const COPY_RESET_OK_MS = 1400;
const COPY_RESET_FAIL_MS = 2400;

const CODE_EXTENSIONS = {
  text: 'txt',
  javascript: 'js',
  typescript: 'ts',
  python: 'py',
  markdown: 'md',
  bash: 'sh',
  shell: 'sh',
  yaml: 'yml',
  csharp: 'cs',
  ruby: 'rb',
  rust: 'rs',
  kotlin: 'kt',
  golang: 'go',
};

function blockLanguage(className) {
  const m = /(?:^|\s)language-([A-Za-z0-9_-]+)/.exec(className || '');
  const lang = m ? m[1] : '';
  if (!lang || ['undefined', 'plaintext', 'nohighlight', 'plain'].includes(lang.toLowerCase())) return 'text';
  return lang;
}

function countCodeLines(text) {
  return String(text).replace(/\n$/, '').split('\n').length;
}

function hasLineLongerThan(text, max) {
  const s = String(text);
  if (s.length <= max) return false;
  for (let from = 0; from < s.length; ) {
    const nl = s.indexOf('\n', from);
    const end = nl < 0 ? s.length : nl;
    if (end - from > max) return true;
    from = end + 1;
  }
  return false;
}

function codeBlockLabel(lang, lines) {
  return lines > CODE_CLAMP_LINES ? `${lang} · ${lines} lines` : lang;
}

function snippetFileName(lang) {
  const key = String(lang || 'text').toLowerCase();
  return 'snippet.' + (CODE_EXTENSIONS[key] || key);
}

function highlightBlock(code, lang) {
  if (typeof hljs === 'undefined' || typeof hljs.highlightElement !== 'function') return;
  // A language this build lacks is left uncoloured rather than guessed.
  if (lang !== 'text' && typeof hljs.getLanguage === 'function' && !hljs.getLanguage(lang)) return;
  try {
    hljs.highlightElement(code);
  } catch (e) {
    console.warn('[overlay] highlight:', errorMessage(e));
  }
}

// A language's grammar is compiled at its first use, which takes a paint tens of milliseconds
// (a block without a language is matched against every grammar). The fences of a streaming
// answer name their language before the block shows: each grammar it needs is made ready in a
// task of its own, one a task, so the paint that shows the block only colours it.
const primeQueue = [];
let primeTimer = 0;

function primeNextGrammar() {
  primeTimer = 0;
  const lang = primeQueue.shift();
  if (lang === undefined || typeof hljs === 'undefined') return;
  try {
    hljs.highlight('', { language: lang, ignoreIllegals: true });
  } catch (e) {
    console.warn('[overlay] highlight:', errorMessage(e));
  }
  if (primeQueue.length) primeTimer = setTimeout(primeNextGrammar, 0);
}

function primeGrammar(lang) {
  if (typeof hljs === 'undefined' || typeof hljs.getLanguage !== 'function' || typeof hljs.highlight !== 'function') return;
  // What highlightBlock does with the block: a named language this build has, or every one.
  const names = lang === 'text' ? (typeof hljs.listLanguages === 'function' ? hljs.listLanguages() : []) : [lang];
  for (const name of names) {
    const grammar = hljs.getLanguage(name);
    if (!grammar || grammar.isCompiled || primeQueue.includes(name)) continue;
    primeQueue.push(name);
  }
  if (primeQueue.length && !primeTimer) primeTimer = setTimeout(primeNextGrammar, 0);
}

// Longest line looked at for a fence: its marks, indent and language name.
const FENCE_LINE_MAX = 64;
const FENCE_LINE = /^[ \t>]*(`{3,}|~{3,})[ \t]*([^\s`]*)/;

// Feeds text a piece at a time and primes the grammar each opening fence names. Only the new
// text and the start of its first line are looked at. Fences are paired roughly (a wrong guess
// only primes a grammar early or not at all).
function makeFenceWatcher() {
  let line = '';
  let long = false; // the line so far is too long to be a fence
  let open = ''; // the marks of the fence open now
  // `ended`: the line is complete. A paint may show an opening fence before its line ends: a
  // name the highlighter knows is primed at once.
  function look(ended) {
    const m = long ? null : FENCE_LINE.exec(line);
    if (!m) return;
    if (open) {
      if (ended && !m[2] && m[1][0] === open[0] && m[1].length >= open.length) open = '';
      return;
    }
    // Without a language the block is matched against every grammar; with "plaintext" and
    // the like, against none.
    const lang = m[2] ? blockLanguage('language-' + m[2]) : 'text';
    if (ended) open = m[1];
    if (ended ? !m[2] || lang !== 'text' : lang !== 'text') primeGrammar(lang);
  }
  return (text) => {
    let from = 0;
    for (;;) {
      const nl = text.indexOf('\n', from);
      if (!long) {
        line += text.slice(from, Math.min(nl < 0 ? text.length : nl, from + FENCE_LINE_MAX + 1));
        long = line.length > FENCE_LINE_MAX;
      }
      look(nl >= 0);
      if (nl < 0) return;
      line = '';
      long = false;
      from = nl + 1;
    }
  };
}

function enhanceCodeBlocksForElement(el) {
  if (!el) return;
  for (const code of el.querySelectorAll('pre code')) {
    const pre = code.closest('pre');
    if (!pre || pre.querySelector(':scope > .code-block__header')) continue;
    // Read before highlighting, which writes its own guess into the class list.
    const lang = blockLanguage(code.className);
    // A line too long to lay out at once (minified code, a blob) wraps, so that it can be shown a
    // piece at a time, and is left uncoloured: colouring it would hold the page for seconds.
    const longLines = hasLineLongerThan(code.textContent, longTextChars);
    pre.classList.toggle('long-lines', longLines);
    if (!longLines) highlightBlock(code, lang);
    const lines = countCodeLines(code.textContent);
    const clamped = lines > CODE_CLAMP_LINES;
    pre.classList.toggle('clamped', clamped);

    const header = document.createElement('div');
    header.className = 'code-block__header';
    header.innerHTML =
      `<span class="code-block__lang">${escapeHtml(codeBlockLabel(lang, lines))}</span>` +
      '<div class="code-block__actions">' +
      '<button type="button" class="code-block__btn" data-action="copy">Copy</button>' +
      (clamped ? '<button type="button" class="code-block__btn" data-action="expand">Expand</button>' : '') +
      '<button type="button" class="code-block__btn" data-action="download">Download</button>' +
      '</div>';
    pre.insertBefore(header, pre.firstChild);
    for (const btn of header.querySelectorAll('.code-block__btn')) {
      btn.addEventListener('click', () => handleCodeAction(btn, pre, code, lang));
    }
  }
}

function enhanceCodeBlocks() {
  enhanceCodeBlocksForElement(dom.chat);
}

const copyResetTimers = new WeakMap();

async function copyCode(btn, text) {
  clearTimeout(copyResetTimers.get(btn));
  let ok = false;
  try {
    const reply = await api.copyText(text);
    ok = !!(reply && reply.success === true);
  } catch (e) {
    ok = false;
  }
  btn.textContent = ok ? 'Copied' : 'Copy failed';
  btn.classList.toggle('is-ok', ok);
  btn.classList.toggle('is-err', !ok);
  copyResetTimers.set(
    btn,
    setTimeout(
      () => {
        btn.textContent = 'Copy';
        btn.classList.remove('is-ok', 'is-err');
      },
      ok ? COPY_RESET_OK_MS : COPY_RESET_FAIL_MS
    )
  );
}

// Offered as a download; the shell saves it into the user's download folder.
function downloadText(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type: type || 'text/plain' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}

function handleCodeAction(btn, pre, code, lang) {
  const action = btn.dataset.action;
  // The block's whole text, also while a long one is still being shown.
  flushLongTexts(code);
  if (action === 'copy') {
    copyCode(btn, code.textContent);
  } else if (action === 'expand') {
    const expanded = pre.classList.toggle('expanded');
    btn.textContent = expanded ? 'Collapse' : 'Expand';
  } else if (action === 'download') {
    downloadText(snippetFileName(lang), code.textContent);
  }
}

if (typeof module !== 'undefined') {
  module.exports = {
    blockLanguage,
    countCodeLines,
    hasLineLongerThan,
    codeBlockLabel,
    snippetFileName,
    makeFenceWatcher,
  };
}
