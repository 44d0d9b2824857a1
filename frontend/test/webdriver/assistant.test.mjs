// The AI drawer end to end in the real window: tools/shell_harness in its assistant mode (the assistant's six real
// commands over an in-memory vault; the vault's other commands scripted) driven through WebKitWebDriver, with
// tools/fake_ai's program on loopback standing in for an AI app on this computer and, over TLS with a test CA, for
// the cloud provider. Needs DC_SHELL_HARNESS and DC_FAKE_AI_SERVER, Xvfb, a session bus and WebKitWebDriver; skips
// saying which is missing. Screenshots go to DC_SHOT_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startRig } from './rig.mjs';

const harness = process.env.DC_SHELL_HARNESS;
const fakeAi = process.env.DC_FAKE_AI_SERVER;
const shotDir = process.env.DC_SHOT_DIR ?? join(tmpdir(), 'dc-page-shots');

function have(cmd) {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const missing = [!harness && 'DC_SHELL_HARNESS', !fakeAi && 'DC_FAKE_AI_SERVER',
                 ...['Xvfb', 'dbus-daemon', 'WebKitWebDriver'].filter((c) => !have(c))].filter(Boolean);

// The fake server program: one JSON command a line in, one JSON answer a line out.
async function startFakeAi(args) {
  const child = spawn(fakeAi, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const first = await next();
  return {
    base: first.base,
    async send(command) {
      const answer = next();
      child.stdin.write(`${JSON.stringify(command)}\n`);
      return answer;
    },
    async chats() {
      const { requests } = await this.send({ requests: true });
      return requests.filter((r) => r.target !== '/v1/models');
    },
    stop() {
      child.stdin.end();
      return new Promise((r) => child.on('exit', r));
    },
  };
}

const PIN_SETTINGS = { method: 'pin', credentialId: null, prfSalt: null, deviceName: 'Kitchen laptop' };
const FOLDERS = [{ id: 'd1', name: 'Receipts' }, { id: 'd2', name: 'Documents' }];
const file = (id, name, folder = 'Receipts') => ({ id, folderId: folder === 'Receipts' ? 'd1' : 'd2', folder, name,
                                                  mime: 'application/pdf', tags: [], size: 2048,
                                                  modifiedMs: 1700000000000, hasPreview: false });
const filler = (n, word) => Array.from({ length: n }, (_, i) => `${word} line ${i + 1} of the plumbing work was done.`).join(' ');
// A plumber's invoice among other plumbing papers (more than four, with more than 600 words between them), and
// papers about other things.
// Only the invoice names the plumber; the notes speak of plumbing, which the search adds for "plumber".
const INVOICE_TEXT = 'Apex Plumbing invoice number 4471. Your plumber: Dan Apex. Kitchen sink repair and new shut-off ' +
                     'valve. Total paid: $340.00 on March 3, 2024.';
const FILES = [
  [file('inv', 'Apex-Plumbing-Invoice.pdf'), INVOICE_TEXT],
  ...Array.from({ length: 5 }, (_, i) => [file(`pl${i}`, `Plumbing notes ${i + 1}.pdf`, 'Documents'),
                                           `Plumbing visit ${i + 1}. ${filler(40, `Note ${i + 1}`)}`]),
  [file('car', 'Car insurance.pdf', 'Documents'), 'Policy number AC-55123 expires June 30, 2025.'],
  [file('tv', 'Television receipt.pdf'), 'OLED television bought at Hallow Store for $1,299.00.'],
];
const SCRIPT = {
  commands: {
    app_status: [{ answer: { stage: 'locked', unlock: PIN_SETTINGS } }, { answer: { stage: 'open', unlock: PIN_SETTINGS } }],
    unlock: { answer: null },
    lock: { answer: null },
    list_folders: { answer: FOLDERS },
    list_files: { answer: FILES.map(([f]) => f) },
    health: { answer: { devices: 0, connected: 0, recoveryReady: true, mainDevice: true } },
    search_documents: { answer: FILES.map(([f, text]) => ({ id: f.id, name: f.name, folder: f.folder, tags: f.tags, text })) },
  },
};
const KEY = 'sk-e2e-MARKER-5b1d9c0e';
const FIRST_ANSWER = 'You paid $340.00 on March 3, 2024 [Apex-Plumbing-Invoice.pdf] for the sink repair.';
const HOSTILE_ANSWER = '<img src=x onerror="document.title=\'pwned\'"><script>document.title="pwned"</script> ' +
                       'See [Apex-Plumbing-Invoice.pdf].';

const words = (text) => text.split(/\s+/).filter(Boolean).length;
// The excerpts of a question message: [{name, text}].
function excerptsOf(message) {
  return [...message.matchAll(/<excerpt file="([^"]*)">\n([\s\S]*?)\n<\/excerpt>/g)].map((m) => ({ name: m[1], text: m[2] }));
}
const roles = (chat) => JSON.parse(chat.body).messages.map((m) => m.role);

test('the AI drawer end to end in the real window', { skip: missing.length ? `missing: ${missing.join(', ')}` : false }, async (t) => {
  mkdirSync(shotDir, { recursive: true });
  const dir = mkdtempSync(join(tmpdir(), 'dc-assistant-e2e-'));
  const local = await startFakeAi([]);
  const cloud = await startFakeAi(['--tls', '--ca-out', join(dir, 'ca.der')]);
  let rig = null;
  try {
    await local.send({ models: ['llama3.2'] });
    await local.send({ chat: FIRST_ANSWER });
    await cloud.send({ chat: 'The cloud says $340.00 [Apex-Plumbing-Invoice.pdf].' });
    writeFileSync(join(dir, 'script.json'), JSON.stringify(SCRIPT));
    const callsPath = join(dir, 'calls.jsonl');
    const logPath = join(dir, 'harness.log');
    rig = await startRig(harness, ['--script', join(dir, 'script.json'), '--calls', callsPath, '--assistant',
                                   '--ai-root', join(dir, 'ca.der'), '--ai-cloud', cloud.base, '--log', logPath],
                         { DC_RIG_DIR: join(dir, 'rig'), SPDLOG_LEVEL: 'trace' });
    const s = rig.session;
    const q = JSON.stringify;
    const textOf = (selector) => s.execute('return document.querySelector(arguments[0])?.textContent ?? null;', [selector]);
    const waitFor = (selector) => s.until('return !!document.querySelector(args[0]);', [selector]);
    const waitText = (selector, expected) => s.until('return document.querySelector(args[0])?.textContent === args[1];', [selector, expected]);
    async function clickButton(label) {
      const found = await s.command('POST', '/element', { using: 'xpath', value: `//button[normalize-space(.)=${q(label)}]` });
      assert.equal(await s.execute('const b = arguments[0]; if (!b.getClientRects().length) return false; b.click(); return true;', [found]),
                   true, `the button ${q(label)} is not shown`);
    }
    const choose = (value) => s.execute(`document.querySelector('input[name=ai-provider][value=${value}]').click(); return true;`);
    const answers = () => s.execute('return [...document.querySelectorAll(".ai-entry")].map((e) => (e.querySelector(".ai-answer") ?? e.querySelector(".ai-note")).textContent);');
    // Until `n` entries have their answer or their note.
    const untilAnswers = (n) => s.until(
      'return [...document.querySelectorAll(".ai-entry")].filter((e) => e.querySelector(".ai-answer") || ' +
      '(e.querySelector(".ai-note")?.textContent ?? "Thinking…") !== "Thinking…").length >= args[0];', [n], 2400);
    async function ask(question) {
      await s.type('.ai-drawer textarea', question);
      await clickButton('Ask');
    }
    async function openAsk() {
      await clickButton('✦ Ask AI');
      await waitFor('aside.ai-drawer .ai-head .badge');
    }
    const shot = async (name) => writeFileSync(join(shotDir, `e2e-webkit-${name}.png`), await s.screenshot());

    await t.test('unlocked into the workspace; the drawer shows the set-up view while no AI is set', async () => {
      await waitText('h1', 'DoveCask is locked');
      await s.type('input[name=pin]', '123456');
      await clickButton('Unlock');
      await s.until('return document.querySelectorAll(".file-card").length === 8;');
      await openAsk();
      await waitFor('.ai-setup');
      assert.equal(await textOf('.ai-head .badge'), 'Not connected');
    });

    await t.test('the local address saved in the settings view; "Find AI apps on this computer" then lists it', async () => {
      await clickButton('Open AI Assistant settings');
      await waitFor('.ai-settings');
      await choose('local');
      await s.type('input[name=localUrl]', local.base);
      await clickButton('Save');
      await s.until('return !!document.querySelector(".ai-chat") || !!document.querySelector(".ai-settings .error")?.textContent;');
      assert.equal(await textOf('.ai-settings .error'), null);
      await waitText('.ai-head .badge', 'Airtight · On This Computer');
      await clickButton('Settings');
      await waitFor('.ai-settings');
      assert.equal(await s.execute('return document.querySelector("input[name=localUrl]").value;'), local.base);
      await clickButton('Find AI apps on this computer');
      await s.until('return !!document.querySelector(".ai-found")?.textContent;');
      assert.equal(await textOf('.ai-server-name'), `Your AI app · ${local.base}`);
      await clickButton('llama3.2');
      assert.equal(await s.execute('return document.querySelector("input[name=localModel]").value;'), 'llama3.2');
      await clickButton('Save');
      await waitFor('.ai-chat');
      await waitText('.ai-head .badge', 'Airtight · On This Computer');
    });

    await t.test('"How much did I pay the plumber?" reaches the server with at most 4 excerpts and 600 words; the answer\'s file is a chip', async () => {
      await ask('How much did I pay the plumber?');
      await untilAnswers(1);
      assert.deepEqual(await answers(), [FIRST_ANSWER.replace(/\[|\]/g, '')]);
      const chats = await local.chats();
      assert.equal(chats.length, 1);
      const body = JSON.parse(chats[0].body);
      assert.equal(body.model, 'llama3.2');
      assert.deepEqual(roles(chats[0]), ['system', 'user']);
      assert.match(body.messages[0].content, /^You are DoveCask's assistant\./);
      const sent = excerptsOf(body.messages[1].content);
      assert.equal(sent.length, 4);
      assert.ok(sent.reduce((n, x) => n + words(x.text), 0) <= 600);
      assert.ok(sent.some((x) => x.name === 'Apex-Plumbing-Invoice.pdf' && x.text.includes('Total paid: $340.00')));
      assert.match(body.messages[1].content, /\n\nQuestion: How much did I pay the plumber\?$/);
      assert.equal(chats[0].headers.Authorization ?? chats[0].headers.authorization, undefined);
      const shown = await s.execute(`
        const a = document.querySelector('.ai-answer');
        return [[...a.childNodes].map((n) => [n.nodeName, n.textContent]), a.querySelector('.ai-cite')?.title,
                document.querySelector('.ai-entry details summary').textContent, document.querySelector('.ai-answerer').textContent];`);
      assert.deepEqual(shown[0], [['#text', 'You paid $340.00 on March 3, 2024 '], ['SPAN', 'Apex-Plumbing-Invoice.pdf'],
                                  ['#text', ' for the sink repair.']]);
      assert.equal(shown[1], 'From this file');
      assert.match(shown[2], /^Snippets sent to AI: 4 files, \d+ words$/);
      assert.equal(shown[3], 'Your AI app · llama3.2');
    });

    await t.test('a second question carries the first pair; an answer holding markup shows as text', async () => {
      await local.send({ chat: HOSTILE_ANSWER });
      await ask('When did the plumber send the invoice?');
      await untilAnswers(2);
      const chats = await local.chats();
      assert.equal(chats.length, 2);
      const messages = JSON.parse(chats[1].body).messages;
      assert.deepEqual(messages.map((m) => m.role), ['system', 'user', 'assistant', 'user']);
      assert.deepEqual([messages[1].content, messages[2].content], ['How much did I pay the plumber?', FIRST_ANSWER]);
      const seen = await s.run(`
        await new Promise((r) => setTimeout(r, 100));
        return { imgs: document.querySelectorAll('img[src=x], .ai-drawer script').length, title: document.title,
                 text: document.querySelectorAll('.ai-answer')[1].textContent };`);
      assert.deepEqual(seen.value, { imgs: 0, title: 'DoveCask',
                                     text: HOSTILE_ANSWER.replace('[Apex-Plumbing-Invoice.pdf]', 'Apex-Plumbing-Invoice.pdf') });
      await shot('drawer-chat');
    });

    await t.test('after the scripted lock the next question carries no history', async () => {
      await local.send({ chat: 'Again: $340.00 [Apex-Plumbing-Invoice.pdf].' });
      await clickButton('Lock');
      await s.until('return !document.querySelector("aside.ai-drawer") && !!document.querySelector(".workspace");');
      await s.until('return document.querySelectorAll(".file-card").length === 8;');
      await openAsk();
      await waitFor('.ai-empty');
      await ask('How much did I pay the plumber?');
      await untilAnswers(1);
      const chats = await local.chats();
      assert.equal(chats.length, 3);
      assert.deepEqual(roles(chats[2]), ['system', 'user']);
    });

    await t.test('a key saved for the cloud provider: "hasOpenaiKey" true, the key fields empty, the key nowhere in the page', async () => {
      await clickButton('Settings');
      await waitFor('.ai-settings');
      await choose('openai');
      await s.type('input[name=openaiKey]', KEY);
      await clickButton('Save');
      await waitFor('.ai-chat');
      await waitText('.ai-head .badge', 'External AI · Excerpts Only');
      const view = await s.run('return JSON.parse(await window.webkit.messageHandlers.dovecask.postMessage({cmd: "ai_settings", args: {}}));');
      assert.equal(view.value.ok.hasOpenaiKey, true);
      assert.equal(view.value.ok.provider, 'openai');
      assert.ok(!JSON.stringify(view.value).includes(KEY));
      await clickButton('Settings');
      await waitFor('.ai-settings');
      assert.deepEqual(await s.execute('const k = document.querySelector("input[name=openaiKey]"); return [k.value, k.type, k.placeholder];'),
                       ['', 'password', 'Saved. Paste a new one to replace it.']);
      assert.equal(await s.execute('return document.querySelector("input[name=anthropicKey]").value;'), '');
      await shot('drawer-settings-saved');
      // The question goes to the cloud stand-in with the key; the preview comes first for an external AI.
      await clickButton('Back');
      await waitFor('.ai-chat');
      await ask('How much did I pay the plumber?');
      await s.until('return !document.querySelector(".ai-preview").hidden;');
      await shot('drawer-preview');
      await clickButton('Send to AI');
      await untilAnswers(2);
      const cloudChats = await cloud.chats();
      assert.equal(cloudChats.length, 1);
      const auth = Object.entries(cloudChats[0].headers).find(([k]) => k.toLowerCase() === 'authorization')?.[1];
      assert.equal(auth, `Bearer ${KEY}`);
      assert.equal(JSON.parse(cloudChats[0].body).model, 'gpt-4o-mini');
      const page = await s.run(`
        const fields = [...document.querySelectorAll('input, textarea')].map((f) => f.value).join('\\n');
        return document.documentElement.outerHTML + fields;`);
      assert.ok(!page.value.includes(KEY));
      assert.ok(!readFileSync(callsPath, 'utf8').includes(KEY));
      const saved = readFileSync(callsPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
        .filter((c) => c.cmd === 'ai_save_settings').at(-1);
      assert.equal(saved.args.settings.openaiKey, `<key of ${KEY.length} characters>`);
    });

    await rig.stop(true);
    rig = null;
    await t.test('the key is in no log line of the harness', () => {
      assert.ok(existsSync(logPath));
      const log = readFileSync(logPath, 'utf8');
      // The log at its most detailed level covers the save itself.
      assert.match(log, /ai_save_settings/);
      assert.ok(!log.includes(KEY));
    });
  } finally {
    if (rig) await rig.stop(true);
    await local.stop();
    await cloud.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
