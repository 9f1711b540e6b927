// Pictures of the screen into the composer: the whole screen, a region dragged out over the
// display, and Capture & Analyze. The picture only ever arrives as "vantrelo:screenshotResult"
// (from the page's own capture, the tray or the shortcut); a capture's reply never carries it.

const SHOT_TYPES = ['image/png', 'image/jpeg', 'image/webp'];
const REGION_MIN_SIZE = 20;
const ANALYZE_PROMPT = 'Analyze the attached screenshot and help me with what it shows.';
const ANALYZE_FILL_DELAY_MS = 200;
// What the page says of a capture of its own that failed, as the tray and the shortcut do.
const CAPTURE_FAILED_TEXT = 'Screen capture failed';
// The longest the page waits for a capture's reply. The desktop portal alone may take 20 s to
// answer (it may ask the user first); the other ways of taking the picture come after it.
const CAPTURE_WAIT_MS = 30000;
// The picture is pushed before the reply: one not there this long after the reply never comes.
const PICTURE_AFTER_REPLY_MS = 5000;
// A capture still under way after this long is waiting on the desktop: the status counts the
// seconds, and a region capture gives the display back (no window that shows nothing and takes
// every click stays over it, nor over a dialog the desktop may be showing).
const CAPTURE_SLOW_MS = 4000;
const CAPTURE_TICK_MS = 1000;

let regionStartX = 0;
let regionStartY = 0;
let regionDragging = false;
// The window covers the display (between enterRegionCapture and exitRegionCapture).
let regionModeOn = false;
// The page's latest capture; an earlier one that ends later says nothing.
let captureSeq = 0;
// Picture pushes heard so far, and the captures waiting for the next one.
let shotPushes = 0;
let lastShotPush = 'none';
let shotPushWaiters = [];

// ---- pure logic ----

const BASE64_TEXT = /^[A-Za-z0-9+/]*={0,2}$/;

// Standard base64 with padding, as the native side sends it.
function isBase64(text) {
  return typeof text === 'string' && text.length % 4 === 0 && BASE64_TEXT.test(text);
}

// A pushed picture as {base64, mimeType, cropped}, or null when it holds no usable picture.
function normalizeShot(payload) {
  if (typeof payload === 'string') {
    return payload && isBase64(payload) ? { base64: payload, mimeType: 'image/png', cropped: false } : null;
  }
  if (!payload || typeof payload !== 'object') return null;
  const data = payload.base64;
  if (typeof data !== 'string' || !data || !isBase64(data)) return null;
  const mimeType = SHOT_TYPES.includes(payload.mimeType) ? payload.mimeType : 'image/png';
  return { base64: data, mimeType, cropped: payload.cropped === true };
}

function dataUrlOf(shot) {
  return 'data:' + shot.mimeType + ';base64,' + shot.base64;
}

// The rectangle between a press and the pointer, in CSS pixels.
function regionRect(startX, startY, x, y) {
  return {
    x: Math.min(startX, x),
    y: Math.min(startY, y),
    w: Math.abs(x - startX),
    h: Math.abs(y - startY),
  };
}

// A smaller drag (a click, a slip of the hand) cancels the selection.
function regionUsable(rect) {
  return rect.w >= REGION_MIN_SIZE && rect.h >= REGION_MIN_SIZE;
}

// The source rectangle, in pixels of a whole-screen picture, of a region given in the
// display's logical pixels. The picture may have been scaled down, so the scale is read off
// its width rather than taken from the display's scale factor. Like the native cut, a region
// reaching past the picture's edge is cut at the edge, never padded with empty pixels.
function cropArea(region, imageWidth, imageHeight, displayWidth) {
  const scale = displayWidth > 0 && Number.isFinite(displayWidth) ? imageWidth / displayWidth : 1;
  const px = (v) => (Number.isFinite(v) ? Math.max(0, Math.round(v * scale)) : 0);
  const sx = Math.min(px(region.x), Math.max(0, imageWidth - 1));
  const sy = Math.min(px(region.y), Math.max(0, imageHeight - 1));
  return {
    sx,
    sy,
    sw: Math.max(1, Math.min(px(region.w), imageWidth - sx)),
    sh: Math.max(1, Math.min(px(region.h), imageHeight - sy)),
  };
}

