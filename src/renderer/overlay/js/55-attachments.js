// What waits in the composer for the next question: pictures and text context, shown as a row
// of chips that each can be removed.

const ICON_REMOVE =
  '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"><path d="M18 6L6 18M6 6l12 12" /></svg>';
const ICON_DOCUMENT =
  '<svg class="i attach-chip__icon" viewBox="0 0 24 24" aria-hidden="true">' +
  '<path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" /><path d="M14 2v6h6" /></svg>';

// The chips' markup: each picture in order, then each pending context entry in order.
function pendingChipsHtml(images, context) {
  const remove = (type, idx) =>
    `<button class="attach-chip__remove" type="button" aria-label="Remove attachment" data-type="${type}" data-idx="${idx}">${ICON_REMOVE}</button>`;
  const chips = images.map(
    (img, i) =>
      `<span class="attach-chip"><img class="attach-chip__thumb" src="${escapeHtml(img.dataUrl)}" alt="${escapeHtml(img.name)}" />` +
      `<span class="attach-chip__name">${escapeHtml(img.name)}</span>${remove('image', i)}</span>`
  );
  context.forEach((entry, i) =>
    chips.push(
      `<span class="attach-chip">${ICON_DOCUMENT}<span class="attach-chip__name">${escapeHtml(entry.name)}</span>${remove('context', i)}</span>`
    )
  );
  return chips.join('');
}

function pendingContextEntries() {
  return attachmentContext.filter((entry) => entry && entry._pending);
}

function refreshPendingAttachmentsUI() {
  const row = dom.pendingAttachments;
  if (!row) return;
  const context = pendingContextEntries();
  if (pendingImages.length === 0 && context.length === 0) {
    row.hidden = true;
    // Nothing pending: let go of the pictures' data too.
    row.textContent = '';
    return;
  }
  row.innerHTML = pendingChipsHtml(pendingImages, context);
  row.hidden = false;
}

// Takes a picture, or a pending context entry, out of what waits for the next question.
function removePendingAttachment(type, idx) {
  if (type === 'image') {
    if (idx >= 0 && idx < pendingImages.length) pendingImages.splice(idx, 1);
  } else if (type === 'context') {
    const entry = pendingContextEntries()[idx];
    if (entry) attachmentContext.splice(attachmentContext.indexOf(entry), 1);
  }
  refreshPendingAttachmentsUI();
}

function onChipRowClick(e) {
  const btn = e.target && e.target.closest ? e.target.closest('.attach-chip__remove') : null;
  if (!btn) return;
  removePendingAttachment(btn.dataset.type, Number(btn.dataset.idx));
}

// ---- what a file is and whether it may be read ----

const PREVIEW_CHARS = 2000;
const PREVIEW_CUT_NOTE = '… (truncated in view; full content sent to AI)';
const URL_NAME_CHARS = 48;
const PARSED_EXTENSIONS = ['.pdf', '.docx', '.doc'];
// The native side's limits on what a question may carry, checked before a file is read so
// nothing that could never be sent is read into the page.
const MB = 1024 * 1024;
const UPLOAD_MAX_BYTES = 15 * MB;
const IMAGE_MAX_BYTES = 12 * MB; // 16 MiB of base64
const FILE_TEXT_MAX_CHARS = 2000000;
const LIMIT_TEXTS = {
  upload: 'The file is too large (limit 15 MB)',
  image: 'The image is too large (limit 12 MB)',
  text: 'The file is too large (limit 2,000,000 characters)',
};

// The last "." of the name and what follows, lower-cased; "" without one.
function extensionOf(name) {
  const dot = String(name || '').lastIndexOf('.');
  return dot < 0 ? '' : String(name).slice(dot).toLowerCase();
}

// How a file is turned into text: documents by the back end's parser, the rest on the page.
function isParsedDocument(name) {
  return PARSED_EXTENSIONS.includes(extensionOf(name));
}

// The kind a dropped file is attached as.
function dropKindOf(file) {
  return typeof file.type === 'string' && file.type.startsWith('image/') ? 'image' : 'file';
}

// Which native limit a file of a kind breaks by its size alone, or null. A text file of more
// than four bytes a character can never be within the character limit.
function sizeLimitOf(kind, name, bytes) {
  if (kind === 'audio') return null;
  if (kind === 'image') return bytes > IMAGE_MAX_BYTES ? 'image' : null;
  if (isParsedDocument(name)) return bytes > UPLOAD_MAX_BYTES ? 'upload' : null;
  return bytes > FILE_TEXT_MAX_CHARS * 4 ? 'text' : null;
}

// The preview message's markdown: the whole text up to 2000 characters, else its start.
function previewContent(name, text) {
  const chars = Array.from(text);
  const shown = chars.length <= PREVIEW_CHARS ? text : chars.slice(0, PREVIEW_CHARS).join('') + '\n\n' + PREVIEW_CUT_NOTE;
  return '📎 **' + name + '**\n\n```\n' + shown + '\n```';
}

