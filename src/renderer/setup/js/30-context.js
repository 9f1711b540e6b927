// Setup page: the context the AI gets with every question (instructions, background, files,
// notes, résumé, job description), its summary card, its popup and how it is saved.

const CONTEXT_SAVE_DELAY_MS = 600;
const EXTRA_FILE_KEEP_CHARS = 12000;
const RESUME_PREVIEW_CHARS = 400;
// The native upload check refuses more than this (decoded bytes).
const MAX_UPLOAD_BYTES = 15728640;
const TOO_LARGE_TEXT = 'The file is too large (limit 15 MB)';
// What an earlier build joined background, notes and files with.
const EXTRA_INFO_SEPARATOR = '\n\n---\n\n';
const RESUME_PROMPT = 'Drop PDF, DOCX, or TXT, or click to browse';

// ---- pure parts ----

function countLines(text) {
  return String(text == null ? '' : text)
    .split(/\r\n|\r|\n/)
    .filter((l) => l.trim() !== '').length;
}

function linesText(n) {
  return n === 1 ? '1 line' : n + ' lines';
}

function filesText(n) {
  return n === 1 ? '1 file' : n + ' files';
}

// What each summary item and tab shows for a context.
function contextSummary(c, group = groupDigits) {
  const instructions = String(c.instructions || '').trim();
  const background = String(c.background || '').trim();
  const notes = String(c.notes || '').trim();
  const jd = String(c.jobDescription || '').trim();
  const files = Array.isArray(c.files) ? c.files.length : 0;
  const items = {};
  items.instructions = instructions
    ? { set: true, text: linesText(countLines(instructions)) }
    : { set: false, text: 'none' };
  const bgParts = [];
  if (background || notes) bgParts.push(linesText(countLines(background) + countLines(notes)));
  if (files) bgParts.push(filesText(files));
  items.background = bgParts.length ? { set: true, text: bgParts.join(', ') } : { set: false, text: 'none' };
  const r = c.resumeData;
  items.resume =
    r && typeof r === 'object' && (r.parsed || r.rawText) ? { set: true, text: 'added' } : { set: false, text: 'none' };
  items.jd = jd ? { set: true, text: group(jd.length) + ' chars' } : { set: false, text: 'none' };
  const tabs = {
    instructions: items.instructions.set,
    background: items.background.set,
    interview: items.resume.set || items.jd.set,
  };
  return { items, tabs };
}

// The context record every save sends.
function buildContextFields(c) {
  return {
    customInstructions: String(c.instructions || '').trim(),
    extraInfo: String(c.background || '').trim(),
    additionalInfo: String(c.notes || '').trim(),
    extraFiles: Array.isArray(c.files) ? c.files : [],
    jobDescription: String(c.jobDescription || '').trim(),
    resumeData: c.resumeData === undefined ? null : c.resumeData,
  };
}

// An earlier build stored background, notes and every file joined into "extraInfo" and put the
// whole join back into the background on the next launch; keep only the user's own pieces.
function ownExtraInfo(stored, notes, files) {
  const trimmedNotes = String(notes == null ? '' : notes).trim();
  const kept = [];
  for (const piece of String(stored == null ? '' : stored).split(EXTRA_INFO_SEPARATOR)) {
    const p = piece.trim();
    if (!p || p === trimmedNotes || p.startsWith('### File: ') || kept.includes(p)) continue;
    kept.push(p);
  }
  return kept.join('\n\n');
}

// The first `n` UTF-16 units without splitting a surrogate pair (a lone half is not valid JSON
// text for the native side).
function headChars(text, n) {
  if (text.length <= n) return text;
  let end = n;
  const c = text.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end--;
  return text.slice(0, end);
}

function extraFileRecord(name, text) {
  const t = typeof text === 'string' ? text : '';
  return { name, content: headChars(t, EXTRA_FILE_KEEP_CHARS), charCount: t.length };
}

function resumeMetaText(r) {
  const words = r && r.wordCount != null ? r.wordCount : 0;
  const chars = r && r.charCount != null ? r.charCount : 0;
  return [r && r.fileName ? r.fileName : '', words + ' words', chars + ' chars'].filter((p) => p).join(' · ');
}

function resumePreviewText(r) {
  if (r && typeof r.preview === 'string' && r.preview) return r.preview;
  if (r && typeof r.rawText === 'string') return headChars(r.rawText, RESUME_PREVIEW_CHARS);
  return '';
}

function jdCounterText(value) {
  return String(value == null ? '' : value).length + ' chars';
}

