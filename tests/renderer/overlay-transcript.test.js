'use strict';
// Pure parts of the overlay's transcript and verbatim mode: how heard words become paragraphs,
// what the feed shows, the copy text and file name, the widening of the window for the column,
// the ordered saves and the tidy scheduling.
process.env.TZ = 'UTC';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadOverlayScripts } = require('./overlay-scripts');

const o = loadOverlayScripts();
const plain = (v) => JSON.parse(JSON.stringify(v));
const flush = () => new Promise((resolve) => setImmediate(resolve));
const T0 = Date.UTC(2026, 11, 13, 19, 43, 0);
const SEC = 1000;

test('heard words join the last paragraph of the same speaker within 30 s and under 1500 characters', () => {
  const long = 'x'.repeat(1499);
  // [paragraph before, speaker, seconds since its last words, expected paragraphs after]
  for (const [name, before, speaker, after, expected] of [
    ['same speaker 29 s later', { who: 'them', text: 'a' }, 'interviewer', 29, [['them', 'a b']]],
    ['same speaker 30 s later', { who: 'them', text: 'a' }, 'interviewer', 30, [['them', 'a'], ['them', 'b']]],
    ['same speaker 31 s later', { who: 'them', text: 'a' }, 'system', 31, [['them', 'a'], ['them', 'b']]],
    ['the other speaker', { who: 'them', text: 'a' }, 'candidate', 1, [['them', 'a'], ['you', 'b']]],
    ['the microphone is the user', { who: 'you', text: 'a' }, 'mic', 1, [['you', 'a b']]],
    ['an unknown name is the other side', { who: 'them', text: 'a' }, 'someone', 1, [['them', 'a b']]],
    ['no own-property trick', { who: 'you', text: 'a' }, '__proto__', 1, [['you', 'a'], ['them', 'b']]],
    ['1499 characters still take words', { who: 'them', text: long }, 'interviewer', 1, [['them', long + ' b']]],
    ['1500 characters are closed', { who: 'them', text: long + 'y' }, 'interviewer', 1, [['them', long + 'y'], ['them', 'b']]],
  ]) {
    const entries = [{ ...before, at: T0 - 60 * SEC, updatedAt: T0 }];
    assert.equal(o.txAddTo(entries, '  b ', speaker, T0 + after * SEC), true, name);
    assert.deepEqual(
      entries.map((e) => [e.who, e.text]),
      expected,
      name,
    );
  }
});

test('a joined paragraph keeps its start and moves its last-words time; blanks add nothing; 500 paragraphs at most', () => {
  const entries = [];
  assert.equal(o.txAddTo(entries, ' \n ', 'interviewer', T0), false);
  assert.equal(o.txAddTo(entries, null, 'interviewer', T0), false);
  o.txAddTo(entries, 'one', 'interviewer', T0);
  o.txAddTo(entries, 'two', 'interviewer', T0 + 20 * SEC);
  // 45 s after the start but 25 s after the last words: still the same paragraph.
  o.txAddTo(entries, 'three', 'interviewer', T0 + 45 * SEC);
  assert.deepEqual(plain(entries), [{ who: 'them', text: 'one two three', at: T0, updatedAt: T0 + 45 * SEC }]);

  for (let i = 1; i <= 500; i++) o.txAddTo(entries, 'p' + i, i % 2 ? 'candidate' : 'interviewer', T0 + 60 * SEC + i);
  assert.equal(entries.length, 500);
  assert.equal(entries[0].text, 'p1');
  assert.equal(entries[499].text, 'p500');
});

test('the counter, the duration and the clock', () => {
  const one = [{ who: 'them', text: 'a', at: T0, updatedAt: T0 }];
  const two = [...one, { who: 'you', text: 'b', at: T0 + 1, updatedAt: T0 + 1 }];
  for (const [entries, now, meta] of [
    [[], T0, ''],
    [one, T0 + 5 * SEC, '1 paragraph · 0:05'],
    [one, T0 + 4499, '1 paragraph · 0:04'],
    [one, T0 + 4500, '1 paragraph · 0:05'],
    [two, T0 + 125 * SEC, '2 paragraphs · 2:05'],
    [one, T0 - 3 * SEC, '1 paragraph · 0:00'],
  ]) {
    assert.equal(o.txMetaOf(entries, now), meta);
  }
  assert.equal(o.clockOf(T0), '19:43');
  assert.equal(o.clockOf(Date.UTC(2026, 0, 2, 3, 4, 59)), '03:04');
  assert.match(o.clockOf(), /^\d\d:\d\d$/);
});

