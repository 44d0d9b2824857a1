// The workspace's benchmark (make bench), in headless Chromium and in the real window, on 10,000 scripted
// documents behind the bridge:
// - a keystroke in the search field until the grid is redrawn and laid out, against MiniSearch's prefix query over
//   the same documents loaded into the same page (goal: at most 3x);
// - drawing 1,000 file cards (choosing a tag that 1,000 files carry) against 1,000 plain list items with the same
//   texts (goal: at most 3x).
//
//   node bench/workspace.mjs --dist <built page folder> --npm <npm folder> [--harness <shell_harness>]
//                            [--only chromium|webkit]
//
// Rows go to the table file named by DC_BENCH_OUT (bench/run.sh), or to standard output.
import { appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeDocuments, typedPrefixes } from './corpus.mjs';
import { startServer } from '../test/page/server.mjs';
import { startChromium, CHROMIUM } from '../test/page/chromium.mjs';
import { fakeBridgeSource } from '../test/page/fake-bridge.mjs';
import { startRig, PROGRAM_RENDERING } from '../test/webdriver/rig.mjs';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const dist = option('--dist');
const harness = option('--harness');
const npm = option('--npm') ?? process.env.DC_NPM_DIR;
const only = option('--only'); // "chromium" or "webkit": that driver alone
if (!dist || !npm) {
  console.error('usage: workspace.mjs --dist <folder> --npm <npm folder> [--harness <shell_harness>]');
  process.exit(2);
}
const COUNT = 10000;
const CARDS = 1000;
const GOAL = 3;
const ROUNDS = 5;
const BENCH_TAG = 'bench-thousand';

function row(figure, unit, ours, peer, peerValue) {
  const line = `${figure}\t${unit}\t${ours.toPrecision(6)}\t${peer}\t${peerValue.toPrecision(6)}\t${(peerValue / ours).toFixed(3)}\n`;
  if (process.env.DC_BENCH_OUT) appendFileSync(process.env.DC_BENCH_OUT, line);
  else process.stdout.write(line);
}

// The vault: the documents as files (newest first), their folders, and the tag that the first 1,000 carry.
const docs = makeDocuments(COUNT);
docs.slice(0, CARDS).forEach((d) => d.tags.push(BENCH_TAG));
const folderNames = [...new Set(docs.map((d) => d.folder))];
const folders = folderNames.map((name, i) => ({ id: `f${i}`, name }));
const folderId = new Map(folders.map((f) => [f.name, f.id]));
const MIME = { pdf: 'application/pdf', jpg: 'image/jpeg', png: 'image/png', txt: 'text/plain' };
const files = docs.map((d, i) => ({ id: d.id, folderId: folderId.get(d.folder), folder: d.folder, name: d.name,
                                    mime: MIME[d.name.split('.').pop()] ?? 'application/octet-stream', tags: d.tags,
                                    size: 1000 + d.text.length * 37, modifiedMs: 1760000000000 - i * 60000, hasPreview: false }));
const LOCKED = { stage: 'locked', unlock: { method: 'pin', deviceName: 'Bench' } };
const OPEN = { stage: 'open', unlock: { method: 'pin', deviceName: 'Bench' } };
const SCRIPT = {
  commands: {
    app_status: [{ answer: LOCKED }, { answer: OPEN }],
    unlock: { answer: null },
    list_folders: { answer: folders },
    list_files: { answer: files },
    health: { answer: { devices: 1, connected: 1, recoveryReady: true, mainDevice: true } },
    search_documents: { answer: docs },
  },
};
const prefixes = typedPrefixes(200);
const miniSource = readFileSync(join(npm, 'node_modules/minisearch/dist/umd/index.js'), 'utf8');

// Runs `body` until it answers true. A driver may give up on a script while the page is busy drawing 10,000
// cards ("unknown error"): that try counts as not yet.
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

