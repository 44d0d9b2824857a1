// The start-up script built as a classic deferred script (tools/classic-entry.mjs): small pages built by Vite with
// the plugin, the start-up script run as a classic script, the module it fetches later loaded from the build.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import vm from 'node:vm';
import { classicEntry } from '../../tools/classic-entry.mjs';

const { build } = await import('vite');
const work = mkdtempSync(join(tmpdir(), 'dc-classic-entry-'));
after(() => rmSync(work, { recursive: true, force: true }));

let builds = 0;
// Builds a page whose index.html loads main.js as a module, from the given sources; answers its output folder.
async function buildPage(files) {
  const root = join(work, `page${++builds}`);
  const out = join(root, 'dist');
  const sources = {
    'index.html': '<!doctype html><html><head><script type="module" src="/main.js"></script></head><body></body></html>',
    ...files,
  };
  for (const [name, text] of Object.entries(sources)) {
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, name), text);
  }
  await build({
    configFile: false,
    root,
    logLevel: 'silent',
    plugins: [classicEntry()],
    build: { outDir: out, emptyOutDir: true, modulePreload: false, rollupOptions: { output: { hashCharacters: 'base64' } } },
  });
  return out;
}

// The state a later module shares with the start-up code: a counter behind functions, a constant object.
const SHARING = {
  'state.js': 'let n = 0;\nexport function bump() { return ++n; }\nexport const seen = [];\n',
  'later.js': "export const loadLater = () => import('./later-part.js');\n",
  'later-part.js': "import { bump, seen } from './state.js';\nexport function run() { seen.push('later'); return bump(); }\n",
  'main.js':
    "import { bump, seen } from './state.js';\nimport { loadLater } from './later.js';\n" +
    "seen.push('start');\nbump();\n" +
    'globalThis.classicEntryResult = loadLater().then((m) => ({ count: m.run(), seen: [...seen] }));\n',
};

test('the start-up script runs as a classic script and shares its state with the module it fetches later', async () => {
  const out = await buildPage(SHARING);
  const page = readFileSync(join(out, 'index.html'), 'utf8');
  const assets = readdirSync(join(out, 'assets'));
  const entry = assets.find((n) => n.startsWith('index-'));
  const link = assets.find((n) => n.startsWith('link-'));
  assert.ok(entry && link, assets.join(', '));
  assert.match(page, new RegExp(`<script defer src="/assets/${entry}"></script>`));
  assert.doesNotMatch(page, /type="module"/);

  // A module's import or export would not compile as a classic script.
  const code = readFileSync(join(out, 'assets', entry), 'utf8');
  const script = new vm.Script(code, {
    filename: pathToFileURL(join(out, 'assets', entry)).href,
    importModuleDynamically: vm.constants.USE_MAIN_CONTEXT_DEFAULT_LOADER,
  });
  const before = new Set(Object.getOwnPropertyNames(globalThis));
  script.runInThisContext();
  const added = Object.getOwnPropertyNames(globalThis).filter((n) => !before.has(n));
  assert.deepEqual(added, ['classicEntryResult']); // the fixture's own, nothing of the script's

  // One counter and one list: the later module's bump() follows the start-up script's.
  const result = await globalThis.classicEntryResult;
  delete globalThis.classicEntryResult;
  assert.deepEqual(result, { count: 2, seen: ['start', 'later'] });

  // The later module imports the link module, not the start-up script.
  const laterPart = assets.find((n) => n.startsWith('later-part-'));
  const laterText = readFileSync(join(out, 'assets', laterPart), 'utf8');
  assert.ok(laterText.includes(`"./${link}"`), laterText);
  assert.ok(!laterText.includes(entry), laterText);
  assert.ok(code.includes(`"./${link}"`) && code.includes(`"./${laterPart}"`));
});

test('a start-up chunk that cannot run as a classic script fails the build', async () => {
  const cases = [
    // A binding the start-up code may reassign would not follow it into the later module.
    [{ 'state.js': 'export let n = 0;\nexport function bump() { return ++n; }\nexport const seen = [];\n',
       'later-part.js': "import { n } from './state.js';\nexport const run = () => n;\n" }, /exports \w+ \(let\)/],
    [{ 'main.js': `${SHARING['main.js']}console.log(import.meta.url);\n` }, /uses import\.meta/],
    [{ 'main.js': "await 0;\nglobalThis.x = 1;\n" }, /await|async/i],
    // A chunk of its own for what the start-up code shares would have to be imported.
    [{ 'main.js': `${SHARING['main.js']}await 0;\n` }, /imports another chunk/],
  ];
  for (const [files, message] of cases) {
    await assert.rejects(buildPage({ ...SHARING, ...files }), message, String(message));
  }
});