test('which lines the feed shows and how', () => {
  const entries = [
    { who: 'them', text: 'Tell me <about> you', at: T0, updatedAt: T0 },
    { who: 'you', text: 'Sure', at: T0 + 60 * SEC, updatedAt: T0 + 60 * SEC },
  ];
  const sources = ['system', 'mic'];
  const now = T0 + 120 * SEC;
  const shape = (groups) => groups.map((g) => [g.who, g.index, g.text, g.live, g.dots]);

  assert.deepEqual(plain(o.txGroupsOf([], { system: '', mic: '' }, sources, now)), []);
  // Live words of the last paragraph's speaker go inline; the other speaker's get a group of
  // their own, after it, in source order.
  assert.deepEqual(shape(o.txGroupsOf(entries, { system: 'so', mic: 'and' }, sources, now)), [
    ['them', 0, 'Tell me <about> you', '', false],
    ['you', 1, 'Sure', 'and', true],
    ['them', null, '', 'so', true],
  ]);
  assert.deepEqual(shape(o.txGroupsOf([], { system: 'hello', mic: '' }, sources, now)), [['them', null, '', 'hello', true]]);

  const html = o.txFeedHtml(o.txGroupsOf(entries, { system: 'so', mic: '' }, sources, now));
  assert.match(html, /<div class="tx__g tx__g--them" data-i="0">/);
  assert.match(html, /Tell me &lt;about&gt; you/);
  assert.equal((html.match(/data-act="use"/g) || []).length, 2, 'actions on the paragraphs only');
  assert.equal((html.match(/data-act="ask"/g) || []).length, 2);
  assert.match(html, /<div class="tx__g tx__g--them"><div class="tx__speaker"><span class="tx__who">Them<\/span><span class="tx__time">19:45<\/span>/);
  assert.match(html, /<span class="tx__liveword">so<\/span><span class="tx__dots"/);
  assert.match(o.txFeedHtml([]), /Nothing heard yet.*Switch on Listen \(the headphone switch\) to start the transcript\./);
});

test('a reader within 24 px of the end follows the feed', () => {
  for (const [scrollTop, following] of [
    [600, true],
    [576, true],
    [575, false],
    [0, false],
  ]) {
    assert.equal(o.nearBottom({ scrollHeight: 1000, clientHeight: 400, scrollTop }), following, String(scrollTop));
  }
});

test('copy text and the saved file name', () => {
  const entries = [
    { who: 'them', text: 'Hello', at: T0, updatedAt: T0 },
    { who: 'you', text: 'Hi there', at: T0 + 61 * SEC, updatedAt: T0 + 61 * SEC },
  ];
  assert.equal(o.transcriptLinesOf(entries), '[19:43] Them: Hello\n[19:44] You: Hi there');
  assert.equal(o.transcriptLinesOf([]), '');

  const msgs = [
    { role: 'user', content: 'question' },
    { role: 'transcript', who: 'them', raw: 'um hello', content: 'Hello.', timestamp: T0 },
    { role: 'ai', content: 'answer' },
    { role: 'transcript', who: 'you', raw: 'hi', content: 'hi', timestamp: T0 + 120 * SEC },
  ];
  assert.equal(o.verbatimTextOf(msgs), '[19:43] Them: Hello.\n[19:45] You: hi');
  assert.equal(o.verbatimTextOf([{ role: 'user', content: 'x' }]), '');

  assert.equal(o.verbatimFileName(new Date(T0 + 59 * SEC)), 'vantrelo-transcript-2026-12-13-19-43.txt');
  assert.equal(o.verbatimFileName(new Date(Date.UTC(2027, 0, 1, 0, 0))), 'vantrelo-transcript-2027-01-01-00-00.txt');
  assert.match(o.verbatimTitle(T0), /^Transcript .*13.* 19:43$/);
});

