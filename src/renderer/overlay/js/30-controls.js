// The controls that are not about a conversation, a capture or an answer: theme, type scale,
// opacity, the panel, the chat-mode menu, the model picker, the configuration load, the
// drop-down menus, the keyboard, the composer's height and the conversation's scrolling.

const CHEVRON_DOWN = '6 9 12 15 18 9';
const CHEVRON_UP = '6 15 12 9 18 15';
const MODELS_REFRESH_MS = 60000;
const COMPOSER_MAX_HEIGHT = 160;
const NEAR_BOTTOM_PX = 60;
const DROPDOWN_GAP = 6;

let modelPick = null;
let modelsFetchedAt = 0;
// The last list the server gave: a configuration load rebuilds the picker from it, so a model
// keeps its name between fetches.
let knownModels = [];

// Actions of the drop-down menu items by their data-action; each concern adds its own.
const MENU_ACTIONS = {};

// Saves one setting and keeps the page's copy in step; the reply is not read.
function saveSetting(key, value) {
  config[key] = value;
  if (!api) return;
  Promise.resolve(api.saveConfig({ [key]: value })).catch((e) =>
    console.warn('[overlay] saveConfig:', errorMessage(e))
  );
}

// ---- theme ----

function normalizeTheme(theme) {
  return theme === 'light' || theme === 'dark' ? theme : 'system';
}

// The stylesheets are dark unless the root says "light".
function effectiveTheme(theme) {
  return normalizeTheme(theme) === 'light' ? 'light' : 'dark';
}