function previewMessageOf(id, name, text) {
  return { id, role: 'user', content: previewContent(name, text), fullFileContent: text, isMarkdown: true, _unsaved: true };
}

// A web page's entry name: its address without the scheme, at most 48 characters.
function urlEntryName(address) {
  return Array.from(String(address || '').replace(/^https?:\/\//, ''))
    .slice(0, URL_NAME_CHARS)
    .join('');
}

function base64OfDataUrl(dataUrl) {
  return dataUrl.slice(dataUrl.indexOf(',') + 1);
}

// ---- attaching ----

function readAsDataUrl(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error || new Error('the file could not be read'));
    reader.readAsDataURL(blob);
  });
}

function addPendingPicture(name, dataUrl, mimeType) {
  pendingImages.push({ name, dataUrl, base64: base64OfDataUrl(dataUrl), mimeType });
  refreshPendingAttachmentsUI();
}

function addPendingContext(entry) {
  attachmentContext.push(Object.assign(entry, { _pending: true }));
  refreshPendingAttachmentsUI();
}

// A file over a native limit; its message is the limit's text.
class LimitError extends Error {
  constructor(limit) {
    super(LIMIT_TEXTS[limit]);
    this.limit = limit;
  }
}

// What the status line says of a file that could not be attached: its name and why, in the
// back end's words when it gave a reason.
function attachFailureText(name, reason) {
  const why = String(reason || '').trim() || 'it could not be read';
  return 'Could not attach ' + name + ': ' + why;
}

// A file that could not be attached is told until the user acts: listening's own texts, which
// come every few seconds, do not replace it, and the pill's dot keeps showing what records.
function tellAttachFailure(text) {
  setStatusNotice('attach', text);
}

// Whether the pill still shows `text`: a file that has finished ends its own progress text, never
// what was shown since (another file's failure, an answer under way).
function statusStillReads(text) {
  return !dom.statusText || dom.statusText.textContent === text;
}

async function readFileText(file) {
  if (isParsedDocument(file.name)) {
    const reply = await api.parseFile({ name: file.name, data: new Uint8Array(await file.arrayBuffer()) });
    if (reply && reply.success) return typeof reply.text === 'string' ? reply.text : '';
    throw new Error((reply && reply.error) || 'Parse failed');
  }
  const text = await file.text();
  if (text.length > FILE_TEXT_MAX_CHARS && Array.from(text).length > FILE_TEXT_MAX_CHARS) throw new LimitError('text');
  return text;
}

async function handleFileAttach(file, type) {
  if (!file) return;
  expandPanel();
  const limit = sizeLimitOf(type, file.name, file.size);
  if (limit) {
    setStatus('idle', LIMIT_TEXTS[limit]);
    return;
  }
  if (type === 'image') {
    try {
      addPendingPicture(file.name, await readAsDataUrl(file), file.type || 'image/png');
    } catch (e) {
      console.warn('[overlay] image attachment:', errorMessage(e));
      tellAttachFailure(attachFailureText(file.name, errorMessage(e)));
    }
    return;
  }
  if (type === 'audio') {
    await attachAudioFile(file);
    return;
  }
  const parsing = 'Parsing ' + file.name + '…';
  setStatus('thinking', parsing);
  let text;
  try {
    text = await readFileText(file);
  } catch (e) {
    console.warn('[overlay] file attachment:', errorMessage(e));
    tellAttachFailure(e instanceof LimitError ? e.message : attachFailureText(file.name, errorMessage(e)));
    return;
  }
  if (statusStillReads(parsing)) setStatus('idle', 'Ready');
  const preview = previewMessageOf(Conversation.uuid(), file.name, text);
  // The entry knows its preview, so the two stay together while the composer holds them.
  addPendingContext({ name: file.name, content: text, type, inHistory: true, _preview: preview.id });
  messages.push(preview);
  showMessages();
  scrollChatToEnd();
}

async function attachAudioFile(file) {
  const transcribing = 'Transcribing audio…';
  setStatus('thinking', transcribing);
  let noted = false;
  let failure = null;
  try {
    if (typeof resampleAudioTo16kHz !== 'function') throw new Error('audio decoding is not available');
    const samples = await resampleAudioTo16kHz(await file.arrayBuffer());
    const reply = await api.transcribeAudio(samples, 'audio/pcm-f32', { autoReply: false });
    if (reply && reply.success && typeof reply.text === 'string' && reply.text) {
      noted = noteTranscriptionEngine(reply.engine);
      if (dom.questionInput) dom.questionInput.value = reply.text;
      autoResize();
      addPendingContext({ name: file.name, content: reply.text, type: 'audio' });
    } else {
      failure = reply && reply.success ? 'no speech was heard in it' : (reply && reply.error) || '';
    }
  } catch (e) {
    console.warn('[overlay] audio attachment:', errorMessage(e));
    failure = errorMessage(e);
  }
  if (failure !== null) tellAttachFailure(attachFailureText(file.name, failure));
  else if (!noted && statusStillReads(transcribing)) setStatus('idle', 'Ready');
}

