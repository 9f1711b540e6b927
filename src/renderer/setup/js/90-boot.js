// Setup page: element lookup, event binding and the start-up order.

const DOM_IDS = {
  tbTheme: 'tb-theme',
  gate: 'gate',
  gateUrlField: 'gate-url-field',
  gateUrl: 'gate-url',
  paneAccount: 'pane-account',
  gateEmail: 'gate-email',
  gatePassword: 'gate-password',
  gatePasswordReveal: 'gate-password-reveal',
  gateRememberRow: 'gate-remember-row',
  gateRemember: 'gate-remember',
  gateForgotRow: 'gate-forgot-row',
  gateForgot: 'gate-forgot',
  gateSubmit: 'gate-submit',
  gateGoogle: 'gate-google',
  gateGoogleLabel: 'gate-google-label',
  gateStatus: 'gate-status',
  gateRememberHint: 'gate-remember-hint',
  gateRegister: 'gate-register',
  setupBody: 'setup-body',
  accountAvatar: 'account-avatar',
  accountWho: 'account-who',
  accountCredits: 'account-credits',
  btnTopup: 'btn-topup',
  keyValidBadge: 'key-valid-badge',
  keyCredits: 'key-credits',
  btnDetectModels: 'btn-detect-models',
  btnSignOut: 'btn-sign-out',
  updateBanner: 'update-banner',
  updateText: 'update-text',
  btnUpdate: 'btn-update',
  btnUpdateDismiss: 'btn-update-dismiss',
  inputBaseUrl: 'input-base-url',
  inputApiKey: 'input-api-key',
  modelCount: 'model-count',
  manualModel: 'manual-model',
  inputManualModel: 'input-manual-model',
  modelPicker: 'model-picker',
  modelFilter: 'input-model-filter',
  modelGrid: 'model-grid',
  modelDetailCaps: 'model-detail-caps',
  modelDetailNote: 'model-detail-note',
  btnProbeVision: 'btn-probe-vision',
  selectDefaultMode: 'select-default-mode',
  selectLanguage: 'select-language',
  langNote: 'lang-note',
  optTranslateTo: 'opt-translate-to',
  selectTranslateTo: 'select-translate-to',
  chkAutoListen: 'chk-auto-listen',
  chkShowTranscript: 'chk-show-transcript',
  chkMinimizeTray: 'chk-minimize-tray',
  chkStartSystem: 'chk-start-system',
  prefHideCursor: 'pref-hide-cursor',
  chkHideCursor: 'chk-hide-cursor',
  btnOpenShare: 'btn-open-share',
  btnOpenContext: 'btn-open-context',
  ctxItemInstructions: 'ctx-item-instructions',
  ctxItemBackground: 'ctx-item-background',
  ctxItemResume: 'ctx-item-resume',
  ctxItemJd: 'ctx-item-jd',
  startChoice: 'start-choice',
  startChoiceDetail: 'start-choice-detail',
  btnStart: 'btn-start',
  modalShare: 'modal-share',
  modalContext: 'modal-context',
  shareCheckNote: 'share-check-note',
  privacyShot: 'privacy-shot',
  shareCheckEmpty: 'share-check-empty',
  privacyCaption: 'privacy-caption',
  btnPrivacyCheck: 'btn-privacy-check',
  inputInstructions: 'input-instructions',
  inputExtraInfo: 'input-extra-info',
  inputAdditionalInfo: 'input-additional-info',
  extraFileDrop: 'extra-file-drop',
  extraFileInput: 'extra-file-input',
  extraFileList: 'extra-file-list',
  fileDrop: 'file-drop',
  fileInput: 'file-input',
  fileText: 'file-text',
  parseResult: 'parse-result',
  resumeBadge: 'resume-badge',
  resumeMeta: 'resume-meta',
  resumePreview: 'resume-preview',
  btnEnhanceResume: 'btn-enhance-resume',
  jdCounter: 'jd-counter',
  btnSummarizeJd: 'btn-summarize-jd',
  inputJd: 'input-jd',
  jdSummary: 'jd-summary',
  status: 'status',
  footerVersion: 'footer-version',
  footerProvider: 'footer-provider',
  footerModel: 'footer-model',
};

