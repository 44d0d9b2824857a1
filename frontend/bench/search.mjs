// The search benchmark (make bench): 10,000 seeded documents of about 2 KB and 200 typed prefixes, measured under
// node and then in headless Chromium, each against MiniSearch and a plain linear scan in the same run.
//
//   node bench/search.mjs [--count N] [--no-browser]
//
// Rows go to the table file named by DC_BENCH_OUT (bench/run.sh), or to standard output. The page is served from
// 127.0.0.1 to a Chromium with a fresh profile that is removed afterwards.
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { measure } from './measure.mjs';

const frontendDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const count = Number(option('--count', '10000'));
const browser = !args.includes('--no-browser');

// Goals, ours / peer: index build at most 0.5, one query at most 1.0, a whole keystroke at most 2.
const GOALS = [['index build', 0.5], ['one query', 1.0], ['keystroke', 2.0]];

function record(rows, where) {
  for (const r of rows) {
    const figure = `${r.figure} (${where})`;
    const ratio = r.peerValue / r.ours; // lower is better: above 1 means ours is faster
    const line = `${figure}\t${r.unit}\t${r.ours.toPrecision(6)}\t${r.peer}\t${r.peerValue.toPrecision(6)}\t${ratio.toFixed(3)}\n`;
    if (process.env.DC_BENCH_OUT) appendFileSync(process.env.DC_BENCH_OUT, line);
    else process.stdout.write(line);
    const goal = GOALS.find(([prefix]) => r.figure.startsWith(prefix));
    const verdict = goal ? `, goal ours/peer <= ${goal[1]}: ${r.ours / r.peerValue <= goal[1] ? 'met' : 'missed'}` : '';
    process.stderr.write(`  ${figure}: ${r.ours.toFixed(3)} ${r.unit} vs ${r.peer} ${r.peerValue.toFixed(3)} ` +
      `(ours/peer ${(r.ours / r.peerValue).toFixed(3)}${verdict})\n`);
  }
}

function findChromium() {
  for (const name of [process.env.DC_CHROMIUM, 'chromium', 'chromium-browser']) {
    if (name && spawnSync(name, ['--version'], { stdio: 'ignore' }).status === 0) return name;
  }
  return null;
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.json': 'application/json' };

// Serves the page, the front end's sources and the build's npm packages; resolves with the page's rows.
async function runInChromium(chromium) {
  const npmDir = process.env.DC_NPM_DIR ?? join(frontendDir);
  const roots = { '/frontend/': frontendDir, '/npm/': npmDir };
  const page = `<!doctype html><meta charset="utf-8"><title>search bench</title>
<script type="importmap">{"imports": {"stemmer": "/npm/node_modules/stemmer/index.js",
  "minisearch": "/npm/node_modules/minisearch/dist/es/index.js"}}</script>
<script type="module">
const post = (path, body) => fetch(path, { method: 'POST', body });
try {
  const { measure } = await import('/frontend/bench/measure.mjs');
  const rows = measure({ count: ${count}, log: (line) => post('/log', line) });
  await post('/result', JSON.stringify(rows));
} catch (e) {
  await post('/error', String(e && e.stack || e));
}
</script>`;
  let settle;
  const done = new Promise((res, rej) => { settle = { res, rej }; });
  const server = createServer((req, res) => {
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        res.end();
        if (req.url === '/log') process.stderr.write(`  chromium: ${body}\n`);
        else if (req.url === '/result') settle.res(JSON.parse(body));
        else settle.rej(new Error(`the page failed: ${body}`));
      });
      return;
    }
    if (req.url === '/page.html') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(page);
      return;
    }
    const root = Object.keys(roots).find((p) => req.url.startsWith(p));
    const file = root && normalize(join(roots[root], decodeURIComponent(req.url.slice(root.length).split('?')[0])));
    if (!file || !file.startsWith(roots[root])) {
      res.writeHead(404);
      res.end();
      return;
    }
    try {
      const data = readFileSync(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(data);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  const profile = mkdtempSync(join(tmpdir(), 'dc-search-bench-'));
  const child = spawn(chromium, ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--no-first-run', `--user-data-dir=${profile}`, `http://127.0.0.1:${server.address().port}/page.html`],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  child.on('exit', (code) => settle.rej(new Error(`chromium exited (${code}) before the page finished: ${stderr.slice(-2000)}`)));
  const timer = setTimeout(() => settle.rej(new Error('the page took more than 15 minutes')), 15 * 60 * 1000);
  try {
    return await done;
  } finally {
    clearTimeout(timer);
    child.removeAllListeners('exit');
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((res) => child.once('exit', res));
    }
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

process.stderr.write(`search bench: ${count} documents, node ${process.version}\n`);
record(measure({ count, log: (line) => process.stderr.write(`  node: ${line}\n`) }), 'node');
if (browser) {
  const chromium = findChromium();
  if (chromium === null) {
    process.stderr.write('  chromium not found (scripts/install-deps.sh bench installs it): browser figures skipped\n');
  } else {
    record(await runInChromium(chromium), 'chromium');
  }
}
