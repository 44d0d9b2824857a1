// The AI drawer's benchmark (make bench), in the real window (tools/shell_harness in its assistant mode, the vault's
// 10,000 seeded documents scripted, tools/fake_ai's program on loopback as the AI app on this computer):
// - choosing the excerpts for a question against the search alone for the same question, both by the page's search
//   code over the same 10,000 documents in the same window (goal: at most 1.5x);
// - from "Ask" to the answer drawn against a bare ai_ask from the page with the same question and excerpts, both
//   through the real assistant to the same server, which answers at once (so its time is in both; goal: at most
//   1.2x).
//
//   node bench/drawer.mjs --harness <shell_harness> --fake-ai <fake_ai_server> --npm <npm folder> [--count N]
//
// Rows go to the table file named by DC_BENCH_OUT (bench/run.sh), or to standard output.
import { spawn } from 'node:child_process';
import { appendFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { makeDocuments } from './corpus.mjs';
import { startRig, PROGRAM_RENDERING } from '../test/webdriver/rig.mjs';

const frontendDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const harness = option('--harness');
const fakeAi = option('--fake-ai');
const npm = option('--npm') ?? process.env.DC_NPM_DIR;
if (!harness || !fakeAi || !npm) {
  console.error('usage: drawer.mjs --harness <shell_harness> --fake-ai <fake_ai_server> --npm <npm folder>');
  process.exit(2);
}
const COUNT = Number(option('--count') ?? 10000);
// The files listed (cards drawn): the measures need the index of all documents, not 10,000 cards.
const LISTED = 200;
const ROUNDS = 9;
const ASKS = 25;
const GOAL_EXCERPTS = 1.5;
const GOAL_ASK = 1.2;
const QUESTIONS = ['How much did I pay the plumber?', 'When does my car insurance expire?', 'Summarize my warranties',
                   'What did I spend on home repairs this fall?', 'dentist cleaning copay', 'passport renewal fee',
                   'What is my policy number?', 'water heater serial number'];

function row(figure, unit, ours, peer, peerValue) {
  const line = `${figure}\t${unit}\t${ours.toPrecision(6)}\t${peer}\t${peerValue.toPrecision(6)}\t${(peerValue / ours).toFixed(3)}\n`;
  if (process.env.DC_BENCH_OUT) appendFileSync(process.env.DC_BENCH_OUT, line);
  else process.stdout.write(line);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The page's search code as one script that sets globalThis.DcBenchSearch (the Search class).
async function searchScript() {
  const esbuild = await import(pathToFileURL(join(npm, 'node_modules/esbuild/lib/main.js')).href);
  const out = await esbuild.build({
    stdin: { contents: "import { Search } from './src/search/index.mjs'; globalThis.DcBenchSearch = Search;",
             resolveDir: frontendDir },
    bundle: true, format: 'iife', write: false, nodePaths: [join(npm, 'node_modules')], logLevel: 'silent',
  });
  return out.outputFiles[0].text;
}

async function startFakeAi() {
  const child = spawn(fakeAi, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((r) => waiting.push(r));
  const { base } = await next();
  return {
    base,
    send(command) {
      const answer = next();
      child.stdin.write(`${JSON.stringify(command)}\n`);
      return answer;
    },
    stop() {
      child.stdin.end();
      return new Promise((r) => child.on('exit', r));
    },
  };
}

const docs = makeDocuments(COUNT);
const folders = [...new Set(docs.map((d) => d.folder))].map((name, i) => ({ id: `f${i}`, name }));
const folderId = new Map(folders.map((f) => [f.name, f.id]));
const files = docs.map((d, i) => ({ id: d.id, folderId: folderId.get(d.folder), folder: d.folder, name: d.name,
                                    mime: 'application/pdf', tags: d.tags, size: 1000 + d.text.length,
                                    modifiedMs: 1760000000000 - i * 60000, hasPreview: false }));
const SCRIPT = {
  commands: {
    app_status: [{ answer: { stage: 'locked', unlock: { method: 'pin', deviceName: 'Bench' } } },
                 { answer: { stage: 'open', unlock: { method: 'pin', deviceName: 'Bench' } } }],
    unlock: { answer: null },
    list_folders: { answer: folders },
    list_files: { answer: files.slice(0, LISTED) },
    health: { answer: { devices: 1, connected: 1, recoveryReady: true, mainDevice: true } },
    search_documents: { answer: docs },
    bench_signal: { answer: null },
  },
};

async function untilTrue(session, body) {
  for (let i = 0; i < 2400; i++) {
    try {
      if ((await session.run(body)).value) return;
    } catch (e) {
      if (e?.error !== 'unknown error') throw e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`never true: ${body}`);
}

// A signal the page sends through the bridge, as the harness's calls file records it. Building an index of 10,000
// documents keeps the page busy for seconds, and WebKitWebDriver ends a session whose page does not answer for a
// few seconds: while the page builds, the bench only reads the calls file, and the page says when it is done.
async function signalled(callsPath, what) {
  for (let i = 0; i < 1800; i++) {
    const lines = readFileSync(callsPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    if (lines.some((c) => c.cmd === 'bench_signal' && c.args?.what === what)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  const seen = readFileSync(callsPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l).cmd);
  throw new Error(`no signal ${what} within 3 minutes; calls: ${seen.join(' ')}`);
}

async function measure(session, server, source, callsPath) {
  const call = async (body, a = []) => {
    const r = await session.run(body, a);
    if (r.error) throw new Error(r.error);
    return r.value;
  };
  await session.command('POST', '/timeouts', { script: 900000 });
  await untilTrue(session, 'return !!document.querySelector("input[name=pin]");');
  await session.execute('window.setInterval = ((real) => (fn, ms, ...rest) => (ms === 5000 ? 0 : real(fn, ms, ...rest)))(window.setInterval); return true;');
  // The page's own index is built as soon as search_documents has answered; the signal follows that task.
  await session.execute(`
    const h = window.webkit.messageHandlers.dovecask;
    const post = h.postMessage.bind(h);
    window.benchPost = post;
    h.postMessage = async (m) => {
      const reply = await post(m);
      if (m.cmd === 'search_documents') setTimeout(() => post({ cmd: 'bench_signal', args: { what: 'index' } }), 0);
      return reply;
    };
    document.querySelector("input[name=pin]").value = "123456";
    [...document.querySelectorAll("button")].find((b) => b.textContent === "Unlock").click();
    return true;`);
  await signalled(callsPath, 'index');
  await untilTrue(session, `return document.querySelectorAll('.file-card').length === ${LISTED};`);
  await untilTrue(session, `if (typeof globalThis.DcBenchSearch !== 'function') {\n${source}\n}\nreturn typeof globalThis.DcBenchSearch === 'function';`);
  // A second index of the same documents for the bench's own calls, built the same way.
  await call(`
    setTimeout(async () => {
      const reply = JSON.parse(await window.benchPost({ cmd: 'search_documents', args: {} }));
      window.benchSearch = new DcBenchSearch();
      window.benchSearch.build(reply.ok);
      setTimeout(() => window.benchPost({ cmd: 'bench_signal', args: { what: 'built' } }), 0);
    }, 0);
    return true;`);
  await signalled(callsPath, 'built');
  // The assistant: the server's address saved as the local AI app, then the drawer's chat.
  const saved = await call(`return JSON.parse(await window.benchPost({ cmd: 'ai_save_settings',
    args: { settings: { provider: 'local', localUrl: args[0], localModel: 'bench-model', openaiModel: '', anthropicModel: '' } } }));`,
  [server.base]);
  if (!saved.ok) throw new Error(`ai_save_settings: ${JSON.stringify(saved)}`);
  await call('[...document.querySelectorAll("button")].find((b) => b.textContent === "✦ Ask AI").click(); return true;');
  await untilTrue(session, 'return !!document.querySelector(".ai-chat");');
  await call(`
    const search = window.benchSearch;
    const turn = () => new Promise((r) => setTimeout(r, 0));
    let sink = 0;
    window.benchChoose = async (questions, excerpts) => {
      const t0 = performance.now();
      for (const q of questions) sink += excerpts ? search.excerpts(q).length : search.search(q).ids.length;
      const ms = (performance.now() - t0) / questions.length;
      await turn();
      return ms;
    };
    const bridge = { postMessage: window.benchPost };
    const button = (label) => [...document.querySelectorAll('.ai-drawer button')].find((b) => b.textContent === label);
    // Both start from an empty conversation (untimed), so that both requests carry the same history.
    window.benchSubmit = async (question) => {
      button('New conversation').click();
      await bridge.postMessage({ cmd: 'ai_forget', args: {} });
      await turn();
      const list = document.querySelector('.ai-list');
      const field = document.querySelector('.ai-drawer textarea');
      const drawn = new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          if (list.querySelector('.ai-answer, .ai-note:not(:empty)') && !/Thinking/.test(list.textContent)) {
            seen.disconnect();
            resolve();
          }
        });
        seen.observe(list, { childList: true, subtree: true });
      });
      const t0 = performance.now();
      field.value = question;
      button('Ask').click();
      await drawn;
      list.offsetHeight;
      const ms = performance.now() - t0;
      if (!list.querySelector('.ai-answer')) throw new Error('no answer: ' + list.textContent);
      return ms;
    };
    window.benchBare = async (question) => {
      const excerpts = search.excerpts(question);
      await bridge.postMessage({ cmd: 'ai_forget', args: {} });
      await turn();
      const t0 = performance.now();
      const reply = JSON.parse(await bridge.postMessage({ cmd: 'ai_ask', args: { question, excerpts } }));
      const ms = performance.now() - t0;
      if (!('ok' in reply)) throw new Error('ai_ask: ' + JSON.stringify(reply));
      return ms;
    };
    return true;`);
  const choose = [];
  const alone = [];
  for (let r = 0; r < ROUNDS; r++) {
    alone.push(await call('return window.benchChoose(args[0], false);', [QUESTIONS]));
    choose.push(await call('return window.benchChoose(args[0], true);', [QUESTIONS]));
  }
  const submit = [];
  const bare = [];
  for (let r = 0; r < ASKS; r++) {
    const q = QUESTIONS[r % QUESTIONS.length];
    bare.push(await call('return window.benchBare(args[0]);', [q]));
    submit.push(await call('return window.benchSubmit(args[0]);', [q]));
  }
  return { choose: median(choose), alone: median(alone), submit: median(submit), bare: median(bare) };
}

const dir = mkdtempSync(join(tmpdir(), 'dc-drawer-bench-'));
const server = await startFakeAi();
let rig = null;
try {
  await server.send({ models: ['bench-model'] });
  await server.send({ chat: 'You paid $340.00 [Apex-Plumbing-Invoice.pdf] for the sink repair.' });
  writeFileSync(join(dir, 'script.json'), JSON.stringify(SCRIPT));
  const source = await searchScript();
  const callsPath = join(dir, 'calls.jsonl');
  writeFileSync(callsPath, '');
  rig = await startRig(harness, ['--script', join(dir, 'script.json'), '--calls', callsPath, '--assistant'],
                       PROGRAM_RENDERING);
  const m = await measure(rig.session, server, source, callsPath);
  row(`drawer excerpts chosen for a question, ${COUNT} docs (WebKitGTK)`, 'ms', m.choose, 'the search alone', m.alone);
  row('drawer Ask to the answer drawn, local AI answering at once (WebKitGTK)', 'ms', m.submit, 'a bare ai_ask from the page', m.bare);
  const verdict = (a, b, goal) => `${(a / b).toFixed(2)}x, goal <= ${goal}: ${a / b <= goal ? 'met' : 'missed'}`;
  process.stderr.write(`  excerpts ${m.choose.toFixed(2)} ms vs search ${m.alone.toFixed(2)} ms: ${verdict(m.choose, m.alone, GOAL_EXCERPTS)}\n`);
  process.stderr.write(`  Ask to answer ${m.submit.toFixed(2)} ms vs bare ai_ask ${m.bare.toFixed(2)} ms: ${verdict(m.submit, m.bare, GOAL_ASK)}\n`);
} finally {
  if (rig) await rig.stop();
  await server.stop();
  rmSync(dir, { recursive: true, force: true });
}
