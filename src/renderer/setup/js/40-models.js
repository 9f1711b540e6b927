// Setup page: the model catalogue (discovery, grid, detail, test, hand-typed model), the
// connection badge, the footer, and the session options.

// Language names that older configurations stored instead of codes.
const LEGACY_LANGUAGE_CODES = {
  english: 'en',
  spanish: 'es',
  french: 'fr',
  german: 'de',
  chinese: 'zh',
  hindi: 'hi',
  indonesian: 'id',
};

// ---- pure parts ----

// The catalogue's default, else the first model that reads images, else the first.
function pickDefaultModel(models) {
  const list = Array.isArray(models) ? models.filter((m) => m && typeof m === 'object') : [];
  const flagged = list.find((m) => m.isDefault);
  if (flagged) return flagged.id;
  const vision = list.find((m) => m.capabilities && m.capabilities.vision);
  if (vision) return vision.id;
  return list.length ? list[0].id : '';
}

// How many models the back end did not list because they cannot chat.
function hiddenModelCount(total, listed) {
  const t = typeof total === 'number' && total ? total : listed;
  return t - listed;
}

function hiddenCountText(total, listed) {
  const hidden = hiddenModelCount(total, listed);
  return hidden > 0 ? hidden + ' non-chat hidden' : '';
}

// Context window size: "1M ctx", "1.5M ctx", "131K ctx", "512 ctx".
function formatContext(n) {
  if (n >= 1000000) return String(Math.round(n / 100000) / 10) + 'M ctx';
  if (n >= 1000) return String(Math.round(n / 1000)) + 'K ctx';
  return String(n) + ' ctx';
}

function hasContextLength(m) {
  return typeof m.contextLength === 'number' && Number.isFinite(m.contextLength) && m.contextLength > 0;
}

function filterModels(models, needle) {
  if (!needle) return models.slice();
  return models.filter((m) => {
    const id = String(m.id == null ? '' : m.id).toLowerCase();
    const label = String(m.label == null ? '' : m.label).toLowerCase();
    return id.includes(needle) || label.includes(needle);
  });
}

function modelCountText(shown, total, needle) {
  return needle ? shown + ' of ' + total : total + ' available';
}

function modelCardHtml(m, chosen, badges) {
  const id = String(m.id == null ? '' : m.id);
  const name = m.label ? String(m.label) : id;
  let caps = badges(m.capabilities, true);
  if (hasContextLength(m)) caps += '<span class="model-card__ctx">' + escapeHtml(formatContext(m.contextLength)) + '</span>';
  return (
    '<button type="button" class="model-card' +
    (chosen ? ' model-card--active' : '') +
    '" data-model="' +
    escapeHtml(id) +
    '" aria-label="' +
    escapeHtml(id) +
    '"><span class="model-card__name">' +
    escapeHtml(name) +
    '</span><span class="model-card__caps">' +
    caps +
    '</span></button>'
  );
}

const CAPABILITY_SOURCE_TEXT = {
  admin: 'Capabilities set by the administrator.',
  manual: 'Typed by hand. Capabilities are unknown until tested.',
  metadata: 'Capabilities reported by the provider.',
};

function modelDetailNote(m) {
  const caps = m.capabilities && typeof m.capabilities === 'object' ? m.capabilities : {};
  const src = m.capabilitySource;
  const parts = [];
  if (src === 'probe') {
    parts.push(caps.vision === true ? 'Tested live: this model accepts images.' : 'Tested live: this model rejected an image.');
  } else if (Object.prototype.hasOwnProperty.call(CAPABILITY_SOURCE_TEXT, src)) {
    parts.push(CAPABILITY_SOURCE_TEXT[src]);
  } else {
    parts.push('Capabilities inferred from the model name: this endpoint does not publish them.');
  }
  if (caps.vision !== true) parts.push('Screenshots are still attachable, but this model may not read them.');
  if (caps.stt !== true) parts.push('Speech falls back to local Whisper.');
  return parts.join(' ');
}