function resolveDom() {
  for (const key of Object.keys(DOM_IDS)) dom[key] = document.getElementById(DOM_IDS[key]);
  dom.ctxTabs = Array.from(document.querySelectorAll('#modal-context [data-tab]'));
  dom.ctxPanes = Array.from(document.querySelectorAll('#modal-context [data-pane]'));
  dom.chips = Array.from(document.querySelectorAll('#prep-instructions .chip'));
  dom.startRadios = Array.from(document.querySelectorAll('input[name="start-conversation"]'));
}

function bindGate() {
  if (dom.gateSubmit) dom.gateSubmit.addEventListener('click', submitGate);
  for (const el of [dom.gateUrl, dom.gateEmail, dom.gatePassword]) {
    if (!el) continue;
    el.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      submitGate();
    });
  }
  if (dom.gateUrl) dom.gateUrl.addEventListener('change', refreshGoogle);
  if (dom.gateGoogle) dom.gateGoogle.addEventListener('click', googleSignIn);
  if (dom.gateForgot) dom.gateForgot.addEventListener('click', forgotPassword);
  if (dom.gateRegister) dom.gateRegister.addEventListener('click', openRegister);
  if (dom.gatePasswordReveal) dom.gatePasswordReveal.addEventListener('click', togglePasswordReveal);
  if (dom.btnTopup) dom.btnTopup.addEventListener('click', openTopup);
  if (dom.btnSignOut) dom.btnSignOut.addEventListener('click', signOut);
}

async function boot() {
  resolveDom();
  // The window's own buttons work from the first paint: the settings below may wait for the
  // keyring (its unlock prompt, or a bus slow to start it), and a Close pressed meanwhile was lost.
  if (typeof initTitlebar === 'function') initTitlebar({ mode: 'setup' });
  subscribePushes();
  initStartChoice();
  const cfg = (await callApi(() => api.getConfig())) || {};
  if (cfg.keyringAvailable === false) showKeyringNotice();

  themePref = cfg.theme === 'light' || cfg.theme === 'dark' ? cfg.theme : 'system';
  applyTheme(themePref);

  const serverUrl = typeof cfg.serverUrl === 'string' ? cfg.serverUrl : '';
  if (dom.inputBaseUrl) dom.inputBaseUrl.value = serverUrl;
  setTokenState(cfg.hasToken === true, serverUrl);
  if (dom.gateUrl) dom.gateUrl.value = serverUrl;
  serverUrlUnlocked = cfg.serverUrlUnlocked === true;
  applyServerUrlVisibility();
  refreshGoogle();
  isPortable = cfg.portable === true;
  selectedModel = typeof cfg.model === 'string' ? cfg.model : '';
  discoveredModels = [];

  buildDefaultModeOptions(cfg);
  barSettingsSeen = barSettingsOf(cfg);
  syncTranslateField();
  buildLanguageOptions(cfg);
  syncInterviewPrep();
  enhanceSelects();
  syncLanguageNote();

  loadContext(cfg);
  loadPreferences(cfg);

  buildModelGrid();
  updateModelDetail();
  updateFooter();
  renderResumeResult();
  renderExtraFiles();
  updateJdCounter();
  bindGate();
  bindModals();
  bindContext();
  bindModelsAndOptions();
  bindStartAndTheme();
  showEl(dom.btnEnhanceResume, true);

  if (serverUrl && cfg.hasToken === true) {
    const me = await callApi(() => api.me());
    if (me && me.success) return unlock(me.user);
    showGate();
    // A server that could not be reached says so; a refused credential opens the gate quietly.
    if (me && isNetworkFailure(me.error)) gateSay(me.error);
    return;
  }
  showGate();
}

boot();
