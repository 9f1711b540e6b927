// The markdown worker: reads answers' markdown off the page's thread, with the page's marked set
// up as the page sets it up, and sends back, in order, what the page's painter is to do.
// Joined after the rules and the reader into the served markdown-worker.js.
importScripts('../vendor/marked.min.js');
setUpMarked(marked);

const readers = new Map(); // view id -> {reader, calls}

// A painter that notes its calls; sanitising is the page's.
function callRecorder(calls) {
  const note = (name) => (a, b) => {
    calls.push(b === undefined ? [name, a] : [name, a, b]);
  };
  return {
    settle: note('settle'),
    relink: note('relink'),
    setOpen: note('setOpen'),
    clearRough: note('clearRough'),
    popRough: note('popRough'),
    pushRough: note('pushRough'),
    prepare: () => undefined,
  };
}

// {id, seq, text, finish, window}: more text of a view (and whether it is whole), read at once;
// {id, drop}: the page let the view go.
onmessage = (e) => {
  const m = e.data;
  if (m.drop) {
    readers.delete(m.id);
    return;
  }
  let r = readers.get(m.id);
  if (!r) {
    const calls = [];
    r = { calls, reader: makeMarkdownReader(callRecorder(calls), false) };
    readers.set(m.id, r);
  }
  mdWindow = m.window;
  r.reader.append(m.text);
  if (m.finish) r.reader.finish();
  r.reader.run();
  const done = r.reader.done;
  if (done) readers.delete(m.id);
  postMessage({ id: m.id, seq: m.seq, ops: r.calls.splice(0), done });
};