// Where a region selection stands: "off" (the window is its own size), "selecting" (it covers
// the display, waiting for a press), "dragging", or "capturing" (the picture is awaited).
function regionPhaseOf(on, dragging, pending) {
  if (!on) return 'off';
  if (pending) return 'capturing';
  return dragging ? 'dragging' : 'selecting';
}

// Whether an occurrence ends region mode in a phase. Every way out of a selection is listed
// here, so that none leaves the display covered.
function regionEndsOn(phase, occurrence) {
  if (phase === 'off') return false;
  if (occurrence === 'escape' || occurrence === 'cancel' || occurrence === 'session-end') return true;
  if (phase === 'dragging') return occurrence === 'small-drag';
  if (phase === 'capturing') {
    return ['picture', 'no-picture', 'capture-failed', 'timeout'].includes(occurrence);
  }
  return false;
}

// The composer's text after Capture & Analyze: the prompt only into a blank composer.
function analyzeComposerText(current) {
  return typeof current === 'string' && current.trim() ? current : ANALYZE_PROMPT;
}

// A capture call fails when it rejects or answers success false.
function captureSucceeded(reply) {
  return !!reply && typeof reply === 'object' && reply.success !== false;
}

// The status of a capture that has waited `waitedMs`: its text, then how long it has waited.
function capturingText(text, waitedMs) {
  if (!(waitedMs >= CAPTURE_SLOW_MS)) return text;
  return text + ' ' + Math.floor(waitedMs / 1000) + ' s';
}

// ---- the composer's pictures ----

function addScreenshotToPending(shot, name) {
  const dataUrl = dataUrlOf(shot);
  pendingImages.push({ name: name || 'Screenshot', dataUrl, base64: shot.base64, mimeType: shot.mimeType });
  if (typeof refreshPendingAttachmentsUI === 'function') refreshPendingAttachmentsUI();
  expandPanel();
}

// Cuts a region out of a whole-screen picture in the page, as a PNG.
function cropScreenshot(shot, region, displayWidth) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      try {
        if (!img.naturalWidth || !img.naturalHeight) throw new Error('the picture is empty');
        const a = cropArea(region, img.naturalWidth, img.naturalHeight, displayWidth);
        const canvas = document.createElement('canvas');
        canvas.width = a.sw;
        canvas.height = a.sh;
        canvas.getContext('2d').drawImage(img, a.sx, a.sy, a.sw, a.sh, 0, 0, a.sw, a.sh);
        const url = canvas.toDataURL('image/png');
        resolve({ base64: url.slice(url.indexOf(',') + 1), mimeType: 'image/png', cropped: true });
      } catch (e) {
        reject(e);
      }
    };
    img.onerror = () => reject(new Error('the picture did not load'));
    img.src = dataUrlOf(shot);
  });
}

// ---- captures ----

async function requestCapture(options) {
  const reply = await (options ? api.captureScreen(options) : api.captureScreen());
  if (!captureSucceeded(reply)) throw new Error((reply && reply.error) || 'capture failed');
  return reply;
}

function noteShotPush(kind) {
  shotPushes += 1;
  lastShotPush = kind;
  const waiters = shotPushWaiters;
  shotPushWaiters = [];
  waiters.forEach((w) => w(kind));
}

// The kind of the first picture push after `count` pushes ("picture" or "empty"), or "none"
// when none comes within `ms`.
function shotPushAfter(count, ms) {
  if (shotPushes > count) return Promise.resolve(lastShotPush);
  return new Promise((resolve) => {
    const waiter = (kind) => {
      clearTimeout(timer);
      resolve(kind);
    };
    const timer = setTimeout(() => {
      shotPushWaiters = shotPushWaiters.filter((w) => w !== waiter);
      resolve('none');
    }, ms);
    shotPushWaiters.push(waiter);
  });
}

