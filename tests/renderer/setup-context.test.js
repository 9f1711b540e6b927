// The setup page's own logic for the context and the model choice, run from the page's
// script files.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSetupPage } = require('./setup-harness');
const { mockTimeouts } = require('./harness');

const page = loadSetupPage();
const plain = (v) => JSON.parse(JSON.stringify(v));

test('the job-description summary is escaped before it gets its few forms', () => {
  const cases = [
    ['**Role:** backend\n- Go\n- **Postgres**', '<strong>Role:</strong> backend<br><ul><li>Go</li><li><strong>Postgres</strong></li></ul>'],
    ['**A** and **B**', '<strong>A</strong> and <strong>B</strong>'],
    ['one\ntwo', 'one<br>two'],
    ['- a\n- b\nafter', '<ul><li>a</li><li>b</li></ul><br>after'],
    ['<img src=x onerror=alert(1)> & "q" \'s\'', '&lt;img src=x onerror=alert(1)&gt; &amp; &quot;q&quot; &#39;s&#39;'],
    ['- <script>x</script>', '<ul><li>&lt;script&gt;x&lt;/script&gt;</li></ul>'],
    ['**<b>bold</b>**', '<strong>&lt;b&gt;bold&lt;/b&gt;</strong>'],
    ['', ''],
  ];
  for (const [summary, html] of cases) assert.equal(page.renderSummaryHtml(summary), html, summary);
});

test('counters and the summary items of the context card', () => {
  assert.equal(page.jdCounterText('  ab \n'), '6 chars');
  assert.equal(page.jdCounterText(''), '0 chars');
  assert.equal(page.countLines('a\n\n  \nb\r\nc'), 3);

  const group = (n) => n.toLocaleString('en-US');
  const none = plain(page.contextSummary({}, group));
  assert.deepEqual(none.items, {
    instructions: { set: false, text: 'none' },
    background: { set: false, text: 'none' },
    resume: { set: false, text: 'none' },
    jd: { set: false, text: 'none' },
  });
  assert.deepEqual(none.tabs, { instructions: false, background: false, interview: false });

  const full = plain(
    page.contextSummary(
      {
        instructions: 'Be brief',
        background: 'a\nb\n',
        notes: '\nc',
        files: [{}, {}],
        resumeData: { rawText: 'CV' },
        jobDescription: '  ' + 'x'.repeat(1234) + '  ',
      },
      group
    )
  );
  assert.deepEqual(full.items, {
    instructions: { set: true, text: '1 line' },
    background: { set: true, text: '3 lines, 2 files' },
    resume: { set: true, text: 'added' },
    jd: { set: true, text: '1,234 chars' },
  });
  assert.deepEqual(full.tabs, { instructions: true, background: true, interview: true });

  const filesOnly = plain(page.contextSummary({ files: [{}], resumeData: { parsed: false } }, group));
  assert.deepEqual(filesOnly.items.background, { set: true, text: '1 file' });
  assert.deepEqual(filesOnly.items.resume, { set: false, text: 'none' });
});

test('the saved context record trims the texts and keeps the files and résumé', () => {
  const rec = plain(
    page.buildContextFields({
      instructions: ' i ',
      background: ' b ',
      notes: ' n ',
      jobDescription: ' j ',
      files: [{ name: 'a' }],
      resumeData: null,
    })
  );
  assert.deepEqual(rec, {
    customInstructions: 'i',
    extraInfo: 'b',
    additionalInfo: 'n',
    extraFiles: [{ name: 'a' }],
    jobDescription: 'j',
    resumeData: null,
  });
});

test('a background stored by the earlier build loads as the user\'s own text', () => {
  const sep = '\n\n---\n\n';
  const stored = ['My project', ' Notes here ', '### File: a.md\nbody', 'My project', '', 'Second'].join(sep);
  assert.equal(page.ownExtraInfo(stored, 'Notes here', []), 'My project\n\nSecond');
  assert.equal(page.ownExtraInfo('Just text', '', null), 'Just text');
  assert.equal(page.ownExtraInfo('', 'x', []), '');
});

test('a background file keeps 12,000 characters and its whole length', () => {
  const rec = plain(page.extraFileRecord('big.txt', 'a'.repeat(30000)));
  assert.equal(rec.content.length, 12000);
  assert.equal(rec.charCount, 30000);
  // A pair of surrogates is never cut in half.
  const text = 'a'.repeat(11999) + '😀' + 'b';
  const cut = page.extraFileRecord('e.txt', text).content;
  assert.equal(cut, 'a'.repeat(11999));
  assert.equal(page.extraFileRecord('none.txt', undefined).charCount, 0);
});