function quickAnalysisHtml(text) {
  const words = text.split(/\s+/).filter((w) => w).length;
  return '<b>Quick analysis:</b> ' + text.length + ' characters · ' + words + ' words';
}

// Model output: escaped first, then only bold, one bulleted list and line breaks.
function renderSummaryHtml(summary) {
  const lines = escapeHtml(summary).split(/\r\n|\r|\n/);
  const bold = (s) => s.replace(/\*\*([\s\S]+?)\*\*/g, '<strong>$1</strong>');
  const isItem = (l) => l.startsWith('- ');
  const first = lines.findIndex(isItem);
  let last = -1;
  for (let i = lines.length - 1; i >= 0; i--) {
    if (isItem(lines[i])) {
      last = i;
      break;
    }
  }
  // Line breaks outside the list become <br>; the list's own rows need none.
  const out = [];
  for (let i = 0; i < lines.length; i++) {
    if (i > 0) out.push('<br>');
    if (i === first) {
      const items = [];
      for (let j = first; j <= last; j++) {
        const l = isItem(lines[j]) ? lines[j].slice(2) : lines[j];
        if (isItem(lines[j]) || l.trim()) items.push('<li>' + bold(l) + '</li>');
      }
      out.push('<ul>' + items.join('') + '</ul>');
      i = last;
      continue;
    }
    out.push(bold(lines[i]));
  }
  return out.join('');
}

// A restartable timer with an immediate flush.
const WINDOW_TIMERS = { set: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t) };

function makeDebouncedSave(save, delay, timers = WINDOW_TIMERS) {
  let timer = null;
  return {
    schedule() {
      if (timer !== null) timers.clear(timer);
      timer = timers.set(() => {
        timer = null;
        save();
      }, delay);
    },
    flush() {
      if (timer !== null) timers.clear(timer);
      timer = null;
      save();
    },
    pending() {
      return timer !== null;
    },
  };
}

// ---- page parts ----

function currentContext() {
  return {
    instructions: inputValue(dom.inputInstructions) || '',
    background: inputValue(dom.inputExtraInfo) || '',
    notes: inputValue(dom.inputAdditionalInfo) || '',
    jobDescription: inputValue(dom.inputJd) || '',
    files: extraFiles,
    resumeData,
  };
}

function contextFields() {
  return buildContextFields(currentContext());
}

const contextSaver = makeDebouncedSave(() => {
  callApi(() => api.saveConfig(contextFields()));
}, CONTEXT_SAVE_DELAY_MS);

function updateContextSummary() {
  const { items, tabs } = contextSummary(currentContext());
  const ids = {
    instructions: dom.ctxItemInstructions,
    background: dom.ctxItemBackground,
    resume: dom.ctxItemResume,
    jd: dom.ctxItemJd,
  };
  for (const key of Object.keys(ids)) {
    const el = ids[key];
    if (!el) continue;
    el.classList.toggle('is-set', items[key].set);
    const em = el.querySelector('em');
    if (em) em.textContent = items[key].text;
  }
  for (const tab of dom.ctxTabs || []) tab.classList.toggle('is-set', !!tabs[tab.dataset.tab]);
}

function saveContextSoon() {
  updateContextSummary();
  if (!contextReady) return;
  contextSaver.schedule();
}

function saveContextNow() {
  contextSaver.flush();
}

function syncInterviewPrep() {
  contextReady = true;
  updateContextSummary();
}

function renderResumeResult() {
  saveContextSoon();
  const r = resumeData;
  if (!r || typeof r !== 'object' || !r.parsed) {
    showEl(dom.parseResult, false);
    setText(dom.fileText, r && typeof r === 'object' && r.fileName ? r.fileName : RESUME_PROMPT);
    return;
  }
  setText(dom.fileText, r.fileName || RESUME_PROMPT);
  showEl(dom.parseResult, true);
  setText(dom.resumeBadge, r.aiSummary ? 'Resume Enhanced' : 'Resume Ready');
  setText(dom.resumeMeta, resumeMetaText(r));
  setText(dom.resumePreview, resumePreviewText(r));
}

function renderExtraFiles() {
  saveContextSoon();
  const list = dom.extraFileList;
  if (!list) return;
  list.innerHTML = extraFiles
    .map(
      (f, i) =>
        '<span class="extra-file-chip"><span class="extra-file-chip__name" title="' +
        escapeHtml(f && f.name) +
        '">' +
        escapeHtml(f && f.name) +
        '</span><span class="extra-file-chip__size">' +
        escapeHtml((f && f.charCount != null ? f.charCount : 0) + ' chars') +
        '</span><button type="button" class="extra-file-chip__x" aria-label="Remove" data-index="' +
        i +
        '">×</button></span>'
    )
    .join('');
}

