// The page's start-up benchmark (make bench): from navigation to the welcome screen drawn (its first contentful
// paint: the page shows nothing before start-up draws a screen) against a blank page drawing one character, from the same
// server or scheme in the same run: in headless Chromium (a loopback server, the bridge faked before the page runs)
// and in the real window (the shell harness under Xvfb through WebKitWebDriver). Also the scripts' sizes (the
// start-up script and the modules it fetches later), decoded and as the Brotli streams the program embeds.
//
//   node bench/page.mjs --dist <built page folder> [--harness <shell_harness>]
//
// Rows go to the table file named by DC_BENCH_OUT (bench/run.sh), or to standard output.
import { appendFileSync, readFileSync, readdirSync, writeFileSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { brotliCompressSync, constants } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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
if (!dist) {
  console.error('usage: page.mjs --dist <folder> [--harness <shell_harness>]');
  process.exit(2);
}
const ROUNDS = 15;
const GOAL = 2;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const SCRIPT = { commands: { app_status: { answer: { stage: 'welcome', unlock: null } } } };

function row(figure, unit, ours, peer, peerValue) {
  const line = `${figure}\t${unit}\t${ours.toPrecision(6)}\t${peer}\t${peerValue.toPrecision(6)}\t${(peerValue / ours).toFixed(3)}\n`;
  if (process.env.DC_BENCH_OUT) appendFileSync(process.env.DC_BENCH_OUT, line);
  else process.stdout.write(line);
}

const firstPaint = `return performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')?.startTime ?? 0;`;

// Unlock to the workspace drawn: the lock screen's PIN form, then from the press of "Unlock" until the workspace's
// cards are in the page and laid out, against a bare unlock call through the same bridge. The press comes a moment
// after the lock screen is drawn, as a person's would; the bare call just before it.
const FILES = 40;
const UNLOCK_SCRIPT = {
  commands: {
    app_status: { answer: { stage: 'locked', unlock: { method: 'pin', deviceName: 'Bench' } } },
    unlock: { answer: null },
    list_folders: { answer: [{ id: 'f0', name: 'Receipts' }] },
    list_files: { answer: Array.from({ length: FILES }, (_, i) => ({
      id: `d${i}`, folderId: 'f0', folder: 'Receipts', name: `receipt-${i}.pdf`, mime: 'application/pdf', tags: ['receipt'],
      size: 12000 + i, modifiedMs: 1760000000000 - i * 60000, hasPreview: false })) },
    health: { answer: { devices: 1, connected: 1, recoveryReady: true, mainDevice: true } },
    search_documents: { answer: [] },
  },
};
const PRESS_AFTER_MS = 300;

async function measureUnlock(session, origin) {
  const opened = [];
  const bare = [];
  for (let r = 0; r < ROUNDS; r++) {
    await session.navigate(`${origin}/index.html`);
    await session.until('return !!document.querySelector("input[name=pin]");');
    const got = await session.run(`
      const [files, pause] = args;
      await new Promise((r) => setTimeout(r, pause));
      const t1 = performance.now();
      await window.webkit.messageHandlers.dovecask.postMessage({ cmd: 'unlock', args: { unlock: { method: 'pin', secret: '123456' } } });
      const bare = performance.now() - t1;
      const pin = document.querySelector('input[name=pin]');
      pin.value = '123456';
      const button = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Unlock');
      const drawn = () => document.querySelectorAll('.workspace .file-card').length === files;
      const t0 = performance.now();
      await new Promise((resolve) => {
        const watch = new MutationObserver(() => {
          if (drawn()) {
            watch.disconnect();
            resolve();
          }
        });
        watch.observe(document.body, { childList: true, subtree: true });
        button.click();
      });
      document.body.offsetHeight;
      const opened = performance.now() - t0;
      return [opened, bare];`, [FILES, PRESS_AFTER_MS]);
    if (got.error) throw new Error(got.error);
    opened.push(got.value[0]);
    bare.push(got.value[1]);
  }
  return { opened: median(opened), bare: median(bare), range: [Math.min(...opened), Math.max(...opened)] };
}

function reportUnlock(where, m) {
  row(`unlock to the workspace drawn, ${FILES} files (${where})`, 'ms', m.opened, 'bare unlock call', m.bare);
  process.stderr.write(`  ${where}: unlock to the workspace drawn ${m.opened.toFixed(1)} ms (range ` +
                       `${m.range.map((x) => x.toFixed(1)).join('-')}), a bare unlock call ${m.bare.toFixed(2)} ms\n`);
}

// Interleaved rounds: the page to its welcome screen's first contentful paint, and the blank page that draws one
// character to its own.
async function measure(session, origin) {
  const page = [];
  const blank = [];
  for (let r = 0; r < ROUNDS; r++) {
    await session.navigate(`${origin}/index.html`);
    page.push(await session.until(`if (document.querySelector('h1')?.textContent !== 'Your papers, safe at home.') return 0; ${firstPaint}`));
    await session.navigate(`${origin}/dot.html`);
    blank.push(await session.until(firstPaint));
  }
  return { page: median(page), blank: median(blank), pageRange: [Math.min(...page), Math.max(...page)],
           blankRange: [Math.min(...blank), Math.max(...blank)] };
}

function report(where, m) {
  row(`page start-up to the welcome drawn (${where})`, 'ms', m.page, 'blank page drawn', m.blank);
  const ratio = m.page / m.blank;
  const range = (r) => r.map((x) => x.toFixed(1)).join('-');
  process.stderr.write(`  ${where}: welcome drawn ${m.page.toFixed(1)} ms (range ${range(m.pageRange)}) vs blank page drawn ` +
                       `${m.blank.toFixed(1)} ms (range ${range(m.blankRange)}): ${ratio.toFixed(2)}x, goal <= ${GOAL}: ` +
                       `${ratio <= GOAL ? 'met' : 'missed'}\n`);
}

// The scripts' sizes: the start-up script that the page names, then each module it fetches later.
const pageText = readFileSync(join(dist, 'index.html'), 'utf8');
const scriptNames = readdirSync(join(dist, 'assets')).filter((n) => n.endsWith('.js')).sort()
  .sort((a, b) => pageText.includes(`/assets/${b}"`) - pageText.includes(`/assets/${a}"`));
for (const [i, scriptName] of scriptNames.entries()) {
  const script = readFileSync(join(dist, 'assets', scriptName));
  const brotli = brotliCompressSync(script, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22,
                                                        [constants.BROTLI_PARAM_SIZE_HINT]: script.length } });
  const what = i === 0 ? 'page start-up script' : `later module ${scriptName.replace(/-[^-]*$/, '')}`;
  row(`${what}, Brotli stream`, 'bytes', brotli.length, 'decoded', script.length);
  process.stderr.write(`  ${what} ${scriptName}: ${script.length} bytes decoded, ${brotli.length} bytes as Brotli\n`);
}

