'use strict';
// Pure parts of the overlay's screen capture: the pushed picture, the region drag, the cut of a
// whole-screen picture and the ways out of region mode.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT } = require('./harness');

const o = require(path.join(ROOT, 'src/renderer/overlay/js/85-capture.js'));
const plain = (v) => JSON.parse(JSON.stringify(v));

test('a pushed picture is taken only with standard base64 data', () => {
  const png = 'iVBORw0KGgo=';
  for (const [payload, shot] of [
    [png, { base64: png, mimeType: 'image/png', cropped: false }],
    ['', null],
    ['not base64!', null],
    ['abc', null],
    [{ base64: png, mimeType: 'image/jpeg', cropped: true }, { base64: png, mimeType: 'image/jpeg', cropped: true }],
    [{ base64: png, mimeType: 'image/webp' }, { base64: png, mimeType: 'image/webp', cropped: false }],
    [{ base64: png, mimeType: 'image/gif' }, { base64: png, mimeType: 'image/png', cropped: false }],
    [{ base64: png, mimeType: 'IMAGE/JPEG' }, { base64: png, mimeType: 'image/png', cropped: false }],
    [{ base64: png, cropped: 'yes' }, { base64: png, mimeType: 'image/png', cropped: false }],
    [{ base64: '', mimeType: 'image/png' }, null],
    [{ base64: 42 }, null],
    [{ base64: 'AAA=A===' }, null],
    [{ base64: 'AA AA' }, null],
    [{ data: png }, null],
    [{}, null],
    [null, null],
    [undefined, null],
    [7, null],
  ]) {
    assert.deepEqual(plain(o.normalizeShot(payload)), shot, JSON.stringify(payload));
  }
});

test('a picture becomes a data URL of its own type', () => {
  assert.equal(o.dataUrlOf({ base64: 'QUJD', mimeType: 'image/jpeg' }), 'data:image/jpeg;base64,QUJD');
});

test('a drag spans from the press to the pointer in any direction; under 20 pixels a side is no region', () => {
  for (const [from, to, rect, usable] of [
    [[10, 20], [110, 220], { x: 10, y: 20, w: 100, h: 200 }, true],
    [[110, 220], [10, 20], { x: 10, y: 20, w: 100, h: 200 }, true],
    [[50, 50], [50, 50], { x: 50, y: 50, w: 0, h: 0 }, false],
    [[0, 0], [19, 200], { x: 0, y: 0, w: 19, h: 200 }, false],
    [[0, 0], [200, 19], { x: 0, y: 0, w: 200, h: 19 }, false],
    [[40, 40], [20, 20], { x: 20, y: 20, w: 20, h: 20 }, true],
  ]) {
    const r = o.regionRect(from[0], from[1], to[0], to[1]);
    assert.deepEqual(plain(r), rect, `${from} -> ${to}`);
    assert.equal(o.regionUsable(r), usable, `${from} -> ${to}`);
  }
  assert.equal(o.REGION_MIN_SIZE, 20);
});

test('a region is cut out of a whole-screen picture at the picture’s own scale, never past its edges', () => {
  for (const [why, region, image, displayWidth, area] of [
    ['same size', { x: 100, y: 50, w: 400, h: 300 }, [1920, 1080], 1920, { sx: 100, sy: 50, sw: 400, sh: 300 }],
    ['scale 2', { x: 100, y: 50, w: 400, h: 300 }, [3840, 2160], 1920, { sx: 200, sy: 100, sw: 800, sh: 600 }],
    // A 4K screen delivered as 2560 wide: two thirds of a logical pixel each.
    ['scaled down', { x: 300, y: 150, w: 600, h: 300 }, [2560, 1440], 3840, { sx: 200, sy: 100, sw: 400, sh: 200 }],
    ['rounded', { x: 1, y: 1, w: 3, h: 3 }, [2560, 1440], 3840, { sx: 1, sy: 1, sw: 2, sh: 2 }],
    ['display width 0', { x: 10, y: 20, w: 30, h: 40 }, [800, 600], 0, { sx: 10, sy: 20, sw: 30, sh: 40 }],
    ['display width unknown', { x: 10, y: 20, w: 30, h: 40 }, [800, 600], NaN, { sx: 10, sy: 20, sw: 30, sh: 40 }],
    ['past the right and bottom', { x: 700, y: 500, w: 300, h: 300 }, [800, 600], 800, { sx: 700, sy: 500, sw: 100, sh: 100 }],
    ['starting past the edge', { x: 900, y: 700, w: 50, h: 50 }, [800, 600], 800, { sx: 799, sy: 599, sw: 1, sh: 1 }],
    ['left of the picture', { x: -30, y: -5, w: 100, h: 50 }, [800, 600], 800, { sx: 0, sy: 0, sw: 100, sh: 50 }],
    ['tiny', { x: 0, y: 0, w: 0.2, h: 0.2 }, [800, 600], 800, { sx: 0, sy: 0, sw: 1, sh: 1 }],
  ]) {
    assert.deepEqual(plain(o.cropArea(region, image[0], image[1], displayWidth)), area, why);
  }
});

test('region mode ends on every way out, and only on those', () => {
  const ends = ['escape', 'cancel', 'session-end'];
  for (const [phase, endingOccurrences] of [
    ['off', []],
    ['selecting', ends],
    ['dragging', [...ends, 'small-drag']],
    ['capturing', [...ends, 'picture', 'no-picture', 'capture-failed', 'timeout']],
  ]) {
    for (const occurrence of [
      'escape',
      'cancel',
      'session-end',
      'small-drag',
      'picture',
      'no-picture',
      'capture-failed',
      'timeout',
    ]) {
      assert.equal(o.regionEndsOn(phase, occurrence), endingOccurrences.includes(occurrence), `${phase}: ${occurrence}`);
    }
  }
  for (const [on, dragging, pending, phase] of [
    [false, false, false, 'off'],
    [false, true, true, 'off'],
    [true, false, false, 'selecting'],
    [true, true, false, 'dragging'],
    [true, false, true, 'capturing'],
  ]) {
    assert.equal(o.regionPhaseOf(on, dragging, pending), phase);
  }
});

test('Capture & Analyze proposes its question only into a blank composer', () => {
  for (const [current, after] of [
    ['', o.ANALYZE_PROMPT],
    ['  \n', o.ANALYZE_PROMPT],
    ['what is on line 3?', 'what is on line 3?'],
    [' x ', ' x '],
  ]) {
    assert.equal(o.analyzeComposerText(current), after, JSON.stringify(current));
  }
  assert.equal(o.ANALYZE_PROMPT, 'Analyze the attached screenshot and help me with what it shows.');
});

test('a capture fails when its reply says so', () => {
  for (const [reply, ok] of [
    [{ success: true, cropped: true, mimeType: 'image/png' }, true],
    [{ success: false, error: 'No screen source available' }, false],
    [null, false],
    ['x', false],
  ]) {
    assert.equal(o.captureSucceeded(reply), ok, JSON.stringify(reply));
  }
});

test('a slow capture shows how long it has waited; a failed one says so as the tray does', () => {
  for (const [waited, shown] of [
    [0, 'Capturing screen…'],
    [o.CAPTURE_SLOW_MS - 1, 'Capturing screen…'],
    [o.CAPTURE_SLOW_MS, 'Capturing screen… 4 s'],
    [12999, 'Capturing screen… 12 s'],
    [NaN, 'Capturing screen…'],
  ]) {
    assert.equal(o.capturingText('Capturing screen…', waited), shown, String(waited));
  }
  assert.equal(o.CAPTURE_FAILED_TEXT, 'Screen capture failed');
});