// What one test settles: the record with the tested flags, or why nothing was settled.
function applyProbe(m, reply) {
  const r = reply && typeof reply === 'object' ? reply : {};
  if (r.success === false || (r.vision !== true && r.vision !== false)) {
    return { settled: false, error: r.error || 'the answer said nothing either way' };
  }
  const caps = Object.assign({}, m.capabilities && typeof m.capabilities === 'object' ? m.capabilities : {});
  caps.vision = r.vision;
  if (r.reasoning === true || r.reasoning === false) caps.reasoning = r.reasoning;
  return { settled: true, record: Object.assign({}, m, { capabilities: caps, capabilitySource: 'probe' }) };
}

function manualModelRecord(id) {
  return { id, label: id, capabilities: {}, capabilitySource: 'manual', chat: true };
}

function footerProviderText(url) {
  const u = String(url == null ? '' : url).trim();
  if (!u) return '-';
  return hostOf(u) || u;
}

// The system's own language when the list has it as a single language, else English;
// "multi" is only ever an explicit choice.
function localeSpeechLanguage(systemLanguage, isSpecific) {
  const two = String(systemLanguage == null ? '' : systemLanguage)
    .slice(0, 2)
    .toLowerCase();
  return isSpecific(two) ? two : 'en';
}

// The speech language to select: the stored one (any letter case, or an old name), else the
// system's; "en" when the list has neither.
function chooseSpeechLanguage(stored, values, systemLanguage, isSpecific) {
  const s = stored == null ? '' : String(stored).toLowerCase();
  let pick;
  if (s && s !== 'auto') {
    pick = values.find((v) => v.toLowerCase() === s);
    if (pick === undefined && Object.prototype.hasOwnProperty.call(LEGACY_LANGUAGE_CODES, s)) {
      pick = values.find((v) => v === LEGACY_LANGUAGE_CODES[s]);
    }
  }
  if (pick === undefined) pick = localeSpeechLanguage(systemLanguage, isSpecific);
  return values.includes(pick) ? pick : 'en';
}

function chooseTranslateTarget(stored, values) {
  const s = typeof stored === 'string' ? stored : '';
  return values.includes(s) ? s : '';
}

function languageNote(code, notes) {
  return notes && Object.prototype.hasOwnProperty.call(notes, code) ? notes[code] : '';
}

// ---- page parts ----

function selectedRecord() {
  return discoveredModels.find((m) => m && m.id === selectedModel);
}

function setKeyBadge(text, kind) {
  const el = dom.keyValidBadge;
  if (!el) return;
  el.textContent = text;
  el.className = 'badge' + (kind ? ' badge--' + kind : '');
}

async function detectModels(auto, force) {
  if (detecting) return;
  const url = (inputValue(dom.inputBaseUrl) || '').trim();
  if (!url) {
    if (!auto) setKeyBadge('Server URL needed', 'error');
    return;
  }
  if (!hasToken) {
    if (!auto) setKeyBadge('Server token needed', 'error');
    return;
  }
  if (!force && url + '|' === lastFetched) return;
  detecting = true;
  setDisabled(dom.btnDetectModels, true);
  setKeyBadge('Connecting…');
  setText(dom.keyCredits, '');
  const r = await callApi(() => api.discoverModels());
  detecting = false;
  setDisabled(dom.btnDetectModels, false);
  lastFetched = url + '|';
  if (!r || !r.success) {
    keyValid = false;
    discoveredModels = [];
    setKeyBadge('Failed', 'error');
    setText(dom.keyCredits, (r && r.error) || 'Could not reach the server');
    showEl(dom.manualModel, true);
    if (dom.inputManualModel) dom.inputManualModel.value = selectedModel;
    buildModelGrid();
    updateModelDetail();
    return;
  }
  showEl(dom.manualModel, false);
  keyValid = true;
  discoveredModels = Array.isArray(r.models) ? r.models.filter((m) => m && typeof m === 'object') : [];
  if (!discoveredModels.some((m) => m.id === selectedModel)) selectedModel = pickDefaultModel(discoveredModels);
  const n = discoveredModels.length;
  setKeyBadge(n + ' models', 'success');
  setText(dom.keyCredits, hiddenCountText(r.total, n));
  if (dom.modelFilter) dom.modelFilter.value = '';
  buildModelGrid();
  updateModelDetail();
  updateFooter();
  // The automatic discovery of a fresh page does not write over what the status line already
  // says (after a session: that it has ended).
  if (!auto || !(dom.status && dom.status.textContent)) setStatus('Connected: ' + n + ' models available.');
}