if (existsSync(CHROMIUM)) {
  const server = await startServer(dist);
  const chromium = await startChromium();
  try {
    const { identifier } = await chromium.session.cdp('Page.addScriptToEvaluateOnNewDocument', { source: fakeBridgeSource(SCRIPT) });
    report('Chromium', await measure(chromium.session, server.origin));
    await chromium.session.cdp('Page.removeScriptToEvaluateOnNewDocument', { identifier });
    await chromium.session.cdp('Page.addScriptToEvaluateOnNewDocument', { source: fakeBridgeSource(UNLOCK_SCRIPT) });
    reportUnlock('Chromium', await measureUnlock(chromium.session, server.origin));
  } finally {
    await chromium.stop();
    await server.close();
  }
} else {
  process.stderr.write(`  Chromium: skipped, no ${CHROMIUM}\n`);
}

if (harness) {
  const dir = mkdtempSync(join(tmpdir(), 'dc-page-bench-'));
  writeFileSync(join(dir, 'script.json'), JSON.stringify(SCRIPT));
  // The harness draws with the renderer the program gets, not the tests' software path.
  const rig = await startRig(harness, ['--bench-assets', '--script', join(dir, 'script.json')], PROGRAM_RENDERING);
  try {
    report('WebKitGTK', await measure(rig.session, 'dovecask://localhost'));
    writeFileSync(join(dir, 'unlock.json'), JSON.stringify(UNLOCK_SCRIPT));
    reportUnlock('WebKitGTK', await measureUnlock(await rig.restart(['--bench-assets', '--script', join(dir, 'unlock.json')]),
                                                  'dovecask://localhost'));
  } finally {
    await rig.stop();
    rmSync(dir, { recursive: true, force: true });
  }
} else {
  process.stderr.write('  WebKitGTK: skipped, no shell harness in this build\n');
}
