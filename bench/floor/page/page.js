'use strict';
// The floor's page script: fills a few lists, then says "loaded" once the first frame after
// the document was read has been painted (a frame, then a task after it). In the web-view floor
// the word goes to the native side through the "floor" message handler; in a browser's app mode
// (no such handler) it is fetched from the bench's own server as /loaded.
(function () {
  const topics = ['Release date', 'Open questions', 'Hiring', 'Budget', 'Support rota',
    'Customer visit', 'Roadmap', 'Summary'];
  const people = ['Ana', 'Bo', 'Chen', 'Dara'];

  function make(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  function fill() {
    const agenda = document.getElementById('agenda');
    topics.forEach((t, i) => {
      const li = make('li', t);
      li.append(make('span', people[i % people.length], 'who'));
      agenda.append(li);
    });
    const earlier = document.getElementById('earlier');
    for (let i = 1; i <= 20; i++) {
      const tr = make('tr');
      const day = new Date(2026, 0, 7 * i).toISOString().slice(0, 10);
      tr.append(make('td', day), make('td', topics[i % topics.length] + ' review'),
        make('td', String(2 + (i % 5))), make('td', (20 + (i * 7) % 40) + ' min'));
      earlier.append(tr);
    }
    document.querySelectorAll('[role=tab]').forEach((tab) => tab.addEventListener('click', () => {
      document.querySelectorAll('[role=tab]').forEach((t) =>
        t.setAttribute('aria-selected', String(t === tab)));
    }));
    document.getElementById('meeting').addEventListener('submit', (e) => e.preventDefault());
    const d = new Date();
    document.getElementById('now').textContent =
      String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  }

  const handlers = window.webkit && window.webkit.messageHandlers;
  function tell(message) {
    const text = JSON.stringify(message);
    if (handlers && handlers.floor) handlers.floor.postMessage(text);
    else fetch('/loaded?d=' + encodeURIComponent(text), { cache: 'no-store' }).catch(() => {});
  }

  document.addEventListener('DOMContentLoaded', () => {
    fill();
    document.getElementById('state').textContent = 'ready';
    requestAnimationFrame(() => setTimeout(() => tell({ what: 'loaded' }), 0));
  });

  // Round trips page -> native -> page, one after another: `warmup` first, then `count` timed
  // on the native side.
  window.floorRoundTrips = async function (warmup, count) {
    let bad = 0;
    for (let i = 0; i < warmup + count; i++) {
      const reply = await handlers.request.postMessage(
        JSON.stringify({ id: i, cmd: 'echo', args: { text: 'hello world', n: i, ok: true } }));
      const r = JSON.parse(reply);
      if (!r || r.id !== i || r.result.text !== 'hello world') bad++;
    }
    tell({ what: 'rtdone', bad: bad });
  };
})();