test('settled blocks become transcript lines by the paragraph rules', () => {
  let n = 0;
  const newId = () => 'id-' + ++n;
  const list = [{ role: 'ai', content: 'earlier answer' }];

  const first = o.verbatimAddTo(list, 'system', ' Hello ', T0, newId);
  assert.deepEqual(plain(first), {
    line: { id: 'id-1', role: 'transcript', who: 'them', content: 'Hello', raw: 'Hello', timestamp: T0, updatedAt: T0 },
    isNew: true,
    finished: null,
  });
  // 10 s later, same speaker: the same paragraph.
  const joined = o.verbatimAddTo(list, 'system', 'world', T0 + 10 * SEC, newId);
  assert.equal(joined.isNew, false);
  assert.equal(joined.line, first.line);
  assert.equal(first.line.raw, 'Hello world');
  assert.equal(first.line.updatedAt, T0 + 10 * SEC);
  assert.equal(first.line.timestamp, T0);
  // The other speaker: a new paragraph, and the previous one is finished.
  const other = o.verbatimAddTo(list, 'mic', 'Yes', T0 + 11 * SEC, newId);
  assert.equal(other.isNew, true);
  assert.equal(other.line.who, 'you');
  assert.equal(other.finished, first.line);
  // 31 s after the last words: a new paragraph of the same speaker.
  const late = o.verbatimAddTo(list, 'mic', 'Again', T0 + 42 * SEC, newId);
  assert.equal(late.isNew, true);
  assert.equal(late.finished, other.line);
  // An unknown source is the other side; blanks add nothing.
  assert.equal(o.verbatimAddTo(list, 'elsewhere', 'x', T0 + 43 * SEC, newId).line.who, 'them');
  assert.equal(o.verbatimAddTo(list, 'mic', '   ', T0 + 44 * SEC, newId), null);
  assert.equal(list.length, 5);

  // A paragraph of 1500 characters takes no more words.
  const full = [{ id: 'f', role: 'transcript', who: 'them', raw: 'y'.repeat(1500), content: 'y'.repeat(1500), timestamp: T0 }];
  assert.equal(o.verbatimAddTo(full, 'system', 'more', T0 + SEC, newId).isNew, true);
  // A stored line has no last-words time: its start counts.
  const stored = [{ id: 's', role: 'transcript', who: 'them', raw: '', content: 'old', timestamp: T0 }];
  const grown = o.verbatimAddTo(stored, 'system', 'new', T0 + 20 * SEC, newId);
  assert.equal(grown.isNew, false);
  assert.equal(stored[0].raw, 'old new');
});

test('a line shows the tidied text, with what was heard after it when it grew', () => {
  for (const [line, shown] of [
    [{ raw: 'um hello', content: 'um hello' }, 'um hello'],
    [{ raw: '', content: 'stored' }, 'stored'],
    [{ raw: 'um hello', tidied: 'Hello.', tidiedFrom: 'um hello' }, 'Hello.'],
    [{ raw: 'um hello and more', tidied: 'Hello.', tidiedFrom: 'um hello' }, 'Hello. and more'],
    [{ raw: 'something else', tidied: 'Hello.', tidiedFrom: 'um hello' }, 'something else'],
  ]) {
    assert.equal(o.verbatimShown(line), shown, JSON.stringify(line));
  }
  // Growing a tidied paragraph keeps the tidied part in its content.
  const list = [{ id: 'a', role: 'transcript', who: 'them', raw: 'um hello', content: 'Hello.', tidied: 'Hello.', tidiedFrom: 'um hello', timestamp: T0, updatedAt: T0 }];
  o.verbatimAddTo(list, 'system', 'there', T0 + SEC, () => 'b');
  assert.equal(list[0].content, 'Hello. there');
  assert.equal(list[0].raw, 'um hello there');
});

// ---- the window's width for the column ----

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A native side whose answers the test gives one at a time.
function nativeWidth() {
  const calls = [];
  return {
    calls,
    request(open) {
      const d = deferred();
      calls.push({ open, answer: d.resolve, fail: d.reject });
      return d.promise;
    },
  };
}

test('open, close and open again while the widening is pending widens once', async () => {
  const native = nativeWidth();
  const w = o.createWidener(native.request);
  const first = w.want(true);
  const close = w.want(false);
  const again = w.want(true);
  await flush();
  assert.deepEqual(native.calls.map((c) => c.open), [true]);
  native.calls[0].answer(true);
  assert.equal(await first, null);
  assert.equal(await close, null);
  assert.equal(await again, true);
  assert.deepEqual(native.calls.map((c) => c.open), [true]);
  assert.equal(w.held, true);
  // Open while open asks nothing; a close gives the width back once.
  assert.equal(await w.want(true), true);
  const closing = w.want(false);
  await flush();
  native.calls[1].answer(null);
  assert.equal(await closing, false);
  assert.deepEqual(native.calls.map((c) => c.open), [true, false]);
});