function updateJdCounter() {
  setText(dom.jdCounter, jdCounterText(inputValue(dom.inputJd) || ''));
}

function appendChip(text) {
  const el = dom.inputInstructions;
  if (!el) return;
  const cur = el.value.trim();
  el.value = cur ? cur + '\n' + text : text;
  saveContextSoon();
}

// Why a file was refused when nothing said why.
const UNREADABLE_FILE_TEXT = 'the file could not be read';

// A file over the native limit is refused before its bytes are read into the page.
async function readUpload(file) {
  // A dropped file that could not be read, with the reason.
  if (file instanceof Error) return { error: file.message };
  if (file.size > MAX_UPLOAD_BYTES) return { error: TOO_LARGE_TEXT };
  try {
    return { name: file.name, data: new Uint8Array(await file.arrayBuffer()) };
  } catch (e) {
    return { error: errorText(e) };
  }
}

async function loadFile(file) {
  if (!file) return;
  setStatus('Parsing resume...');
  const upload = await readUpload(file);
  if (upload.error) return statusError('Error: ' + upload.error);
  const r = await callApi(() => api.parseResume(upload));
  if (!r || !r.success) return statusError('Error: ' + ((r && r.error) || UNREADABLE_FILE_TEXT));
  resumeData = r.data === undefined ? null : r.data;
  renderResumeResult();
  setStatus('Resume ready. The full text will be sent to the AI.');
}

// Attaches one background file; the reason it was refused, else ''.
async function loadExtraFile(file) {
  if (!file) return '';
  setStatus('Parsing ' + file.name + '...');
  const upload = await readUpload(file);
  const r = upload.error ? { success: false, error: upload.error } : await callApi(() => api.parseFile(upload));
  if (!r || !r.success) {
    const reason = (r && r.error) || UNREADABLE_FILE_TEXT;
    statusError('Error: ' + reason);
    return reason;
  }
  extraFiles.push(extraFileRecord(file.name, r.text));
  renderExtraFiles();
  setStatus(file.name + ' attached as context.');
  return '';
}

// Files dropped together go one after another; a refusal is not hidden by the progress and
// success of the files after it: once all are done, the refused ones are named with why.
async function loadExtraFiles(files) {
  const list = Array.from(files || []);
  const refused = [];
  for (const f of list) {
    const reason = await loadExtraFile(f);
    if (reason) refused.push(f.name + ': ' + reason);
  }
  if (list.length > 1 && refused.length) statusError('Error: ' + refused.join('; '));
}

async function enhanceResume() {
  if (!resumeData || typeof resumeData !== 'object' || !resumeData.rawText) {
    return statusError('Upload a resume first.');
  }
  setDisabled(dom.btnEnhanceResume, true);
  setStatus('AI is analyzing resume...');
  const r = await callApi(() => api.enhanceResume({ rawText: resumeData.rawText, model: selectedModel }));
  setDisabled(dom.btnEnhanceResume, false);
  if (!r || !r.success) return statusError('Enhance failed: ' + ((r && r.error) || ''));
  resumeData = Object.assign({}, resumeData, { aiSummary: r.summary });
  renderResumeResult();
  setStatus('Resume enhanced for AI context.');
}

async function summarizeJd() {
  const text = (inputValue(dom.inputJd) || '').trim();
  if (!text) return statusError('Paste a job description first.');
  if (!selectedModel) {
    if (dom.jdSummary) {
      dom.jdSummary.innerHTML = quickAnalysisHtml(text);
      dom.jdSummary.hidden = false;
    }
    return statusError('Connect a provider to summarise with AI.');
  }
  setDisabled(dom.btnSummarizeJd, true);
  setStatus('Summarizing...');
  const r = await callApi(() => api.summarizeJD({ text, model: selectedModel }));
  setDisabled(dom.btnSummarizeJd, false);
  if (!r || !r.success) return statusError('Summarize failed: ' + ((r && r.error) || ''));
  if (dom.jdSummary) {
    dom.jdSummary.innerHTML = renderSummaryHtml(r.summary == null ? '' : String(r.summary));
    dom.jdSummary.hidden = false;
  }
  setStatus('JD analyzed.');
}