// One capture of the page's own: `request` asks for it. The status says what is under way and,
// once it is slow, how long it has waited (`onSlow` runs then, once). Resolves true when the
// picture came; otherwise, when this is still the latest capture, the status says the capture
// failed, whether it was refused, answered without a picture or did not answer in time.
async function runCapture(text, request, onSlow) {
  const id = ++captureSeq;
  const started = Date.now();
  const pushesBefore = shotPushes;
  let shown = text;
  setStatus('thinking', text);
  const tick = setInterval(() => {
    const waited = Date.now() - started;
    if (captureSeq !== id || waited < CAPTURE_SLOW_MS) return;
    if (onSlow) {
      const slow = onSlow;
      onSlow = null;
      slow();
    }
    // Only while the status is still this capture's: an answer may have taken it meanwhile.
    if (!dom.statusText || dom.statusText.textContent !== shown) return;
    shown = capturingText(text, waited);
    setStatus('thinking', shown);
  }, CAPTURE_TICK_MS);
  let gaveUp = null;
  const outcome = await Promise.race([
    (async () => {
      await request();
      return shotPushAfter(pushesBefore, PICTURE_AFTER_REPLY_MS);
    })().catch((e) => 'failed: ' + errorMessage(e)),
    new Promise((resolve) => {
      gaveUp = setTimeout(() => resolve('no answer in ' + CAPTURE_WAIT_MS / 1000 + ' s'), CAPTURE_WAIT_MS);
    }),
  ]);
  clearTimeout(gaveUp);
  clearInterval(tick);
  if (outcome === 'picture') return true;
  const why = { none: 'no picture came', empty: 'the picture was empty' }[outcome] || outcome;
  console.warn('[overlay] ' + text.replace('…', '').toLowerCase() + ': ' + why);
  if (captureSeq === id) setStatusNotice('capture', CAPTURE_FAILED_TEXT);
  return false;
}

async function captureScreenToComposer(mode) {
  if (mode === 'select') {
    await startRegionSelect();
    return;
  }
  expandPanel();
  // The picture event adds the picture and settles the status.
  await runCapture('Capturing screen…', () => requestCapture(null));
}

async function analyzeScreen() {
  expandPanel();
  if (!(await runCapture('Capturing screen…', () => requestCapture(null)))) return;
  setTimeout(() => {
    const input = dom.questionInput;
    if (input) {
      // Read at fill time: whatever the user typed meanwhile stays.
      input.value = analyzeComposerText(input.value);
      autoResize();
      input.focus();
    }
    setStatus('idle');
  }, ANALYZE_FILL_DELAY_MS);
}

// ---- the picture event ----

async function onScreenshotResult(payload) {
  const shot = normalizeShot(payload);
  noteShotPush(shot ? 'picture' : 'empty');
  if (!shot) {
    pendingRegionCrop = regionModeOn ? pendingRegionCrop : null;
    regionOccurs('no-picture');
    setStatusNotice('capture', CAPTURE_FAILED_TEXT);
    return;
  }
  try {
    if (pendingRegionCrop) {
      const region = pendingRegionCrop;
      pendingRegionCrop = null;
      endRegionMode();
      // A whole-screen picture (the shortcut's, say) that came during the selection is cut here.
      const cut = shot.cropped ? shot : await cropScreenshot(shot, region, regionDisplayWidth);
      addScreenshotToPending(cut, 'Region Screenshot');
    } else {
      addScreenshotToPending(shot, 'Screenshot');
    }
  } catch (e) {
    console.warn('[overlay] screenshot:', errorMessage(e));
    addScreenshotToPending(shot, 'Screenshot');
  }
  setStatus('idle');
  if (dom.questionInput) dom.questionInput.focus();
}

// ---- region selection ----

function regionPhase() {
  return regionPhaseOf(regionModeOn, regionDragging, pendingRegionCrop !== null);
}

// Cancels the selection when the occurrence ends region mode in the phase it finds.
function regionOccurs(occurrence) {
  if (!regionEndsOn(regionPhase(), occurrence)) return false;
  cancelRegionSelect();
  return true;
}

async function startRegionSelect() {
  if (regionModeOn) return;
  let bounds;
  try {
    const display = await api.getPrimaryDisplay();
    bounds = display && display.bounds;
    if (!bounds || typeof bounds !== 'object') throw new Error('no primary display');
  } catch (e) {
    console.warn('[overlay] region select:', errorMessage(e));
    return;
  }
  if (regionModeOn) return;
  regionDisplayWidth = Number.isFinite(bounds.width) && bounds.width > 0 ? bounds.width : 0;
  regionModeOn = true;
  api.enterRegionCapture(bounds);
  document.body.classList.add('region-mode');
  if (dom.regionSelector) dom.regionSelector.hidden = false;
  document.addEventListener('mousedown', onRegionMouseDown);
  document.addEventListener('keydown', onRegionKey);
}

