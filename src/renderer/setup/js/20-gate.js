// Setup page: the two stages, the sign-in gate with its three doors, the account strip,
// sign-out and the popups.

// The two texts of a server that could not be reached at all (as opposed to one that
// answered and refused the stored credential).
const NETWORK_FAILURE_TEXTS = ['The server did not answer in time', 'Could not reach the server'];

function isNetworkFailure(text) {
  return NETWORK_FAILURE_TEXTS.includes(text);
}

// Name shown in the account strip.
function accountName(profile) {
  const p = profile && typeof profile === 'object' ? profile : {};
  if (typeof p.name === 'string' && p.name) return p.name;
  if (typeof p.email === 'string' && p.email) return p.email;
  return 'Signed in';
}

// First character of each of the first two words, upper-cased; "?" when there is none.
function initialsOf(name) {
  const words = String(name == null ? '' : name)
    .split(/\s+/)
    .filter((w) => w);
  const text = words
    .slice(0, 2)
    .map((w) => Array.from(w)[0])
    .join('')
    .toUpperCase();
  return text || '?';
}

// Host of the server and the balance, joined by " · ", empty parts left out.
function creditsLine(serverUrl, profile, group = groupDigits) {
  const parts = [hostOf(serverUrl)];
  if (profile && typeof profile === 'object') {
    const r = profile.remaining;
    parts.push(r === undefined || r === null ? 'Unlimited' : group(r) + ' credits left');
  }
  return parts.filter((p) => p).join(' · ');
}

// ---- stages ----

function showGate() {
  api.setupStage('gate');
  showEl(dom.setupBody, false);
  showEl(dom.gate, true);
  document.body.classList.add('is-gated');
  paintStatus();
  showEl(dom.gateRememberRow, isPortable);
  showEl(dom.gateRememberHint, isPortable);
  gateNote('');
  if (dom.gateEmail) dom.gateEmail.focus();
}

function unlock(profile) {
  api.setupStage('setup');
  showEl(dom.gate, false);
  showEl(dom.setupBody, true);
  document.body.classList.remove('is-gated');
  paintStatus();
  renderAccount(profile);
  syncInterviewPrep();
  if (inputValue(dom.inputBaseUrl) && dom.inputBaseUrl.value.trim() && hasToken) {
    detectModels(true, false);
  }
  checkForUpdate();
}

// The gate's errors, refusals and answers.
function gateSay(text) {
  gateIsError = true;
  setText(dom.gateStatus, text);
}

// The gate's progress: the keyring notice stays in its place.
function gateNote(text) {
  gateIsError = false;
  setText(dom.gateStatus, keyringNotice || text);
}

function gateUrlValue() {
  return (inputValue(dom.gateUrl) || '').trim();
}

// ---- sign-in with e-mail and password ----

async function submitGate() {
  // Enter in a field while a sign-in is under way starts no second one.
  if (dom.gateSubmit && dom.gateSubmit.disabled) return;
  const url = gateUrlValue();
  if (!url) return gateSay('Enter your server URL.');
  if (!hasWebScheme(url)) return gateSay('The server URL must start with http:// or https://');
  const remember = isPortable && dom.gateRemember ? dom.gateRemember.checked === true : false;
  setDisabled(dom.gateSubmit, true);
  gateNote('Signing in…');
  try {
    const email = (inputValue(dom.gateEmail) || '').trim();
    const password = inputValue(dom.gatePassword) || '';
    if (!email || !password) return gateSay('Enter your email and password.');
    if (!isEmail(email)) return gateSay('Enter a valid email address.');
    const r = await callApi(() => api.login({ serverUrl: url, email, password, remember }));
    if (!r || !r.success) return gateSay((r && r.error) || 'Sign-in failed.');
    await finishSignIn(url);
  } finally {
    setDisabled(dom.gateSubmit, false);
  }
}

// Shared by both doors once the native side has stored the new token.
async function finishSignIn(url) {
  const me = await callApi(() => api.me());
  if (!me || !me.success) {
    gateSay((me && me.error) || 'That credential was rejected.');
    return;
  }
  const cfg = (await callApi(() => api.getConfig())) || {};
  const base = typeof cfg.serverUrl === 'string' && cfg.serverUrl ? cfg.serverUrl : url;
  if (dom.inputBaseUrl) dom.inputBaseUrl.value = base;
  setTokenState(cfg.hasToken === true, base);
  serverUrlUnlocked = cfg.serverUrlUnlocked === true;
  applyServerUrlVisibility();
  if (dom.gatePassword) dom.gatePassword.value = '';
  unlock(me.user);
}

// ---- Google in the browser ----

async function refreshGoogle() {
  const url = gateUrlValue();
  if (!hasWebScheme(url)) return showEl(dom.gateGoogle, false);
  const r = await callApi(() => api.googleAvailable({ serverUrl: url }));
  showEl(dom.gateGoogle, !!r && r.available === true);
}

// No browser could be opened: the address goes on screen, and the sign-in waits on.
function browserNotOpenedText(address) {
  return 'Your browser could not be opened. To finish signing in, open this address in a browser: ' + address;
}