function applyTheme(theme) {
  const t = normalizeTheme(theme);
  const root = document.documentElement;
  if (t === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', t);
  const dark = effectiveTheme(t) === 'dark';
  const btn = dom.btnTheme;
  if (!btn) return;
  // The button shows the theme a click switches to. The icons are SVG elements, which have no
  // `hidden` property: the attribute itself is what hides them.
  const sun = btn.querySelector('[data-icon="sun"]');
  const moon = btn.querySelector('[data-icon="moon"]');
  if (sun) sun.toggleAttribute('hidden', !dark);
  if (moon) moon.toggleAttribute('hidden', dark);
  const label = dark ? 'Switch to light theme' : 'Switch to dark theme';
  btn.setAttribute('aria-label', label);
  btn.title = label;
}

function toggleTheme() {
  const next = effectiveTheme(config.theme) === 'dark' ? 'light' : 'dark';
  applyTheme(next);
  saveSetting('theme', next);
}

// ---- type scale ----

function fontScaleStep(value) {
  const n = Number(value);
  return FONT_SCALES.includes(n) ? n : 1;
}

// The step one further in `direction` (held at the ends); 0 gives the default step.
function nextFontScale(current, direction) {
  if (direction === 0) return 1;
  const i = FONT_SCALES.indexOf(fontScaleStep(current));
  const j = Math.min(FONT_SCALES.length - 1, Math.max(0, i + Math.sign(direction)));
  return FONT_SCALES[j];
}

function applyChatFontScale(scale) {
  const step = fontScaleStep(scale);
  document.documentElement.style.setProperty('--chat-font-scale', String(step));
  if (dom.fontScaleValue) dom.fontScaleValue.textContent = String(Math.round(14 * step));
  if (dom.fontScaleDown) dom.fontScaleDown.disabled = step === FONT_SCALES[0];
  if (dom.fontScaleUp) dom.fontScaleUp.disabled = step === FONT_SCALES[FONT_SCALES.length - 1];
  return step;
}

function stepChatFontScale(direction) {
  const current = fontScaleStep(config.chatFontScale);
  const next = nextFontScale(current, direction);
  if (next === current) return;
  applyChatFontScale(next);
  saveSetting('chatFontScale', next);
  smartScrollToBottom();
}

// ---- opacity ----

// Held between 0.15 and 1; a value that is not a number, or 0, gives 1.
function opacityOf(value) {
  const n = Number(value);
  if (!Number.isFinite(n) || n === 0) return 1;
  return Math.min(1, Math.max(0.15, n));
}

function applyOverlayOpacity(value) {
  if (dom.appShell) dom.appShell.style.opacity = String(opacityOf(value));
}

function updateOpacityTooltip(percentage) {
  if (dom.opacityValue) dom.opacityValue.textContent = String(percentage);
}

function onOpacityInput(e) {
  const v = Math.round(Number(e.target.value));
  const opacity = v / 100;
  saveSetting('overlayOpacity', opacity);
  applyOverlayOpacity(opacity);
  updateOpacityTooltip(v);
}

// ---- panel ----

function setPanelChevron(points) {
  const line = dom.panelToggleIcon && dom.panelToggleIcon.querySelector('polyline');
  if (line) line.setAttribute('points', points);
}

function expandPanel() {
  if (panelExpanded) return;
  panelExpanded = true;
  if (dom.responsePanel) dom.responsePanel.hidden = false;
  setPanelChevron(CHEVRON_UP);
  if (api) api.setPanelExpanded(true);
  if (config.showTranscript === true && config.transcriptOpen === true && !transcriptIsOpen()) {
    followTranscript(true);
  }
}

// No guard: collapsing always tells the native side, which sets the bar's height.
function collapsePanel() {
  if (transcriptIsOpen()) followTranscript(false);
  panelExpanded = false;
  if (dom.responsePanel) dom.responsePanel.hidden = true;
  setPanelChevron(CHEVRON_DOWN);
  if (api) api.setPanelExpanded(false);
}

function togglePanel() {
  if (panelExpanded) collapsePanel();
  else expandPanel();
}

// ---- chat modes ----

function normalizeMode(mode) {
  return typeof ChatModes !== 'undefined' ? ChatModes.normalize(mode) : 'general';
}

function initChatModes() {
  const menu = dom.chatMode;
  if (menu && typeof ChatModes !== 'undefined') {
    menu.textContent = '';
    for (const mode of ChatModes.MODES) {
      const item = document.createElement('button');
      item.type = 'button';
      item.className = 'dropdown-menu__item';
      item.setAttribute('role', 'menuitem');
      item.dataset.mode = mode.id;
      item.textContent = mode.title;
      item.addEventListener('click', () => {
        setChatMode(mode.id);
        closeAllDropdowns();
      });
      menu.appendChild(item);
    }
  }
  renderChatMode();
}

function setChatMode(mode) {
  chatMode = normalizeMode(mode);
  renderChatMode();
  saveSetting('chatMode', chatMode);
}

function renderChatMode() {
  const label = typeof ChatModes !== 'undefined' ? ChatModes.labelOf(chatMode) : '';
  if (dom.modeLabel) dom.modeLabel.textContent = label || 'Chat';
  if (dom.chatMode) {
    for (const item of dom.chatMode.querySelectorAll('[data-mode]')) {
      item.classList.toggle('active', item.dataset.mode === chatMode);
    }
  }
  const wasVerbatim = document.body.classList.contains('is-verbatim');
  document.body.classList.toggle('is-verbatim', chatMode === 'verbatim');
  // What was heard already goes into the verbatim record.
  if (chatMode === 'verbatim' && !wasVerbatim && typeof renderHeardRow === 'function') {
    for (const source of HEARD_SOURCES) renderHeardRow(source);
  }
}

// ---- model picker ----

// Options of the model picker: the current model first when the list lacks it.
function modelOptionList(models, current) {
  const list = Array.isArray(models) ? models.filter((m) => m && m.id) : [];
  const out = [];
  if (current && !list.some((m) => m.id === current)) {
    out.push({ value: current, text: current, vision: false });
  }
  for (const m of list) {
    out.push({
      value: m.id,
      text: m.label || m.id,
      vision: !!(m.capabilities && m.capabilities.vision === true),
    });
  }
  return out;
}

function setModelOptions(sel, models, current) {
  const options = modelOptionList(models, current);
  sel.textContent = '';
  for (const o of options) {
    const option = document.createElement('option');
    option.value = o.value;
    option.textContent = o.text;
    if (o.vision) option.dataset.tag = 'vision';
    sel.appendChild(option);
  }
  if (current && options.some((o) => o.value === current)) sel.value = current;
  else if (options.length) sel.value = options[0].value;
  else sel.selectedIndex = -1;
}

async function refreshModels(sel) {
  if (Date.now() - modelsFetchedAt < MODELS_REFRESH_MS) return;
  modelsFetchedAt = Date.now();
  try {
    const reply = await api.discoverModels();
    if (reply && reply.success === true && Array.isArray(reply.models) && reply.models.length) {
      knownModels = reply.models;
      setModelOptions(sel, knownModels, sel.value || config.model || '');
      if (modelPick) modelPick.refresh();
    }
  } catch (e) {
    // Ask again at the next opening.
    modelsFetchedAt = 0;
    console.warn('[overlay] models:', errorMessage(e));
  }
}

function initModelPick(current) {
  const sel = dom.modelSelect;
  if (typeof CSelect === 'undefined' || !sel) return;
  setModelOptions(sel, knownModels, current);
  if (!modelPick) {
    modelPick = CSelect.enhance(sel, {
      search: true,
      className: 'cselect--hud',
      ariaLabel: 'Model',
      placeholder: 'Model',
      onOpen: () => refreshModels(sel),
    });
    sel.addEventListener('change', () => {
      saveSetting('model', sel.value);
      setStatus('idle', 'Next answers use ' + sel.value);
    });
  }
  if (modelPick) modelPick.refresh();
  refreshModels(sel);
}

// ---- configuration ----

async function loadConfig() {
  let reply;
  try {
    reply = await api.getConfig();
  } catch (e) {
    console.warn('[overlay] getConfig:', errorMessage(e));
    return;
  }
  if (!reply || typeof reply !== 'object') return;
  config = reply;
  applyTheme(config.theme);
  initModelPick(typeof config.model === 'string' ? config.model : '');
  if (typeof showVerbatimTidy === 'function') showVerbatimTidy(config.verbatimTidy === true);
  chatMode = normalizeMode(config.chatMode);
  renderChatMode();

  // The slider holds the value between its bounds; the readout shows what it then holds.
  const stored = config.overlayOpacity === undefined || config.overlayOpacity === null ? 1 : config.overlayOpacity;
  if (dom.opacitySlider) {
    dom.opacitySlider.value = String(Math.round(Number(stored) * 100));
    updateOpacityTooltip(dom.opacitySlider.value);
  }
  applyOverlayOpacity(stored);

  config.chatFontScale = applyChatFontScale(config.chatFontScale);
  setFocusMode(config.focusMode === true, false);
  if (typeof updateMicButtonState === 'function') updateMicButtonState();
  applyLaunchConfig().catch((e) => console.warn('[overlay] launch settings:', errorMessage(e)));
}

// ---- drop-down menus ----

// Each menu remembers the element that held it in the markup: the trigger it is placed against.
const dropdownTriggers = new Map();

// The bar clips its overflow and its backdrop would contain even fixed positioning, so the
// menus live in the shell.
function detachDropdowns() {
  const shell = dom.appShell;
  if (!shell) return;
  for (const menu of document.querySelectorAll('.dropdown-menu')) {
    if (menu.parentElement === shell) continue;
    dropdownTriggers.set(menu, menu.parentElement);
    shell.appendChild(menu);
  }
}

// Position in the shell's coordinates: below the trigger, or above it for an upward menu.
function dropdownPosition(trigger, shell, menuHeight, up) {
  const left = Math.round(trigger.left - shell.left);
  const top = up
    ? Math.round(trigger.top - shell.top - DROPDOWN_GAP - menuHeight)
    : Math.round(trigger.bottom - shell.top + DROPDOWN_GAP);
  return { left, top };
}

function placeDropdown(menu) {
  const trigger = dropdownTriggers.get(menu);
  if (!trigger || !dom.appShell) return;
  const pos = dropdownPosition(
    trigger.getBoundingClientRect(),
    dom.appShell.getBoundingClientRect(),
    menu.offsetHeight,
    menu.classList.contains('dropdown-menu--up')
  );
  menu.style.left = pos.left + 'px';
  menu.style.top = pos.top + 'px';
}

// While a menu is open its trigger shows no tooltip: the window system draws a tooltip under the
// pointer, right over the menu's first items. The titles come back when the menu closes; the
// accessible labels stay throughout.
function muteTriggerTooltips(menu, mute) {
  const trigger = dropdownTriggers.get(menu);
  if (!trigger) return;
  for (const el of [trigger, ...trigger.querySelectorAll('[title], [data-muted-title]')]) {
    if (mute && el.hasAttribute('title')) {
      el.dataset.mutedTitle = el.getAttribute('title');
      el.removeAttribute('title');
    } else if (!mute && el.dataset.mutedTitle !== undefined) {
      el.setAttribute('title', el.dataset.mutedTitle);
      delete el.dataset.mutedTitle;
    }
  }
}

function closeAllDropdowns() {
  for (const menu of document.querySelectorAll('.dropdown-menu.open')) {
    menu.classList.remove('open');
    muteTriggerTooltips(menu, false);
  }
  openDropdown = null;
}

function toggleDropdown(menuId) {
  const menu = document.getElementById(menuId);
  if (!menu) return;
  if (openDropdown === menu) {
    closeAllDropdowns();
    return;
  }
  closeAllDropdowns();
  placeDropdown(menu);
  menu.classList.add('open');
  muteTriggerTooltips(menu, true);
  openDropdown = menu;
}

function bindDropdownTrigger(btnId, menuId) {
  listenTo(document.getElementById(btnId), 'click', (e) => {
    e.stopPropagation();
    toggleDropdown(menuId);
  });
}

function bindDropdownItem(menuId, actions) {
  const menu = document.getElementById(menuId);
  if (!menu) return;
  for (const item of menu.querySelectorAll('[data-action]')) {
    item.addEventListener('click', () => {
      const action = actions[item.dataset.action];
      if (typeof action === 'function') action();
      closeAllDropdowns();
    });
  }
}

function onDocumentClick(e) {
  if (!openDropdown) return;
  const trigger = dropdownTriggers.get(openDropdown);
  if (openDropdown.contains(e.target) || (trigger && trigger.contains(e.target))) return;
  closeAllDropdowns();
}

// ---- keyboard ----

// Page-wide keys, only with Ctrl or Meta held and Alt not held.
function pageKeyAction(e) {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (e.shiftKey) return e.key === 'F' || e.key === 'f' ? 'focus' : null;
  if (e.key === '+' || e.key === '=' || e.key === 'Add') return 'larger';
  if (e.key === '-' || e.key === '_' || e.key === 'Subtract') return 'smaller';
  if (e.key === '0') return 'reset';
  return null;
}

function onPageKey(e) {
  const action = pageKeyAction(e);
  if (action === 'focus') {
    setFocusMode(!focusMode);
    return;
  }
  if (!action) return;
  e.preventDefault();
  stepChatFontScale(action === 'larger' ? 1 : action === 'smaller' ? -1 : 0);
}

// The composer's keys, tested in this order.
function composerKeyAction(e, hasReadyBlock, composerEmpty) {
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) return hasReadyBlock ? 'use-and-send' : null;
  if (e.key === 'Enter' && !e.shiftKey) return 'send';
  if (e.key === 'Tab' && !e.shiftKey && hasReadyBlock && composerEmpty) return 'use';
  if (e.key === 'Escape') return 'leave';
  return null;
}

