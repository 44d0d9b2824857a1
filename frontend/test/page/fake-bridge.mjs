// The shell's bridge as a script installed before the page runs: the same window.webkit.messageHandlers shape
// that WebKitGTK offers, answering from a script in the harness's format ({"commands": {name: entry | [entries]}},
// an entry {"answer"} or {"sentence"} with an optional "delay_ms"; here also {"error": message}, a rejection with an
// Error object). The calls it received are on the handler's "calls" property.
// As the window shell does, it serves the page's event subscriptions and file dialogs itself, without recording
// them: the dialogs answer from the script's "dialog_answers" queue (a list of paths, or null for a cancel), and an
// entry with "drop": [paths] drops those paths on the page (enter, over, drop) before it answers.
export function fakeBridgeSource(script) {
  return `(() => {
  const script = ${JSON.stringify(script)};
  const turns = {};
  const calls = [];
  const dialogAnswers = [...(script.dialog_answers ?? [])];
  let nextListener = 1;
  const emit = (event, payload) =>
    window.dispatchEvent(new CustomEvent('dovecask:event', { detail: { event, payload } }));
  const plugins = {
    'plugin:event|listen': () => nextListener++,
    'plugin:event|unlisten': () => null,
    'plugin:dialog|open': (args) => {
      if (!dialogAnswers.length) throw new Error('no dialog answer queued');
      const paths = dialogAnswers.shift();
      if (paths === null) return null;
      return args?.options?.multiple ? paths : (paths[0] ?? null);
    },
    'plugin:dialog|save': () => {
      if (!dialogAnswers.length) throw new Error('no dialog answer queued');
      const paths = dialogAnswers.shift();
      return paths === null ? null : (paths[0] ?? null);
    },
  };
  const handler = {
    calls,
    async postMessage(message) {
      const { cmd, args } = JSON.parse(JSON.stringify(message));
      if (plugins[cmd]) return JSON.stringify({ ok: plugins[cmd](args) });
      calls.push({ cmd, args });
      let entry = script.commands?.[cmd];
      if (Array.isArray(entry)) {
        const turn = turns[cmd] ?? 0;
        turns[cmd] = turn + 1;
        entry = entry[Math.min(turn, entry.length - 1)];
      }
      if (!entry) return JSON.stringify({ err: 'Command ' + cmd + ' not found' });
      if (entry.drop) {
        const position = { x: 1, y: 1 };
        emit('dovecask://drag-enter', { paths: entry.drop, position });
        emit('dovecask://drag-over', { position });
        emit('dovecask://drag-drop', { paths: entry.drop, position });
      }
      if (entry.delay_ms) await new Promise((r) => setTimeout(r, entry.delay_ms));
      if ('error' in entry) throw new Error(entry.error);
      if ('sentence' in entry) return JSON.stringify({ err: entry.sentence });
      return JSON.stringify({ ok: entry.answer ?? null });
    },
  };
  Object.defineProperty(window, 'webkit', { value: { messageHandlers: { dovecask: handler } } });
})();`;
}