async function googleSignIn() {
  if (googleWaiting) {
    callApi(() => api.cancelGoogle());
    return;
  }
  const url = gateUrlValue();
  if (!hasWebScheme(url)) return gateSay('Enter your server URL.');
  googleWaiting = true;
  setDisabled(dom.gateSubmit, true);
  setText(dom.gateGoogleLabel, 'Cancel');
  gateNote('Finish signing in with Google in your browser…');
  try {
    const r = await callApi(() => api.loginGoogle({ serverUrl: url }));
    if (!r || !r.success) return gateSay((r && r.error) || 'Google sign-in failed.');
    gateNote('Signing in…');
    await finishSignIn(url);
  } finally {
    googleWaiting = false;
    setDisabled(dom.gateSubmit, false);
    setText(dom.gateGoogleLabel, 'Continue with Google');
  }
}

// ---- password reset, registration, show password ----

async function forgotPassword() {
  const url = gateUrlValue();
  const email = (inputValue(dom.gateEmail) || '').trim();
  if (!url) return gateSay('Enter your server URL first.');
  if (!email) return gateSay('Enter your email address first.');
  // Caught here: the server answers alike whether or not the address exists.
  if (!isEmail(email)) return gateSay('Enter a valid email address.');
  setDisabled(dom.gateForgot, true);
  gateNote('Asking the server…');
  const r = await callApi(() => api.forgotPassword({ serverUrl: url, email }));
  setDisabled(dom.gateForgot, false);
  if (r && r.success) gateSay('If that address has an account, a reset link is on its way.');
  else gateSay((r && r.error) || 'Could not reach the server.');
}

function openRegister() {
  const url = stripTrailingSlashes(gateUrlValue() || storedServerUrl.trim());
  if (!hasWebScheme(url)) {
    gateSay('Enter your server URL first, then Register.');
    if (dom.gateUrl) dom.gateUrl.focus();
    return;
  }
  api.openExternal(url + '/register');
}

function togglePasswordReveal() {
  const input = dom.gatePassword;
  const btn = dom.gatePasswordReveal;
  if (!input || !btn) return;
  const shown = input.type === 'password';
  input.type = shown ? 'text' : 'password';
  btn.setAttribute('aria-pressed', shown ? 'true' : 'false');
  const eye = btn.querySelector('[data-icon="eye"]');
  const eyeOff = btn.querySelector('[data-icon="eye-off"]');
  if (eye) eye.toggleAttribute('hidden', shown);
  if (eyeOff) eyeOff.toggleAttribute('hidden', !shown);
}

// ---- connection and account ----

// A known server hides the URL field; a released one (after sign-out) shows it.
function applyServerUrlVisibility() {
  const known = (inputValue(dom.inputBaseUrl) || '').trim() !== '' && !serverUrlUnlocked;
  showEl(dom.gateUrlField, !known);
}

function setTokenState(has, serverUrl) {
  hasToken = !!has;
  storedServerUrl = stripTrailingSlashes(serverUrl || '');
  if (dom.inputApiKey) dom.inputApiKey.value = '';
}

function renderAccount(profile) {
  const name = accountName(profile);
  setText(dom.accountWho, name);
  setText(dom.accountAvatar, initialsOf(name));
  setText(dom.accountCredits, creditsLine(storedServerUrl, profile));
}

function openTopup() {
  const url = stripTrailingSlashes((storedServerUrl || inputValue(dom.inputBaseUrl) || '').trim());
  if (!hasWebScheme(url)) return statusError('Connect to your server first, then top up.');
  api.openExternal(url + '/topup');
}

async function signOut() {
  await callApi(() => api.signOut());
  // The next person on this machine must not inherit this account's context.
  resumeData = null;
  extraFiles = [];
  for (const el of [dom.inputJd, dom.inputInstructions, dom.inputExtraInfo, dom.inputAdditionalInfo]) {
    if (el) el.value = '';
  }
  if (dom.jdSummary) {
    dom.jdSummary.textContent = '';
    dom.jdSummary.hidden = true;
  }
  renderResumeResult();
  renderExtraFiles();
  updateJdCounter();
  await callApi(() =>
    api.saveConfig({
      resumeData: null,
      jobDescription: '',
      customInstructions: '',
      extraInfo: '',
      additionalInfo: '',
      extraFiles: [],
    })
  );
  setTokenState(false, '');
  keyValid = false;
  discoveredModels = [];
  selectedModel = '';
  lastFetched = '';
  setKeyBadge('Not connected');
  setText(dom.keyCredits, '');
  buildModelGrid();
  updateModelDetail();
  updateFooter();
  serverUrlUnlocked = true;
  applyServerUrlVisibility();
  showGate();
}

// ---- popups ----

function openModal(el) {
  if (!el) return;
  el.hidden = false;
  const first = el.querySelector('[data-autofocus]') || el.querySelector('.modal__x');
  if (first) first.focus();
}

function closeModal(el) {
  if (!el || el.hidden) return;
  el.hidden = true;
  if (el === dom.modalContext) saveContextNow();
}

function bindModals() {
  for (const el of [dom.modalShare, dom.modalContext]) {
    if (!el) continue;
    el.addEventListener('mousedown', (e) => {
      if (e.target === el) closeModal(el);
    });
    el.addEventListener('click', (e) => {
      const t = e.target && e.target.closest ? e.target.closest('[data-close]') : null;
      if (t && el.contains(t)) closeModal(el);
    });
  }
  // Bubbling phase: an open custom-select menu consumes Escape before it gets here.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    closeModal(dom.modalShare);
    closeModal(dom.modalContext);
  });
}

if (typeof module !== 'undefined') {
  module.exports = { isNetworkFailure, accountName, initialsOf, creditsLine, browserNotOpenedText };
}
