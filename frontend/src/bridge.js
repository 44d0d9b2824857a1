// The page's client of the shell's command bridge. Each call posts {cmd, args} to the shell's message handler and
// gets back {"ok": value} or {"err": text}: the promise resolves with the value or rejects with the plain text.
// A failure that is not text (an error object, or anything else) is passed on as it is, for the page's error rule.
// Events from the shell (file drops) arrive as one DOM event on window; nothing is added to the global scope.

const PAGE_EVENT = 'dovecask:event';

function handler() {
  const h = globalThis.webkit?.messageHandlers?.dovecask;
  if (!h) throw 'the shell bridge is not available';
  return h;
}

export async function invoke(cmd, args = {}) {
  let text;
  text = await handler().postMessage({ cmd, args });
  return replyValue(typeof text === 'string' ? JSON.parse(text) : text);
}

// A reply's value, or its failure thrown.
export function replyValue(reply) {
  if (reply && Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
  throw reply && Object.prototype.hasOwnProperty.call(reply, 'err') ? reply.err : reply;
}

// The reply to the page's first status call, which the shell makes while it serves the page and leaves in the page's
// head: {reply} once, then (and wherever the page came without one) null, and the page asks the bridge.
export function servedStatus() {
  const meta = document.querySelector('meta[name="dovecask-app-status"]');
  if (!meta) return null;
  meta.remove();
  try {
    return { reply: JSON.parse(meta.content) };
  } catch {
    return null;
  }
}

// Dialogs: null when the user cancels.
export const dialog = {
  open: (options = {}) => invoke('plugin:dialog|open', { options }),
  save: (options = {}) => invoke('plugin:dialog|save', { options }),
};

const handlers = new Map(); // event name -> Map(id -> callback)
let attached = false;

function onPageEvent(e) {
  const { event, payload } = e.detail ?? {};
  const byId = handlers.get(event);
  if (!byId) return;
  for (const [id, cb] of [...byId]) cb({ event, id, payload });
}

// Calls `cb` with {event, id, payload} for every event `event` from the shell; resolves with a function that
// stops listening.
export async function listen(event, cb) {
  if (!attached) {
    globalThis.addEventListener(PAGE_EVENT, onPageEvent);
    attached = true;
  }
  const id = await invoke('plugin:event|listen', { event });
  if (!handlers.has(event)) handlers.set(event, new Map());
  handlers.get(event).set(id, cb);
  return () => unlisten(event, id);
}

export async function unlisten(event, id) {
  handlers.get(event)?.delete(id);
  await invoke('plugin:event|unlisten', { event, eventId: id });
}

export const DRAG_ENTER = 'dovecask://drag-enter';
export const DRAG_OVER = 'dovecask://drag-over';
export const DRAG_DROP = 'dovecask://drag-drop';
export const DRAG_LEAVE = 'dovecask://drag-leave';