// The first voice whose block is complete and holds text.
function readyHeardSource() {
  for (const source of HEARD_SOURCES) {
    const block = heard[source];
    if (block && block.settled && block.buffer) return source;
  }
  return null;
}

function onComposerKey(e) {
  const ready = readyHeardSource();
  const empty = !dom.questionInput.value.trim();
  const action = composerKeyAction(e, ready !== null, empty);
  if (!action) return;
  e.preventDefault();
  if (action === 'send') {
    handleSend();
  } else if (action === 'use-and-send' || action === 'use') {
    if (typeof useHeard === 'function') useHeard(ready, action === 'use-and-send');
  } else if (action === 'leave') {
    dom.questionInput.blur();
    api.exitTyping();
  }
}

// The stylesheet bounds the field (22 to 120 px); that bound wins.
function autoResize() {
  const el = dom.questionInput;
  if (!el) return;
  el.style.height = 'auto';
  el.style.height = Math.min(el.scrollHeight, COMPOSER_MAX_HEIGHT) + 'px';
}

// ---- smart scrolling ----

function isNearBottom(el) {
  return el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_BOTTOM_PX;
}

function initScrollTracking() {
  listenTo(dom.chat, 'scroll', () => {
    userScrolledUp = !isNearBottom(dom.chat);
  });
}