// Unlocks with the poll held (its 5,000 ms interval never fires), waits for the grid and the index, loads MiniSearch
// into the page, and measures there.
async function measure(session) {
  await session.until('return !!document.querySelector("input[name=pin]");');
  await session.execute('window.setInterval = ((real) => (fn, ms, ...rest) => (ms === 5000 ? 0 : real(fn, ms, ...rest)))(window.setInterval); return true;');
  await session.execute('document.querySelector("input[name=pin]").value = "123456"; [...document.querySelectorAll("button")].find((b) => b.textContent === "Unlock").click(); return true;');
  await untilTrue(session, `return document.querySelectorAll('.file-card').length === ${COUNT};`);
  // The index is built once search_documents has answered: a query then finds something.
  await untilTrue(session, `const f = document.querySelector('input.search'); f.value = 'invoice'; f.dispatchEvent(new Event('input'));
                     return document.querySelector('.content-title').textContent.startsWith('Results') && document.querySelectorAll('.file-card').length > 0;`);
  await untilTrue(session, `if (typeof globalThis.MiniSearch !== 'function') {\n${miniSource}\n}\nreturn typeof globalThis.MiniSearch === 'function';`);
  await session.command('POST', '/timeouts', { script: 900000 });
  // The timed steps live in the page; each driver call runs one round, short enough for any driver.
  const setup = await session.run(`
    const [tag] = args;
    const turn = () => new Promise((r) => setTimeout(r, 0));
    const field = document.querySelector('input.search');
    const grid = document.querySelector('.grid');
    const reply = JSON.parse(await window.webkit.messageHandlers.dovecask.postMessage({ cmd: 'search_documents', args: {} }));
    const mini = new MiniSearch({ fields: ['name', 'folder', 'tags', 'text'], storeFields: ['name'],
                                  extractField: (d, f) => (f === 'tags' ? d.tags.join(' ') : d[f]) });
    for (let i = 0; i < reply.ok.length; i += 250) {
      mini.addAll(reply.ok.slice(i, i + 250));
      await turn();
    }
    const boost = { name: 3, folder: 1.5, tags: 2.5, text: 1 };
    let sink = 0;
    // A keystroke: the field's input event (search, redraw) and the layout of the grid; the page gets its turn
    // between keystrokes, untimed.
    window.benchKeystrokes = async (prefixes) => {
      let total = 0;
      for (const p of prefixes) {
        const t0 = performance.now();
        field.value = p;
        field.dispatchEvent(new Event('input'));
        grid.offsetHeight;
        total += performance.now() - t0;
        await turn();
      }
      return total / prefixes.length;
    };
    window.benchMini = async (prefixes) => {
      let total = 0;
      for (const p of prefixes) {
        const t0 = performance.now();
        sink += mini.search(p, { prefix: true, boost }).slice(0, 200).length;
        total += performance.now() - t0;
        await turn();
      }
      return total / prefixes.length;
    };
    // 1,000 cards by choosing the tag, then 1,000 list items with the same texts in the same place.
    window.benchDraw = async () => {
      field.value = '';
      field.dispatchEvent(new Event('input'));
      await turn();
      const item = [...document.querySelectorAll('.side-item')].find((b) => b.querySelector('.side-name')?.textContent === '#' + tag);
      let t0 = performance.now();
      item.click();
      grid.offsetHeight;
      const cards = performance.now() - t0;
      await turn();
      const drawn = [...grid.querySelectorAll('.file-card')].map((c) => [c.querySelector('.file-name').textContent,
        c.querySelector('.file-meta').textContent, [...c.querySelectorAll('.chip')].map((x) => x.textContent).join(' ')]);
      t0 = performance.now();
      const ul = document.createElement('ul');
      for (const [name, meta, tags] of drawn) {
        const li = document.createElement('li');
        li.textContent = name + ' ' + meta + ' ' + tags;
        ul.append(li);
      }
      grid.replaceChildren(ul);
      grid.offsetHeight;
      const list = performance.now() - t0;
      await turn();
      return { cards, list, shown: drawn.length };
    };
    return true;`, [BENCH_TAG]);
  if (setup.error) throw new Error(setup.error);
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const call = async (body, a = []) => {
    const r = await session.run(body, a);
    if (r.error) throw new Error(r.error);
    return r.value;
  };
  const keystroke = [];
  const miniKey = [];
  const cards = [];
  const list = [];
  const shown = [];
  for (let r = 0; r < ROUNDS; r++) {
    keystroke.push(await call('return window.benchKeystrokes(args[0]);', [prefixes]));
    miniKey.push(await call('return window.benchMini(args[0]);', [prefixes]));
    const d = await call('return window.benchDraw();');
    cards.push(d.cards);
    list.push(d.list);
    shown.push(d.shown);
  }
  const range = (xs) => [Math.min(...xs), Math.max(...xs)];
  return { keystroke: median(keystroke), miniKey: median(miniKey), cards: median(cards), list: median(list),
           keyRange: range(keystroke), miniRange: range(miniKey), cardRange: range(cards), listRange: range(list),
           shown: Math.min(...shown) };
}