// ---- tabs and the popup ----

let contextTab = 'instructions';

function showContextTab(name) {
  contextTab = name;
  for (const tab of dom.ctxTabs || []) {
    const on = tab.dataset.tab === name;
    tab.classList.toggle('is-on', on);
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  for (const pane of dom.ctxPanes || []) pane.hidden = pane.dataset.pane !== name;
}

function openContext(tab) {
  if (tab) showContextTab(tab);
  openModal(dom.modalContext);
}

// Start-up: the stored context into the fields.
function loadContext(cfg) {
  const str = (v) => (typeof v === 'string' ? v : '');
  if (str(cfg.jobDescription) && dom.inputJd) dom.inputJd.value = cfg.jobDescription;
  if (str(cfg.customInstructions) && dom.inputInstructions) dom.inputInstructions.value = cfg.customInstructions;
  if (str(cfg.additionalInfo) && dom.inputAdditionalInfo) dom.inputAdditionalInfo.value = cfg.additionalInfo;
  if (str(cfg.extraInfo) && dom.inputExtraInfo) {
    dom.inputExtraInfo.value = ownExtraInfo(cfg.extraInfo, cfg.additionalInfo, cfg.extraFiles);
  }
  if (Array.isArray(cfg.extraFiles) && cfg.extraFiles.length) extraFiles = cfg.extraFiles.slice();
  resumeData = cfg.resumeData === undefined ? null : cfg.resumeData;
}

function bindFileZone(zone, input, onFiles, resetAfter) {
  if (!zone) return;
  zone.addEventListener('click', (e) => {
    if (input && e.target !== input) input.click();
  });
  zone.addEventListener('keydown', (e) => {
    if ((e.key === 'Enter' || e.key === ' ') && input) {
      e.preventDefault();
      input.click();
    }
  });
  // Entering too: the engine answers the place a drag enters by its dragenter alone.
  for (const type of ['dragenter', 'dragover']) zone.addEventListener(type, (e) => e.preventDefault());
  zone.addEventListener('drop', async (e) => {
    e.preventDefault();
    // As many files as the zone's picker takes.
    onFiles(await api.droppedFiles(e, input && input.multiple ? undefined : 1));
  });
  if (input) {
    input.addEventListener('change', async () => {
      const files = Array.from(input.files || []);
      await onFiles(files);
      if (resetAfter) input.value = '';
    });
  }
}

function bindContext() {
  for (const el of [dom.inputInstructions, dom.inputExtraInfo, dom.inputAdditionalInfo, dom.inputJd]) {
    if (el) el.addEventListener('input', saveContextSoon);
  }
  if (dom.inputJd) dom.inputJd.addEventListener('input', updateJdCounter);
  for (const chip of dom.chips || []) chip.addEventListener('click', () => appendChip(chip.dataset.text || ''));
  bindFileZone(dom.fileDrop, dom.fileInput, (files) => loadFile(files && files[0]), false);
  bindFileZone(dom.extraFileDrop, dom.extraFileInput, loadExtraFiles, true);
  if (dom.extraFileList) {
    dom.extraFileList.addEventListener('click', (e) => {
      const btn = e.target && e.target.closest ? e.target.closest('[data-index]') : null;
      if (!btn) return;
      const i = Number(btn.dataset.index);
      if (Number.isInteger(i) && i >= 0 && i < extraFiles.length) {
        extraFiles.splice(i, 1);
        renderExtraFiles();
      }
    });
  }
  if (dom.btnEnhanceResume) dom.btnEnhanceResume.addEventListener('click', enhanceResume);
  if (dom.btnSummarizeJd) dom.btnSummarizeJd.addEventListener('click', summarizeJd);
  for (const tab of dom.ctxTabs || []) tab.addEventListener('click', () => showContextTab(tab.dataset.tab));
  if (dom.btnOpenContext) dom.btnOpenContext.addEventListener('click', () => openContext());
  for (const item of [dom.ctxItemInstructions, dom.ctxItemBackground, dom.ctxItemResume, dom.ctxItemJd]) {
    if (item) item.addEventListener('click', () => openContext(item.dataset.openTab));
  }
}

if (typeof module !== 'undefined') {
  module.exports = {
    countLines,
    contextSummary,
    buildContextFields,
    ownExtraInfo,
    extraFileRecord,
    resumeMetaText,
    resumePreviewText,
    jdCounterText,
    quickAnalysisHtml,
    renderSummaryHtml,
    makeDebouncedSave,
  };
}