let lastEngineNoted = null;

// Says once that the fallback engine transcribed; true when the note was shown now.
function noteTranscriptionEngine(engine) {
  if (!engine || engine === lastEngineNoted) return false;
  lastEngineNoted = engine;
  if (engine !== 'local') return false;
  setStatus('idle', 'Transcribed on this machine: no speech provider is answering');
  return true;
}

async function handleDrop(e) {
  e.preventDefault();
  if (dom.composer) dom.composer.classList.remove('drag-over');
  const [file] = await api.droppedFiles(e, 1);
  if (file instanceof Error) tellAttachFailure(file.message);
  else if (file) handleFileAttach(file, dropKindOf(file));
}

async function pasteClipboard() {
  try {
    const items = await navigator.clipboard.read();
    for (const item of items) {
      const type = item.types.find((t) => t.startsWith('image/'));
      if (!type) continue;
      addPendingPicture('Clipboard image', await readAsDataUrl(await item.getType(type)), type);
      expandPanel();
      return;
    }
    const text = await navigator.clipboard.readText();
    if (text && dom.questionInput) {
      dom.questionInput.value = text;
      autoResize();
      expandPanel();
    }
  } catch (e) {
    console.warn('[overlay] clipboard:', errorMessage(e));
    setStatus('idle', 'Clipboard access denied.');
  }
}

// ---- the URL row ----

function promptAndAttachUrl() {
  expandPanel();
  if (!dom.urlRow || !dom.inputUrl) return;
  dom.urlRow.hidden = false;
  dom.inputUrl.value = '';
  dom.inputUrl.focus();
}

function closeUrlRow() {
  if (dom.urlRow) dom.urlRow.hidden = true;
  if (dom.inputUrl) dom.inputUrl.value = '';
}

async function attachUrl() {
  const address = dom.inputUrl ? dom.inputUrl.value.trim() : '';
  if (!address) return;
  if (dom.btnUrlAttach) dom.btnUrlAttach.disabled = true;
  setStatus('thinking', 'Fetching page…');
  let reply;
  try {
    reply = await api.fetchUrl(address);
  } catch (e) {
    reply = { success: false, error: errorMessage(e) };
  }
  if (dom.btnUrlAttach) dom.btnUrlAttach.disabled = false;
  if (!reply || reply.success !== true) {
    setStatus('idle', 'Could not fetch: ' + (reply && reply.error !== undefined ? reply.error : ''));
    return;
  }
  const text = typeof reply.text === 'string' ? reply.text : '';
  closeUrlRow();
  addPendingContext({ name: urlEntryName(reply.url || address), content: text, type: 'url' });
  setStatus('idle', 'Attached ' + text.length + ' characters from the page.');
}

const FILE_INPUTS = [
  ['fileImage', 'image'],
  ['filePdf', 'pdf'],
  ['fileDocx', 'docx'],
  ['fileTxt', 'txt'],
  ['fileAudio', 'audio'],
];

function bindAttachmentControls() {
  listenTo(dom.pendingAttachments, 'click', onChipRowClick);
  for (const [key, kind] of FILE_INPUTS) {
    const input = dom[key];
    MENU_ACTIONS['attach-' + kind] = () => input && input.click();
    listenTo(input, 'change', () => {
      const file = input.files && input.files[0];
      // Cleared, so the same file can be chosen again.
      input.value = '';
      handleFileAttach(file, kind);
    });
  }
  MENU_ACTIONS['attach-clipboard'] = () => pasteClipboard();
  MENU_ACTIONS['attach-url'] = () => promptAndAttachUrl();
  // A drop target takes the drag on entering too: the engine answers the place a drag enters by
  // its dragenter alone, so a drop let go there would otherwise miss the composer.
  for (const type of ['dragenter', 'dragover']) {
    listenTo(dom.composer, type, (e) => {
      e.preventDefault();
      dom.composer.classList.add('drag-over');
    });
  }
  listenTo(dom.composer, 'dragleave', () => dom.composer.classList.remove('drag-over'));
  listenTo(dom.composer, 'drop', handleDrop);
  listenTo(dom.btnUrlAttach, 'click', () => attachUrl());
  listenTo(dom.btnUrlCancel, 'click', closeUrlRow);
  listenTo(dom.inputUrl, 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      attachUrl();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      closeUrlRow();
    }
  });
}

if (typeof module !== 'undefined') {
  module.exports = {
    pendingChipsHtml,
    extensionOf,
    isParsedDocument,
    dropKindOf,
    sizeLimitOf,
    previewContent,
    urlEntryName,
    LIMIT_TEXTS,
  };
}
