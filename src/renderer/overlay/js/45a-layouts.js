// The interview and coding layouts of an answer: the STAR sections as cards, the coding
// sections as panels above the whole answer, each section read as markdown on its own.

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

function sectionPattern(words, stops) {
  const alt = (list) => list.map(escapeRegExp).join('|');
  return new RegExp(
    '\\*\\*(?:' + alt(words) + '):\\*\\*\\s*([\\s\\S]*?)(?=\\*\\*(?:' + alt(stops) + '):|\\n[ \\t]*\\n|$)',
    'i'
  );
}

// `head` and `stop` are the label and what ends the section, for finding them as text arrives.
function section(key, label, words, stops) {
  const alt = (list) => list.map(escapeRegExp).join('|');
  return {
    key,
    label,
    pattern: sectionPattern(words, stops),
    head: new RegExp('\\*\\*(?:' + alt(words) + '):\\*\\*', 'i'),
    stop: new RegExp('\\*\\*(?:' + alt(stops) + '):|\\n[ \\t]*\\n', 'i'),
  };
}

const STAR_SECTIONS = [
  section('situation', 'Situation', ['Situation', 'S'], ['Task', 'Action', 'Result', 'T', 'A', 'R']),
  section('task', 'Task', ['Task', 'T'], ['Action', 'Result', 'Situation', 'A', 'R', 'S']),
  section('action', 'Action', ['Action', 'A'], ['Result', 'Situation', 'Task', 'R', 'S', 'T']),
  section('result', 'Result', ['Result', 'R'], ['Situation', 'Task', 'Action', 'S', 'T', 'A']),
];

const CODING_STOPS = ['Problem', 'Approach', 'Complexity', 'Code', 'Test', 'Optimization'];
const CODING_SECTIONS = [
  section('problem', 'Problem', ['Problem'], CODING_STOPS.filter((w) => w !== 'Problem')),
  section('approach', 'Approach', ['Approach'], CODING_STOPS.filter((w) => w !== 'Approach')),
  section('complexity', 'Complexity', ['Complexity', 'Time/Space'], CODING_STOPS.filter((w) => w !== 'Complexity')),
  section('test', 'Test Cases', ['Test Case', 'Test Cases', 'Test', 'Tests'], CODING_STOPS.filter((w) => w !== 'Test')),
  section(
    'optimization',
    'Optimization',
    ['Optimization', 'Follow-up', 'Follow up', 'Followup'],
    CODING_STOPS.filter((w) => w !== 'Optimization')
  ),
];

// Each section's content, or null where its label is not in the text.
function findSections(text, sections) {
  return sections.map((s) => {
    const m = s.pattern.exec(text);
    return { key: s.key, label: s.label, content: m ? m[1] : null };
  });
}

// Which layout an answer takes: "star", "coding" or "markdown".
function answerLayout(text) {
  if (STAR_SECTIONS.some((s) => s.pattern.test(text))) return 'star';
  if (CODING_SECTIONS.some((s) => s.pattern.test(text))) return 'coding';
  return 'markdown';
}

// `links`: the link definitions of the whole answer, which a card's text may name.
function sectionCards(found, kind, links) {
  return found
    .filter((s) => s.content !== null && s.content.trim())
    .map(
      (s) =>
        `<div class="${kind} ${kind}--${s.key}"><div class="${kind}__label">${escapeHtml(s.label)}</div>` +
        `<div class="${kind}__body">${renderMarkdown(s.content.trim(), links)}</div></div>`
    );
}

// Only the sections show; text outside them does not.
function renderStarCards(text) {
  const cards = sectionCards(findSections(text, STAR_SECTIONS), 'star-card', linkDefinitionsOf(text));
  if (!cards.length) return renderMarkdown(text);
  return '<div class="star-cards">' + cards.join('') + '</div>';
}

// The panels, then the whole answer.
function renderCodingPanels(text) {
  const panels = sectionCards(findSections(text, CODING_SECTIONS), 'coding-panel', linkDefinitionsOf(text));
  if (!panels.length) return renderMarkdown(text);
  return '<div class="coding-panels">' + panels.join('') + '</div>' + renderMarkdown(text);
}

if (typeof module !== 'undefined') {
  module.exports = { findSections, answerLayout, STAR_SECTIONS, CODING_SECTIONS };
}