test('the résumé meta line and preview', () => {
  assert.equal(page.resumeMetaText({ fileName: 'cv.pdf', wordCount: 321, charCount: 2048 }), 'cv.pdf · 321 words · 2048 chars');
  assert.equal(page.resumeMetaText({ fileName: 'cv.pdf' }), 'cv.pdf · 0 words · 0 chars');
  assert.equal(page.resumePreviewText({ preview: 'P', rawText: 'R' }), 'P');
  assert.equal(page.resumePreviewText({ rawText: 'r'.repeat(500) }).length, 400);
  assert.equal(page.resumePreviewText({}), '');
});

test('the context save waits 600 ms after the last change and a flush saves at once', (t) => {
  mockTimeouts(t);
  let saves = 0;
  const saver = page.makeDebouncedSave(() => saves++, 600, { set: setTimeout, clear: clearTimeout });
  saver.schedule();
  t.mock.timers.tick(500);
  saver.schedule(); // each keystroke restarts the wait
  t.mock.timers.tick(599);
  assert.equal(saves, 0);
  t.mock.timers.tick(1);
  assert.equal(saves, 1);

  // Closing the popup flushes the pending save; the timer does not save a second time.
  saver.schedule();
  t.mock.timers.tick(100);
  saver.flush();
  assert.equal(saves, 2);
  assert.equal(saver.pending(), false);
  t.mock.timers.tick(1000);
  assert.equal(saves, 2);

  // A flush with nothing pending still saves (closing the popup always saves).
  saver.flush();
  assert.equal(saves, 3);
});

test('the default model: flagged, else the first that reads images, else the first', () => {
  const cases = [
    [[{ id: 'a', capabilities: { vision: true } }, { id: 'b', isDefault: true }], 'b'],
    [[{ id: 'a', capabilities: {} }, { id: 'b', capabilities: { vision: true } }, { id: 'c' }], 'b'],
    [[{ id: 'a' }, { id: 'b' }], 'a'],
    [[], ''],
    [undefined, ''],
    [[null, { id: 'z' }], 'z'],
  ];
  for (const [models, id] of cases) assert.equal(page.pickDefaultModel(models), id, JSON.stringify(models));
});

test('the hidden-count line', () => {
  const cases = [
    [12, 9, '3 non-chat hidden'],
    [9, 9, ''],
    [0, 9, ''],
    [undefined, 9, ''],
    ['12', 9, ''],
    [1, 0, '1 non-chat hidden'],
  ];
  for (const [total, listed, text] of cases) assert.equal(page.hiddenCountText(total, listed), text, `${total}/${listed}`);
});

test('context sizes read without a stray decimal', () => {
  const cases = [
    [1000000, '1M ctx'],
    [1048576, '1M ctx'],
    [1500000, '1.5M ctx'],
    [2000000, '2M ctx'],
    [131072, '131K ctx'],
    [999999, '1000K ctx'],
    [1000, '1K ctx'],
    [512, '512 ctx'],
  ];
  for (const [n, text] of cases) assert.equal(page.formatContext(n), text, String(n));
});

test('the model filter, its count and the cards escape what the catalogue says', () => {
  const models = [
    { id: 'gpt-4o', label: 'GPT-4o' },
    { id: 'claude-x', label: 'Sonnet' },
    { id: 'o3', label: 'o3 <mini>' },
  ];
  assert.deepEqual(plain(page.filterModels(models, 'gpt')).map((m) => m.id), ['gpt-4o']);
  assert.deepEqual(plain(page.filterModels(models, 'sonnet')).map((m) => m.id), ['claude-x']);
  assert.equal(page.filterModels(models, '').length, 3);
  assert.equal(page.modelCountText(1, 3, 'gpt'), '1 of 3');
  assert.equal(page.modelCountText(0, 3, 'zzz'), '0 of 3');
  assert.equal(page.modelCountText(3, 3, ''), '3 available');

  const badges = (caps, compact) => `[${compact}]`;
  const card = page.modelCardHtml({ id: 'o3"x', label: 'o3 <mini>', contextLength: 200000 }, true, badges);
  assert.equal(
    card,
    '<button type="button" class="model-card model-card--active" data-model="o3&quot;x" aria-label="o3&quot;x">' +
      '<span class="model-card__name">o3 &lt;mini&gt;</span><span class="model-card__caps">[true]' +
      '<span class="model-card__ctx">200K ctx</span></span></button>'
  );
  assert.ok(!page.modelCardHtml({ id: 'a' }, false, badges).includes('model-card__ctx'));
  assert.ok(page.modelCardHtml({ id: 'a' }, false, badges).includes('<span class="model-card__name">a</span>'));
});

