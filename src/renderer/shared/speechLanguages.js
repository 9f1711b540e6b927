// The speech languages the application offers, in picker order, with the option markup of the
// setup page's speech-language and translate-into pickers. Free of the document.
(function (root) {
  'use strict';

  // Indonesian and English first, then the rest by label. The regional codes keep their
  // capitals; the two-letter codes are the ones the native side accepts from the desktop locale.
  const SPECIFIC = Object.freeze(
    [
    ['id', 'Indonesian'],
    ['en', 'English'],
    ['af', 'Afrikaans'],
    ['ar', 'Arabic'],
    ['hy', 'Armenian'],
    ['as', 'Assamese'],
    ['be', 'Belarusian'],
    ['bn', 'Bengali'],
    ['bs', 'Bosnian'],
    ['bg', 'Bulgarian'],
    ['zh-HK', 'Cantonese'],
    ['ca', 'Catalan'],
    ['zh', 'Chinese (Simplified)'],
    ['zh-TW', 'Chinese (Traditional)'],
    ['hr', 'Croatian'],
    ['cs', 'Czech'],
    ['da', 'Danish'],
    ['nl', 'Dutch'],
    ['et', 'Estonian'],
    ['nl-BE', 'Flemish'],
    ['fi', 'Finnish'],
    ['fr', 'French'],
    ['ka', 'Georgian'],
    ['de', 'German'],
    ['de-CH', 'German (Switzerland)'],
    ['el', 'Greek'],
    ['gu', 'Gujarati'],
    ['he', 'Hebrew'],
    ['hi', 'Hindi'],
    ['hu', 'Hungarian'],
    ['it', 'Italian'],
    ['ja', 'Japanese'],
    ['jv', 'Javanese'],
    ['kn', 'Kannada'],
    ['kk', 'Kazakh'],
    ['ko', 'Korean'],
    ['lv', 'Latvian'],
    ['lt', 'Lithuanian'],
    ['mk', 'Macedonian'],
    ['ms', 'Malay'],
    ['mr', 'Marathi'],
    ['mn', 'Mongolian'],
    ['ne', 'Nepali'],
    ['no', 'Norwegian'],
    ['ps', 'Pashto'],
    ['fa', 'Persian'],
    ['pl', 'Polish'],
    ['pt', 'Portuguese'],
    ['pa', 'Punjabi'],
    ['ro', 'Romanian'],
    ['ru', 'Russian'],
    ['sr', 'Serbian'],
    ['sk', 'Slovak'],
    ['sl', 'Slovenian'],
    ['es', 'Spanish'],
    ['sv', 'Swedish'],
    ['tl', 'Tagalog'],
    ['ta', 'Tamil'],
    ['te', 'Telugu'],
    ['th', 'Thai'],
    ['tr', 'Turkish'],
    ['uk', 'Ukrainian'],
    ['ur', 'Urdu'],
    ['vi', 'Vietnamese'],
    ].map(([code, label]) => Object.freeze({ code, label }))
  );

  const MULTI = Object.freeze({ code: 'multi', label: 'Multilingual' });
  const LANGS = Object.freeze([MULTI, ...SPECIFIC]);
  const CODES = Object.freeze(SPECIFIC.map((l) => l.code));
  // The speech service cannot stream these: listening falls back to clips.
  const CLIP_ONLY = Object.freeze(['jv']);
  const NOTES = Object.freeze({
    multi:
      'Covers English, Spanish, French, German, Hindi, Russian, Portuguese, Japanese, Italian ' +
      'and Dutch. For Indonesian, pick Indonesian.',
    jv: 'Transcribed after each pause, not live. The microphone needs realtime, so it cannot be used.',
  });

  const TAGS = { multi: '10 languages', jv: 'no realtime' };
  const SUGGESTED = ['', 'multi', 'id', 'en'];
  const LOWER_CODES = new Set(CODES.map((c) => c.toLowerCase()));

  function escapeHtml(value) {
    return String(value == null ? '' : value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function isSpecific(code) {
    return code != null && LOWER_CODES.has(String(code).toLowerCase());
  }

  function option(code, label, tag) {
    const group = SUGGESTED.includes(code) ? 'Suggested' : 'All languages';
    return (
      '<option value="' + escapeHtml(code) + '" data-group="' + escapeHtml(group) + '"' +
      (tag ? ' data-tag="' + escapeHtml(tag) + '"' : '') +
      '>' + escapeHtml(label) + '</option>'
    );
  }

  function optionsHtml() {
    return LANGS.map((l) => option(l.code, l.label, TAGS[l.code])).join('');
  }

  function translateOptionsHtml() {
    return [option('', 'Same as speech language')]
      .concat(SPECIFIC.map((l) => option(l.code, l.label)))
      .join('');
  }

  const SpeechLanguages = Object.freeze({
    LANGS,
    SPECIFIC,
    CODES,
    CLIP_ONLY,
    NOTES,
    isSpecific,
    optionsHtml,
    translateOptionsHtml,
  });

  if (typeof module !== 'undefined' && module.exports) module.exports = SpeechLanguages;
  else root.SpeechLanguages = SpeechLanguages;
})(typeof globalThis !== 'undefined' ? globalThis : this);