test('a close while the widening is pending gives the width back when it comes', async () => {
  const native = nativeWidth();
  const w = o.createWidener(native.request);
  const open = w.want(true);
  const close = w.want(false);
  await flush();
  native.calls[0].answer(true);
  await flush();
  assert.deepEqual(native.calls.map((c) => c.open), [true, false]);
  native.calls[1].fail('window gone');
  assert.equal(await open, null);
  assert.equal(await close, false);
  assert.equal(w.held, false);
});

test('a refused or failed widening leaves the window alone and the sheet in its place', async () => {
  for (const answer of [(c) => c.answer(false), (c) => c.fail('no overlay window')]) {
    const native = nativeWidth();
    const w = o.createWidener(native.request);
    const open = w.want(true);
    await flush();
    answer(native.calls[0]);
    assert.equal(await open, false);
    assert.equal(await w.want(false), false);
    assert.equal(native.calls.length, 1, 'nothing to give back');
  }
});

// ---- ordered saves ----

test('saves for one conversation run one at a time, in order, past a failure', async () => {
  const q = o.createSerialQueue();
  const log = [];
  const gates = { a: deferred(), b: deferred(), c: deferred(), x: deferred() };
  const job = (name) => () => {
    log.push('start ' + name);
    return gates[name].promise.then((v) => {
      log.push('end ' + name);
      return v;
    });
  };
  const a = q.run('conv-1', job('a'));
  const b = q.run('conv-1', job('b'));
  const c = q.run('conv-1', job('c'));
  const x = q.run('conv-2', job('x'));
  await flush();
  assert.deepEqual(log, ['start a', 'start x'], 'another conversation does not wait');
  gates.a.reject(new Error('disk full'));
  await assert.rejects(a, /disk full/);
  await flush();
  assert.deepEqual(log, ['start a', 'start x', 'start b']);
  gates.c.resolve('c done');
  gates.b.resolve('b done');
  assert.equal(await b, 'b done');
  assert.equal(await c, 'c done');
  assert.deepEqual(log, ['start a', 'start x', 'start b', 'end b', 'start c', 'end c']);
  gates.x.resolve('x done');
  assert.equal(await x, 'x done');
});

// ---- tidy scheduling ----

// Timers that run when the test moves the clock.
function fakeTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  return {
    setTimer(fn, ms) {
      const id = next++;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimer(id) {
      pending.delete(id);
    },
    // Runs every timer due within `ms`, in time order, letting promises settle after each.
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of pending) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await flush();
      }
      now = end;
      await flush();
    },
    get count() {
      return pending.size;
    },
  };
}

function tidyRig({ on = true } = {}) {
  const timers = fakeTimers();
  const calls = [];
  const rig = {
    on,
    timers,
    calls,
    stored: [],
    failures: [],
    tidier: o.createTidier({
      tidy(text) {
        const d = deferred();
        calls.push({ text, reply: d.resolve, fail: d.reject });
        return d.promise;
      },
      isOn: () => rig.on,
      changed: () => {},
      tidied: (line) => rig.stored.push(line.content),
      failed: (line, error, thrown) => rig.failures.push([error, thrown]),
      setTimer: timers.setTimer,
      clearTimer: timers.clearTimer,
    }),
  };
  return rig;
}

const lineOf = (id, raw) => ({ id, role: 'transcript', who: 'them', raw, content: raw, timestamp: 0 });

test('a paragraph is tidied after 8 s without words; the tidied text is stored beside what was heard', async () => {
  const rig = tidyRig();
  const line = lineOf('a', 'um so we uh shipped it');
  rig.tidier.soon(line, 8000);
  await rig.timers.advance(7999);
  assert.equal(rig.calls.length, 0);
  // New words put the tidy off again.
  rig.tidier.soon(line, 8000);
  await rig.timers.advance(7999);
  assert.equal(rig.calls.length, 0);
  await rig.timers.advance(1);
  assert.equal(rig.calls.length, 1);
  assert.equal(line.tidying, true);
  rig.calls[0].reply({ success: true, text: '  So we shipped it.  ' });
  await flush();
  assert.equal(line.tidying, false);
  assert.equal(line.tidied, 'So we shipped it.');
  assert.equal(line.tidiedFrom, 'um so we uh shipped it');
  assert.equal(line.content, 'So we shipped it.');
  assert.equal(line.raw, 'um so we uh shipped it');
  assert.deepEqual(rig.stored, ['So we shipped it.']);
  // Already tidied from this text: no second call.
  rig.tidier.now(line);
  await rig.timers.advance(60000);
  assert.equal(rig.calls.length, 1);
  assert.equal(rig.timers.count, 0);
});