test('the model detail note and what a test settles', () => {
  const notes = [
    [{ capabilitySource: 'admin', capabilities: { vision: true, stt: true } }, 'Capabilities set by the administrator.'],
    [
      { capabilitySource: 'manual', capabilities: {} },
      'Typed by hand. Capabilities are unknown until tested. Screenshots are still attachable, but this model may not read them. Speech falls back to local Whisper.',
    ],
    [{ capabilitySource: 'metadata', capabilities: { vision: true } }, 'Capabilities reported by the provider. Speech falls back to local Whisper.'],
    [{ capabilitySource: 'probe', capabilities: { vision: true, stt: true } }, 'Tested live: this model accepts images.'],
    [
      { capabilitySource: 'probe', capabilities: { vision: false, stt: true } },
      'Tested live: this model rejected an image. Screenshots are still attachable, but this model may not read them.',
    ],
    [
      { capabilitySource: 'toString', capabilities: { vision: true, stt: true } },
      'Capabilities inferred from the model name: this endpoint does not publish them.',
    ],
  ];
  for (const [m, text] of notes) assert.equal(page.modelDetailNote(m), text, m.capabilitySource);

  const m = { id: 'x', capabilities: { vision: false, reasoning: true, stt: true }, capabilitySource: 'metadata' };
  const settled = plain(page.applyProbe(m, { success: true, vision: true, reasoning: null }));
  assert.deepEqual(settled, {
    settled: true,
    record: { id: 'x', capabilities: { vision: true, reasoning: true, stt: true }, capabilitySource: 'probe' },
  });
  assert.equal(plain(page.applyProbe(m, { success: true, vision: false, reasoning: false })).record.capabilities.reasoning, false);
  assert.deepEqual(plain(page.applyProbe(m, { success: true, vision: null })), {
    settled: false,
    error: 'the answer said nothing either way',
  });
  assert.deepEqual(plain(page.applyProbe(m, { success: false, error: 'No credit' })), { settled: false, error: 'No credit' });
  assert.equal(page.applyProbe(m, undefined).settled, false);
  assert.equal(m.capabilitySource, 'metadata', 'the catalogue record itself is left alone');
});

test('the footer names the provider by host', () => {
  for (const [url, text] of [
    ['http://127.0.0.1:8787/', '127.0.0.1:8787'],
    ['  https://api.example.com/v1 ', 'api.example.com'],
    ['not a url', 'not a url'],
    ['', '-'],
    [undefined, '-'],
  ]) {
    assert.equal(page.footerProviderText(url), text, String(url));
  }
});

test('the speech language: the stored choice, an old name, else the system language', () => {
  const { loadShared } = require('./setup-harness');
  const SL = loadShared('speechLanguages.js');
  const values = SL.LANGS.map((l) => l.code);
  const cases = [
    // stored, system language, selected
    ['auto', 'de-DE', 'de'],
    ['', 'de', 'de'],
    [null, 'de-AT', 'de'],
    ['English', 'de-DE', 'en'],
    ['german', 'fr-FR', 'de'],
    ['ZH-tw', 'en-US', 'zh-TW'],
    ['multi', 'de-DE', 'multi'],
    ['klingon', 'fr-CA', 'fr'],
    ['auto', 'jv-ID', 'jv'],
    ['auto', 'xx-YY', 'en'],
    ['auto', '', 'en'],
  ];
  for (const [stored, system, code] of cases) {
    assert.equal(page.chooseSpeechLanguage(stored, values, system, SL.isSpecific), code, `${stored} / ${system}`);
  }
  // Javanese is transcribed in clips only: its option says so and its note shows.
  assert.match(SL.optionsHtml(), /value="jv"[^>]*data-tag="no realtime"/);
  assert.equal(page.languageNote('jv', SL.NOTES), SL.NOTES.jv);
  assert.ok(page.languageNote('jv', SL.NOTES).startsWith('Transcribed after each pause'));
  assert.equal(page.languageNote('de', SL.NOTES), '');

  const targets = [''].concat(SL.CODES);
  assert.equal(page.chooseTranslateTarget('de', targets), 'de');
  assert.equal(page.chooseTranslateTarget('multi', targets), '');
  assert.equal(page.chooseTranslateTarget(undefined, targets), '');
});
