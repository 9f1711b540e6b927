// The boot. A concern adds its pushed events to PUSHED_EVENTS and its control wiring to
// CONTROL_BINDERS, one line each.

// Every pushed event the page handles, as [page-API method, handler]. They are all subscribed
// in the synchronous part of the boot, before the first "vantrelo:loadConversation" can arrive.
const PUSHED_EVENTS = [
  ['onLoadConversation', onLoadConversation],
  ['onLoadConversation', sayDesktopNoticeOnce],
  ['onLlmChunk', handleLlmChunk],
  ['onLlmDone', handleLlmDone],
  ['onLlmError', handleLlmError],
  ['onTriggerEndSession', () => endSession()],
  ['onTriggerToggleListen', onTriggerToggleListen],
  ['onTriggerAsk', () => handleSend({ auto: true })],
  ['onTriggerFocusComposer', onTriggerFocusComposer],
  ['onThemeChanged', onThemeChanged],
  ['onCursorMasked', onCursorMasked],
  ['onCursorNative', onCursorNative],
  ['onStatus', onStatusPush],
  ['onTranscription', processInterviewerQuestion],
  ['onSttTranscript', handleSttTranscript],
  ['onScreenshotResult', onScreenshotResult],
];

// Wiring of each concern's controls, run before the drop-down menus are lifted into the shell.
const CONTROL_BINDERS = [
  bindChatLinks,
  followChatSize,
  bindHistoryControls,
  bindListeningControls,
  bindHeardControls,
  bindAttachmentControls,
  bindCaptureControls,
  bindTranscript,
  bindVerbatim,
];

// Before boot: single line feeds read as spaces; the GitHub dialect is on; marked's rules in
// their fast forms.
function setUpMarkdown() {
  if (typeof marked !== 'undefined' && typeof marked.use === 'function') {
    setUpMarked(marked);
  }
  installSanitizerHooks();
}

// Each step runs up to its first wait; nothing waits for an earlier step's reply.
function init() {
  resolveElements(document);
  loadConfig();
  applyDesktopSupport();
  bindWindowControls();
  bindEvents(CONTROL_BINDERS);
  bindIpc(PUSHED_EVENTS);
  resumeSessionTimer();
  initChatModes();
  collapsePanel();
  setStatus('idle');
  checkServerReachable();
  loadActiveConversation();
}

setUpMarkdown();
init();