function onManualModelInput() {
  const id = (inputValue(dom.inputManualModel) || '').trim();
  selectedModel = id;
  discoveredModels = id ? [manualModelRecord(id)] : [];
  updateModelDetail();
  updateFooter();
}

function buildModelGrid() {
  const list = discoveredModels;
  showEl(dom.modelPicker, list.length > 0);
  if (!list.length) {
    if (dom.modelGrid) dom.modelGrid.innerHTML = '';
    setText(dom.modelCount, '');
    return;
  }
  const needle = (inputValue(dom.modelFilter) || '').trim().toLowerCase();
  const shown = filterModels(list, needle);
  setText(dom.modelCount, modelCountText(shown.length, list.length, needle));
  if (!dom.modelGrid) return;
  if (!shown.length) {
    dom.modelGrid.innerHTML = '<p class="hint model-grid__none">No model matches that filter.</p>';
    return;
  }
  dom.modelGrid.innerHTML = shown.map((m) => modelCardHtml(m, m.id === selectedModel, renderCapabilityBadges)).join('');
}

function updateModelDetail() {
  const m = selectedRecord();
  if (!m) {
    if (dom.modelDetailCaps) dom.modelDetailCaps.innerHTML = '';
    setText(dom.modelDetailNote, discoveredModels.length ? 'Pick a model above.' : 'Detect models to see what this endpoint supports.');
    showEl(dom.btnProbeVision, false);
    return;
  }
  if (dom.modelDetailCaps) dom.modelDetailCaps.innerHTML = renderCapabilityBadges(m.capabilities, false);
  setText(dom.modelDetailNote, modelDetailNote(m));
  // A test costs a real request: offer it only where it settles something.
  showEl(dom.btnProbeVision, m.capabilitySource !== 'probe' && keyValid);
}

async function testCapabilities() {
  const m = selectedRecord();
  if (!m) return;
  setDisabled(dom.btnProbeVision, true);
  setText(dom.btnProbeVision, 'Testing…');
  const r = await callApi(() => api.probeModel({ model: m.id }));
  setDisabled(dom.btnProbeVision, false);
  setText(dom.btnProbeVision, 'Test this model');
  const result = applyProbe(m, r);
  if (!result.settled) return statusError('Could not test ' + m.id + ': ' + result.error);
  const i = discoveredModels.indexOf(m);
  if (i >= 0) discoveredModels[i] = result.record;
  buildModelGrid();
  updateModelDetail();
  setStatus('Tested ' + m.id + '.');
}

function updateFooter() {
  setText(dom.footerProvider, footerProviderText(inputValue(dom.inputBaseUrl)));
  setText(dom.footerModel, selectedModel || '-');
}

// ---- options ----

function buildDefaultModeOptions(cfg) {
  const sel = dom.selectDefaultMode;
  if (!sel) return;
  sel.innerHTML = ChatModes.MODES.map(
    (m) => '<option value="' + escapeHtml(m.id) + '">' + escapeHtml(m.title) + '</option>'
  ).join('');
  sel.value = ChatModes.DEFAULT_MODE;
  if (cfg.chatMode) sel.value = ChatModes.normalize(cfg.chatMode);
}

