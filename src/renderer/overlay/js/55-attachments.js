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

function bindAttachmentControls() {
  listenTo(dom.pendingAttachments, 'click', onChipRowClick);
}

if (typeof module !== 'undefined') {
  module.exports = { pendingChipsHtml };
}
