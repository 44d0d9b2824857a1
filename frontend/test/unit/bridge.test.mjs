import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

// A fake shell: the message handler answers from a table of replies, as the shell's JSON envelope.
const posted = [];
let answer = () => ({ ok: null });
globalThis.webkit = {
  messageHandlers: {
    dovecask: {
      postMessage: async (message) => {
        posted.push(message);
        return JSON.stringify(answer(message));
      },
    },
  },
};
const events = new EventTarget();
globalThis.addEventListener = events.addEventListener.bind(events);
const fire = (detail) => events.dispatchEvent(new CustomEvent('dovecask:event', { detail }));

const bridge = await import('../../src/bridge.js');

beforeEach(() => {
  posted.length = 0;
});

test('invoke resolves the value and rejects with the plain text', async () => {
  const cases = [
    [{ ok: { a: 1 } }, { resolves: { a: 1 } }],
    [{ ok: null }, { resolves: null }],
    [{ ok: 'text' }, { resolves: 'text' }],
    [{ err: 'Your vault is locked. Unlock it first.' }, { rejects: 'Your vault is locked. Unlock it first.' }],
    [{ err: 'Command x not found' }, { rejects: 'Command x not found' }],
  ];
  for (const [reply, expected] of cases) {
    answer = () => reply;
    const p = bridge.invoke('list_files', { q: 1 });
    if ('resolves' in expected) assert.deepEqual(await p, expected.resolves);
    else await assert.rejects(p, (e) => e === expected.rejects);
  }
  assert.deepEqual(posted.at(-1), { cmd: 'list_files', args: { q: 1 } });
});

test('a failure that is not text passes on as it is', async () => {
  answer = () => ({ err: { code: 7 } });
  await assert.rejects(bridge.invoke('health'), (e) => typeof e === 'object' && e.code === 7);
  const broken = new Error('The bridge went away.');
  const post = globalThis.webkit.messageHandlers.dovecask.postMessage;
  globalThis.webkit.messageHandlers.dovecask.postMessage = async () => {
    throw broken;
  };
  try {
    await assert.rejects(bridge.invoke('health'), (e) => e === broken);
  } finally {
    globalThis.webkit.messageHandlers.dovecask.postMessage = post;
  }
});

test('dialog calls carry their options under "options"', async () => {
  answer = () => ({ ok: ['/a', '/b'] });
  assert.deepEqual(await bridge.dialog.open({ multiple: true, title: 'Add files to DoveCask' }), ['/a', '/b']);
  answer = () => ({ ok: null });
  assert.equal(await bridge.dialog.save({ defaultPath: 'x.pdf', title: 'Save a copy' }), null);
  assert.deepEqual(posted, [
    { cmd: 'plugin:dialog|open', args: { options: { multiple: true, title: 'Add files to DoveCask' } } },
    { cmd: 'plugin:dialog|save', args: { options: { defaultPath: 'x.pdf', title: 'Save a copy' } } },
  ]);
});

test('listen delivers the shell events of its name once each, until unlisten', async () => {
  let next = 7;
  answer = (m) => ({ ok: m.cmd === 'plugin:event|listen' ? next++ : null });
  const got = [];
  const stop = await bridge.listen(bridge.DRAG_DROP, (e) => got.push(e));
  fire({ event: bridge.DRAG_DROP, payload: { paths: ['/tmp/a b.pdf'] } });
  fire({ event: bridge.DRAG_ENTER, payload: { paths: [] } });
  await stop();
  fire({ event: bridge.DRAG_DROP, payload: { paths: ['/late'] } });
  assert.deepEqual(got, [{ event: bridge.DRAG_DROP, id: 7, payload: { paths: ['/tmp/a b.pdf'] } }]);
  assert.deepEqual(posted.at(-1), { cmd: 'plugin:event|unlisten', args: { event: bridge.DRAG_DROP, eventId: 7 } });
});

test('the module adds nothing to the global scope', async () => {
  const before = new Set(Object.keys(globalThis));
  await import('../../src/bridge.js?again');
  assert.deepEqual(Object.keys(globalThis).filter((k) => !before.has(k)), []);
});