function report(where, m) {
  if (m.shown !== CARDS) throw new Error(`${where}: ${m.shown} cards drawn, not ${CARDS}`);
  row(`workspace keystroke to the grid redrawn, ${COUNT} docs (${where})`, 'ms', m.keystroke, 'MiniSearch prefix query', m.miniKey);
  row(`workspace ${CARDS} cards drawn (${where})`, 'ms', m.cards, `${CARDS} plain list items`, m.list);
  const range = (r) => r.map((x) => x.toFixed(2)).join('-');
  const verdict = (a, b) => `${(a / b).toFixed(2)}x, goal <= ${GOAL}: ${a / b <= GOAL ? 'met' : 'missed'}`;
  process.stderr.write(`  ${where}: keystroke ${m.keystroke.toFixed(2)} ms (range ${range(m.keyRange)}) vs MiniSearch ` +
                       `${m.miniKey.toFixed(2)} ms (range ${range(m.miniRange)}): ${verdict(m.keystroke, m.miniKey)}\n`);
  process.stderr.write(`  ${where}: ${CARDS} cards ${m.cards.toFixed(1)} ms (range ${range(m.cardRange)}) vs list items ` +
                       `${m.list.toFixed(1)} ms (range ${range(m.listRange)}): ${verdict(m.cards, m.list)}\n`);
}

if (only === 'webkit') {
  // Chromium not asked for.
} else if (existsSync(CHROMIUM)) {
  const server = await startServer(dist);
  const chromium = await startChromium();
  try {
    await chromium.session.cdp('Page.addScriptToEvaluateOnNewDocument', { source: fakeBridgeSource(SCRIPT) });
    await chromium.session.navigate(`${server.origin}/index.html`);
    report('Chromium', await measure(chromium.session));
  } finally {
    await chromium.stop();
    await server.close();
  }
} else {
  process.stderr.write(`  Chromium: skipped, no ${CHROMIUM}\n`);
}

if (only === 'chromium') {
  // The real window not asked for.
} else if (harness) {
  const dir = mkdtempSync(join(tmpdir(), 'dc-workspace-bench-'));
  writeFileSync(join(dir, 'script.json'), JSON.stringify(SCRIPT));
  const rig = await startRig(harness, ['--script', join(dir, 'script.json')], PROGRAM_RENDERING);
  try {
    report('WebKitGTK', await measure(rig.session));
  } catch (e) {
    // WebKitWebDriver gives up ("unknown error") on the scripts that load the 10,000 documents into MiniSearch in
    // the page: the real window's row is left out rather than failing the whole bench run.
    process.stderr.write(`  WebKitGTK: not measured: ${e.message}\n`);
  } finally {
    await rig.stop();
    rmSync(dir, { recursive: true, force: true });
  }
} else {
  process.stderr.write('  WebKitGTK: skipped, no shell harness in this build\n');
}
