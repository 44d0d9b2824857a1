// A page for the front end's unit tests: a DOM (happy-dom) with the page's three roots, a scripted shell bridge
// and a clock that only moves when the test says so.
import { Window } from 'happy-dom';

export const window = new Window({ url: 'http://localhost/' });
for (const name of ['document', 'location', 'navigator', 'HTMLElement', 'HTMLInputElement', 'Event', 'KeyboardEvent',
                    'MouseEvent', 'CustomEvent', 'MutationObserver']) {
  Object.defineProperty(globalThis, name, { value: window[name], configurable: true, writable: true });
}
globalThis.window = window;

export function resetPage() {
  document.body.replaceChildren();
  for (const id of ['app', 'modal-root', 'toast-root']) {
    const div = document.createElement('div');
    div.id = id;
    document.body.append(div);
  }
  document.getElementById('toast-root').setAttribute('aria-live', 'polite');
}
resetPage();

// The bridge: each command answers from `script.commands[name]`, an entry {answer} or {sentence} or a list of
// them taken in turn (the last one repeats); `raw` rejects the call with that value as it is. Calls are recorded.
export const bridge = {
  calls: [],
  script: { commands: {} },
  pending: [],
  set(commands) {
    this.script = { commands };
    this.turns = {};
    this.calls.length = 0;
  },
  turns: {},
  // The last call, or the last call of the command `cmd`.
  last(cmd) {
    return cmd === undefined ? this.calls.at(-1) : this.calls.filter((c) => c.cmd === cmd).at(-1);
  },
};
globalThis.webkit = {
  messageHandlers: {
    dovecask: {
      postMessage: async ({ cmd, args }) => {
        bridge.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        let entry = bridge.script.commands[cmd];
        if (Array.isArray(entry)) {
          const turn = bridge.turns[cmd] ?? 0;
          bridge.turns[cmd] = turn + 1;
          entry = entry[Math.min(turn, entry.length - 1)];
        }
        if (!entry) return JSON.stringify({ err: `Command ${cmd} not found` });
        if (entry.hold) await new Promise((resolve) => bridge.pending.push(resolve));
        if ('raw' in entry) throw entry.raw;
        if ('sentence' in entry) return JSON.stringify({ err: entry.sentence });
        return JSON.stringify({ ok: entry.answer ?? null });
      },
    },
  },
};

// Settles every promise chain that is ready (the bridge answers through a few of them).
export async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

// A clock for the page: after(ms, fn) runs when advance() moves past its time.
export const clock = {
  now: 0,
  timers: [],
  after(ms, fn) {
    const timer = { at: this.now + ms, fn, cancelled: false };
    this.timers.push(timer);
    return () => {
      timer.cancelled = true;
    };
  },
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const due = this.timers.filter((t) => !t.cancelled && t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.timers.splice(this.timers.indexOf(due), 1);
      this.now = due.at;
      due.fn();
      await settle();
    }
    this.now = end;
  },
  reset() {
    this.now = 0;
    this.timers = [];
  },
};

export const $ = (selector) => document.querySelector(selector);
export const $$ = (selector) => [...document.querySelectorAll(selector)];
export const text = (selector) => $(selector)?.textContent;
export const button = (label) => $$('button').find((b) => b.textContent === label);

export function type(element, value) {
  element.value = value;
  element.dispatchEvent(new window.Event('input', { bubbles: true }));
}

export function key(element, name) {
  element.dispatchEvent(new window.KeyboardEvent('keydown', { key: name, bubbles: true }));
}