function paintRegionBox(rect) {
  const box = dom.regionBox;
  if (!box) return;
  box.style.left = rect.x + 'px';
  box.style.top = rect.y + 'px';
  box.style.width = rect.w + 'px';
  box.style.height = rect.h + 'px';
  box.hidden = false;
}

function hideRegionSelector() {
  if (dom.regionSelector) dom.regionSelector.hidden = true;
  if (dom.regionBox) {
    dom.regionBox.removeAttribute('style');
    dom.regionBox.hidden = true;
  }
}

function stopRegionListening() {
  document.removeEventListener('mousedown', onRegionMouseDown);
  document.removeEventListener('mousemove', onRegionMouseMove);
  document.removeEventListener('mouseup', onRegionMouseUp);
}

function onRegionMouseDown(e) {
  if (regionDragging || (dom.regionCancel && dom.regionCancel.contains(e.target))) return;
  e.preventDefault();
  regionDragging = true;
  regionStartX = e.clientX;
  regionStartY = e.clientY;
  paintRegionBox(regionRect(regionStartX, regionStartY, e.clientX, e.clientY));
  document.addEventListener('mousemove', onRegionMouseMove);
  document.addEventListener('mouseup', onRegionMouseUp);
}

function onRegionMouseMove(e) {
  if (!regionDragging) return;
  paintRegionBox(regionRect(regionStartX, regionStartY, e.clientX, e.clientY));
}

async function onRegionMouseUp(e) {
  if (!regionDragging) return;
  const rect = regionRect(regionStartX, regionStartY, e.clientX, e.clientY);
  stopRegionListening();
  hideRegionSelector();
  if (!regionUsable(rect)) {
    regionOccurs('small-drag');
    return;
  }
  regionDragging = false;
  pendingRegionCrop = rect;
  expandPanel();
  // The native side takes the window off the screen, and knows it is off, before it takes the
  // picture: nothing of the selector is in it, however long this page takes to paint.
  const came = await runCapture(
    'Capturing region…',
    () => requestCapture({ region: { x: rect.x, y: rect.y, w: rect.w, h: rect.h } }),
    () => {
      // The window gives the display back (the bar shows the wait once the picture is taken);
      // the region is still cut from the picture to come.
      if (pendingRegionCrop === rect && regionModeOn) endRegionMode();
    }
  );
  // Only this selection's own failure: a later one may be under way by now.
  if (came || pendingRegionCrop !== rect) return;
  if (!regionOccurs('capture-failed')) pendingRegionCrop = null;
}

function onRegionKey(e) {
  if (e.key !== 'Escape') return;
  e.preventDefault();
  regionOccurs('escape');
}

function cancelRegionSelect() {
  hideRegionSelector();
  stopRegionListening();
  regionDragging = false;
  pendingRegionCrop = null;
  endRegionMode();
}

// The native side restores the window; the class keeps the bar out of the picture while the
// window covers the display, so the two always go together.
function endRegionMode() {
  document.removeEventListener('keydown', onRegionKey);
  regionModeOn = false;
  api.exitRegionCapture();
  document.body.classList.remove('region-mode');
}

function bindCaptureControls() {
  MENU_ACTIONS['screenshot-full'] = () => captureScreenToComposer('full');
  MENU_ACTIONS['screenshot-select'] = () => captureScreenToComposer('select');
  listenTo(document.getElementById('btn-analyze'), 'click', () => analyzeScreen());
  listenTo(dom.regionCancel, 'click', () => regionOccurs('cancel'));
}

if (typeof module !== 'undefined') {
  module.exports = {
    normalizeShot,
    dataUrlOf,
    regionRect,
    regionUsable,
    cropArea,
    regionPhaseOf,
    regionEndsOn,
    analyzeComposerText,
    captureSucceeded,
    capturingText,
    CAPTURE_FAILED_TEXT,
    CAPTURE_SLOW_MS,
    REGION_MIN_SIZE,
    ANALYZE_PROMPT,
  };
}