// "Translate into" matters only in the translate mode; hidden, it keeps its value.
function syncTranslateField() {
  showEl(dom.optTranslateTo, inputValue(dom.selectDefaultMode) === 'translate');
}

function optionValues(sel) {
  return sel ? Array.from(sel.options).map((o) => o.value) : [];
}

function buildLanguageOptions(cfg) {
  const lang = dom.selectLanguage;
  const target = dom.selectTranslateTo;
  if (lang) {
    lang.innerHTML = SpeechLanguages.optionsHtml();
    const lng = typeof navigator !== 'undefined' ? navigator.language : '';
    lang.value = chooseSpeechLanguage(cfg.language, optionValues(lang), lng, SpeechLanguages.isSpecific);
    if (lang.selectedIndex < 0) lang.value = 'en';
  }
  if (target) {
    target.innerHTML = SpeechLanguages.translateOptionsHtml();
    target.value = chooseTranslateTarget(cfg.translateTo, optionValues(target));
  }
}

function syncLanguageNote() {
  const text = languageNote(inputValue(dom.selectLanguage), SpeechLanguages.NOTES);
  setText(dom.langNote, text);
  showEl(dom.langNote, !!text);
}

function enhanceSelects() {
  if (typeof CSelect === 'undefined') return;
  CSelect.enhance(dom.selectDefaultMode, { ariaLabel: 'Default mode' });
  CSelect.enhance(dom.selectLanguage, { ariaLabel: 'Speech language', search: true });
  CSelect.enhance(dom.selectTranslateTo, { ariaLabel: 'Translate into', search: true });
}

const PREFERENCE_SWITCHES = [
  ['minimizeToTray', 'chkMinimizeTray'],
  ['startWithSystem', 'chkStartSystem'],
  ['hideCursorInShare', 'chkHideCursor'],
  ['autoListen', 'chkAutoListen'],
  ['showTranscript', 'chkShowTranscript'],
];

function loadPreferences(cfg) {
  for (const [key, ref] of PREFERENCE_SWITCHES) {
    if (dom[ref] && cfg[key] != null) dom[ref].checked = cfg[key] === true;
  }
  // The pointer can be kept out of shares only where the platform allows it.
  showEl(dom.prefHideCursor, api.platform === 'win32');
}

function bindModelsAndOptions() {
  if (dom.btnDetectModels) dom.btnDetectModels.addEventListener('click', () => detectModels(false, true));
  if (dom.inputManualModel) dom.inputManualModel.addEventListener('input', onManualModelInput);
  if (dom.modelFilter) dom.modelFilter.addEventListener('input', buildModelGrid);
  if (dom.modelGrid) {
    dom.modelGrid.addEventListener('click', (e) => {
      const card = e.target && e.target.closest ? e.target.closest('.model-card') : null;
      if (!card) return;
      selectedModel = card.dataset.model || '';
      buildModelGrid();
      updateModelDetail();
      updateFooter();
    });
  }
  if (dom.btnProbeVision) dom.btnProbeVision.addEventListener('click', testCapabilities);
  if (dom.selectDefaultMode) {
    dom.selectDefaultMode.addEventListener('change', () => {
      syncInterviewPrep();
      syncTranslateField();
    });
  }
  if (dom.selectLanguage) dom.selectLanguage.addEventListener('change', syncLanguageNote);
  if (dom.chkStartSystem) {
    dom.chkStartSystem.addEventListener('change', () => {
      callApi(() => api.saveConfig({ startWithSystem: dom.chkStartSystem.checked }));
    });
  }
}

if (typeof module !== 'undefined') {
  module.exports = {
    LEGACY_LANGUAGE_CODES,
    pickDefaultModel,
    hiddenModelCount,
    hiddenCountText,
    formatContext,
    filterModels,
    modelCountText,
    modelCardHtml,
    modelDetailNote,
    applyProbe,
    manualModelRecord,
    footerProviderText,
    localeSpeechLanguage,
    chooseSpeechLanguage,
    chooseTranslateTarget,
    languageNote,
  };
}
