'use strict';
// The "pcm-tap" audio worklet, run in a vm with the two globals a worklet scope provides.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { ROOT } = require('./harness');

const SOURCE = fs.readFileSync(path.join(ROOT, 'src/renderer/overlay/pcm-tap.worklet.js'), 'utf8');

function load() {
  const registered = {};
  const sandbox = {
    AudioWorkletProcessor: class {
      constructor() {
        this.posted = [];
        this.port = { postMessage: (msg, transfer) => this.posted.push({ msg, transfer }) };
      }
    },
    registerProcessor: (name, cls) => {
      registered[name] = cls;
    },
  };
  vm.createContext(sandbox);
  vm.runInContext(SOURCE, sandbox);
  return registered;
}

const quantum = (start, n = 128) => Float32Array.from({ length: n }, (_, i) => start + i);

test('registers pcm-tap with the block size from its options', () => {
  const { 'pcm-tap': PcmTap } = load();
  assert.ok(PcmTap);
  for (const [options, size] of [
    [{ processorOptions: { blockSize: 300 } }, 300],
    [{ processorOptions: { blockSize: 0 } }, 4096],
    [{ processorOptions: { blockSize: 2.5 } }, 4096],
    [{}, 4096],
    [undefined, 4096],
  ]) {
    assert.equal(new PcmTap(options).blockSize, size);
  }
});

test('full blocks are posted with their storage handed over, straddling quanta split', () => {
  const { 'pcm-tap': PcmTap } = load();
  const tap = new PcmTap({ processorOptions: { blockSize: 300 } });
  let next = 0;
  for (let q = 0; q < 5; q++) {
    assert.equal(tap.process([[quantum(next)]], [[new Float32Array(128)]]), true);
    next += 128;
  }
  assert.equal(tap.process([], []), true); // a quantum without input is skipped
  assert.equal(tap.process([[]], []), true);
  // 640 samples in: two blocks of 300, 40 waiting
  assert.equal(tap.posted.length, 2);
  for (const [i, { msg, transfer }] of tap.posted.entries()) {
    assert.equal(msg.length, 300);
    assert.equal(msg[0], i * 300);
    assert.equal(msg[299], i * 300 + 299);
    assert.equal(transfer.length, 1);
    assert.equal(transfer[0], msg.buffer);
  }
  assert.equal(tap.filled, 40);
  assert.notEqual(tap.buffer, tap.posted[1].msg);
});
