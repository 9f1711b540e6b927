'use strict';
// The lists both pages, or a page and the native side, must agree on: chat modes, capability
// badges, speech languages.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const SHARED = path.resolve(__dirname, '../../src/renderer/shared');
const ChatModes = require(path.join(SHARED, 'chatModes.js'));
const { CAPABILITY_LABELS, renderCapabilityBadges } = require(path.join(SHARED, 'capabilities.js'));
const SpeechLanguages = require(path.join(SHARED, 'speechLanguages.js'));

test('chat modes: the seven, their names, and what any stored value maps to', () => {
  assert.deepEqual(
    ChatModes.MODES.map((m) => [m.id, m.label, m.title]),
    [
      ['general', 'Chat', 'Chat'],
      ['meeting', 'Meeting', 'Meeting'],
      ['interview', 'Interview', 'Interview'],
      ['coding', 'Coding', 'Coding'],
      ['translate', 'Translate', 'Translate'],
      ['system', 'System design', 'System design'],
      ['verbatim', 'Verbatim', 'Verbatim'],
    ]
  );
  assert.equal(ChatModes.DEFAULT_MODE, 'general');
  // [value, normalize, labelOf, usesInterviewContext]
  const cases = [
    ['interview', 'interview', 'Interview', true],
    ['system', 'system', 'System design', false],
    ['verbatim', 'verbatim', 'Verbatim', false],
    ['Interview', 'general', 'Chat', false],
    [' interview', 'general', 'Chat', false],
    ['mock', 'general', 'Chat', false],
    ['', 'general', 'Chat', false],
    [null, 'general', 'Chat', false],
    [undefined, 'general', 'Chat', false],
    [3, 'general', 'Chat', false],
    [['coding'], 'general', 'Chat', false],
    ['toString', 'general', 'Chat', false],
  ];
  for (const [value, mode, label, interview] of cases) {
    const name = JSON.stringify(value);
    assert.equal(ChatModes.normalize(value), mode, name);
    assert.equal(ChatModes.isMode(value), mode === value, name);
    assert.equal(ChatModes.get(value).id, mode, name);
    assert.equal(ChatModes.labelOf(value), label, name);
    assert.equal(ChatModes.usesInterviewContext(value), interview, name);
  }
});

test('capability badges: vision then reasoning, on or off, as text or icons', () => {
  assert.deepEqual(Object.keys(CAPABILITY_LABELS), ['vision', 'audio', 'stt', 'reasoning']);
  assert.equal(CAPABILITY_LABELS.stt.title, 'Can transcribe speech');
  assert.equal(renderCapabilityBadges(null), '');
  assert.equal(renderCapabilityBadges(undefined, true), '');
  assert.equal(
    renderCapabilityBadges({ vision: true, audio: true, stt: true }),
    '<span class="cap-badge cap-badge--on" aria-label="Can read screenshots and images">Vision</span>' +
      '<span class="cap-badge cap-badge--off" aria-label="Extended reasoning model">Reasoning</span>'
  );
  const compact = renderCapabilityBadges({}, true);
  const badges = [...compact.matchAll(/<span class="([^"]*)" aria-label="([^"]*)">(.*?)<\/span>/g)];
  assert.deepEqual(
    badges.map((b) => [b[1], b[2]]),
    [
      ['cap-badge cap-badge--off cap-badge--icon', 'Can read screenshots and images'],
      ['cap-badge cap-badge--off cap-badge--icon', 'Extended reasoning model'],
    ]
  );
  for (const b of badges) {
    assert.match(b[3], /^<svg class="cap-badge__icon" viewBox="0 0 24 24" aria-hidden="true"[^>]*>.+<\/svg>$/);
  }
  assert.match(renderCapabilityBadges({ reasoning: 1 }, true), /cap-badge--off.*cap-badge--on/);
});

// The options of a picker's markup as records.
function options(html) {
  return [...html.matchAll(/<option value="([^"]*)" data-group="([^"]*)"( data-tag="([^"]*)")?>([^<]*)<\/option>/g)].map(
    (m) => ({ value: m[1], group: m[2], tag: m[4], label: m[5] })
  );
}

test('speech languages: the lists, their order and the pickers markup', () => {
  const { SPECIFIC, LANGS, CODES } = SpeechLanguages;
  assert.equal(SPECIFIC.length, 64);
  assert.deepEqual(SPECIFIC.slice(0, 3).map((l) => l.code), ['id', 'en', 'af']);
  assert.deepEqual(SPECIFIC.slice(-2), [
    { code: 'ur', label: 'Urdu' },
    { code: 'vi', label: 'Vietnamese' },
  ]);
  assert.deepEqual(LANGS[0], { code: 'multi', label: 'Multilingual' });
  assert.deepEqual(LANGS.slice(1), SPECIFIC);
  assert.deepEqual(CODES, SPECIFIC.map((l) => l.code));
  assert.deepEqual(CODES.filter((c) => c.includes('-')), ['zh-HK', 'zh-TW', 'nl-BE', 'de-CH']);
  assert.equal(CODES.filter((c) => /^[a-z]{2}$/.test(c)).length, 60);
  assert.equal(new Set(CODES).size, 64);
  assert.deepEqual(SpeechLanguages.CLIP_ONLY, ['jv']);
  assert.deepEqual(Object.keys(SpeechLanguages.NOTES).sort(), ['jv', 'multi']);

  const speech = options(SpeechLanguages.optionsHtml());
  assert.equal(speech.length, 65);
  assert.equal(SpeechLanguages.optionsHtml(), speech.map((o) =>
    `<option value="${o.value}" data-group="${o.group}"${o.tag ? ` data-tag="${o.tag}"` : ''}>${o.label}</option>`).join(''));
  assert.deepEqual(speech.slice(0, 4).map((o) => [o.label, o.group]), [
    ['Multilingual', 'Suggested'], ['Indonesian', 'Suggested'], ['English', 'Suggested'],
    ['Afrikaans', 'All languages'],
  ]);
  assert.deepEqual(speech.filter((o) => o.tag).map((o) => [o.value, o.tag]),
    [['multi', '10 languages'], ['jv', 'no realtime']]);
  assert.equal(speech.find((o) => o.value === 'zh-TW').label, 'Chinese (Traditional)');

  const translate = options(SpeechLanguages.translateOptionsHtml());
  assert.equal(translate.length, 65);
  assert.deepEqual(translate[0], { value: '', group: 'Suggested', tag: undefined, label: 'Same as speech language' });
  assert.deepEqual(translate.slice(1).map((o) => o.value), CODES);
  assert.deepEqual(translate.slice(0, 4).map((o) => o.group), ['Suggested', 'Suggested', 'Suggested', 'All languages']);
  assert.ok(translate.every((o) => o.tag === undefined));
  assert.ok(!SpeechLanguages.translateOptionsHtml().includes('multi'));
});

test('speech languages: which codes are single languages', () => {
  const cases = [
    ['en', true], ['EN', true], ['zh-TW', true], ['ZH-tw', true], ['zh-hk', true], ['jv', true],
    ['multi', false], ['', false], [null, false], [undefined, false], ['auto', false],
    ['zh-CN', false], ['e', false], [' en', false],
  ];
  for (const [code, specific] of cases) {
    assert.equal(SpeechLanguages.isSpecific(code), specific, JSON.stringify(code));
  }
});