test('a failed tidy is retried three times with growing waits, then left alone', async () => {
  // Each way of failing: an error reply, a reply without text, a blank text, a thrown call.
  for (const [fail, error, thrown] of [
    [(c) => c.reply({ success: false, error: 'Server unreachable' }), 'Server unreachable', false],
    [(c) => c.reply({ success: true, text: null }), 'no text came back', false],
    [(c) => c.reply({ success: true, text: '   ' }), 'no text came back', false],
    [(c) => c.fail('network down'), 'network down', true],
  ]) {
    const rig = tidyRig();
    const line = lineOf('a', 'hello');
    rig.tidier.now(line);
    const waits = [];
    for (let attempt = 0; attempt < 4; attempt++) {
      assert.equal(rig.calls.length, attempt + 1, error);
      fail(rig.calls[attempt]);
      await flush();
      assert.equal(line.content, 'hello', 'keeps what was heard');
      let waited = 0;
      while (rig.calls.length === attempt + 1 && waited < 120000) {
        await rig.timers.advance(1000);
        waited += 1000;
      }
      waits.push(waited);
    }
    assert.deepEqual(waits.slice(0, 3), [8000, 16000, 32000], error);
    assert.equal(rig.calls.length, 4, 'no fifth call');
    assert.equal(rig.timers.count, 0);
    assert.deepEqual(rig.failures[0], [error, thrown]);
    assert.equal(rig.failures.length, 4);
    // Asking again for the same text sends nothing; switching tidying on again does.
    rig.tidier.soon(line, 8000);
    rig.tidier.now(line);
    await rig.timers.advance(60000);
    assert.equal(rig.calls.length, 4);
    rig.tidier.reset();
    rig.tidier.soon(line, 0);
    await rig.timers.advance(0);
    assert.equal(rig.calls.length, 5);
    fail(rig.calls[4]);
    await flush();
    // New words make a new text with its own three retries.
    line.raw = 'hello again';
    rig.tidier.soon(line, 8000);
    await rig.timers.advance(8000);
    assert.equal(rig.calls.length, 6);
    assert.equal(rig.calls[5].text, 'hello again');
  }
});

test('at most two tidy calls run at once; the others wait their turn in order', async () => {
  const rig = tidyRig();
  const lines = ['a', 'b', 'c', 'd'].map((id) => lineOf(id, 'text ' + id));
  for (const line of lines) rig.tidier.soon(line, 0);
  await rig.timers.advance(0);
  // A line already waiting is not queued twice.
  rig.tidier.now(lines[2]);
  assert.deepEqual(rig.calls.map((c) => c.text), ['text a', 'text b']);
  assert.equal(rig.tidier.running, 2);
  rig.calls[1].reply({ success: true, text: 'B' });
  await flush();
  assert.deepEqual(rig.calls.map((c) => c.text), ['text a', 'text b', 'text c']);
  rig.calls[0].reply({ success: false, error: 'busy' });
  await flush();
  assert.deepEqual(rig.calls.map((c) => c.text), ['text a', 'text b', 'text c', 'text d']);
  rig.calls[2].reply({ success: true, text: 'C' });
  rig.calls[3].reply({ success: true, text: 'D' });
  await flush();
  assert.equal(rig.tidier.running, 0);
  assert.deepEqual(lines.map((l) => l.content), ['text a', 'B', 'C', 'D']);
});

test('a paragraph that grew while it was tidied is tidied again; tidying off sends nothing', async () => {
  const rig = tidyRig();
  const line = lineOf('a', 'first part');
  rig.tidier.now(line);
  line.raw = 'first part second part';
  rig.calls[0].reply({ success: true, text: 'First part.' });
  await flush();
  assert.equal(line.content, 'First part. second part');
  await rig.timers.advance(8000);
  assert.equal(rig.calls.length, 2);
  assert.equal(rig.calls[1].text, 'first part second part');

  // Switched off: a pending timer runs and finds tidying off; nothing new is scheduled.
  rig.calls[1].reply({ success: true, text: 'First part, second part.' });
  await flush();
  const other = lineOf('b', 'later');
  rig.tidier.soon(other, 8000);
  rig.on = false;
  await rig.timers.advance(60000);
  rig.tidier.soon(other, 0);
  rig.tidier.now(other);
  await rig.timers.advance(60000);
  assert.equal(rig.calls.length, 2);
});