// Jumps rather than glides: a smooth scroll passes through positions far from the end, whose
// scroll events would read as the reader having scrolled up.
function scrollChatToEnd() {
  if (!dom.chat) return;
  dom.chat.scrollTo({ top: dom.chat.scrollHeight, behavior: 'instant' });
}

function smartScrollToBottom() {
  if (userScrolledUp) return;
  scrollChatToEnd();
}

// ---- wiring ----

function bindWindowControls() {
  if (typeof initTitlebar === 'function') initTitlebar({ mode: 'overlay' });
  listenTo(dom.opacitySlider, 'input', onOpacityInput);
  listenTo(dom.btnViewFull, 'click', () => setFocusMode(false));
  listenTo(dom.btnViewFocus, 'click', () => setFocusMode(true));
  listenTo(dom.fontScaleDown, 'click', () => stepChatFontScale(-1));
  listenTo(dom.fontScaleUp, 'click', () => stepChatFontScale(1));
  listenTo(dom.btnTheme, 'click', toggleTheme);
  window.addEventListener('keydown', onPageKey);
}

// `binders`: each further concern's wiring, run before the menus are lifted into the shell.
function bindEvents(binders) {
  listenTo(dom.btnAsk, 'click', () => handleSend());
  listenTo(dom.questionInput, 'keydown', onComposerKey);
  listenTo(dom.questionInput, 'mousedown', onComposerPress);
  listenTo(dom.questionInput, 'input', autoResize);
  listenTo(dom.btnTogglePanel, 'click', togglePanel);
  bindDropdownTrigger('btn-mode', 'chat-mode');
  listenTo(dom.listenToggle, 'change', onListenToggle);
  listenTo(dom.btnEndSession, 'click', () => endSession());
  bindDropdownTrigger('cmp-attach', 'menu-attach');
  bindDropdownItem('menu-attach', MENU_ACTIONS);
  bindDropdownTrigger('cmp-screenshot', 'menu-screenshot');
  bindDropdownItem('menu-screenshot', MENU_ACTIONS);
  document.addEventListener('click', onDocumentClick);
  for (const bind of binders) bind();
  detachDropdowns();
  initScrollTracking();
  listenTo(dom.chat, 'animationend', settleMessageEntrance);
}

if (typeof module !== 'undefined') {
  module.exports = {
    normalizeTheme,
    effectiveTheme,
    fontScaleStep,
    nextFontScale,
    opacityOf,
    modelOptionList,
    dropdownPosition,
    pageKeyAction,
    composerKeyAction,
  };
}
