// The search benchmark's measurements, the same under node and in a browser page: index build against MiniSearch's
// addAll, one index query against a MiniSearch prefix query, and a whole keystroke against a linear scan.
import MiniSearch from 'minisearch';
import { stemmer } from 'stemmer';
import { Search, BOOSTS, LIMIT } from '../src/search/search.mjs';
import { markTokenRanges } from '../src/search/text.mjs';
import { makeDocuments, typedPrefixes } from './corpus.mjs';

const now = () => globalThis.performance.now();

// The median of a few runs of f, in milliseconds.
function timeMs(f, runs) {
  const t = [];
  for (let i = 0; i < runs; i++) {
    const start = now();
    f();
    t.push(now() - start);
  }
  t.sort((a, b) => a - b);
  return t[Math.floor(t.length / 2)];
}

// Runs every measurement; log(line) reports progress. Returns rows {figure, unit, ours, peer, peerValue}; lower is
// better for all of them.
export function measure({ count = 10000, prefixCount = 200, buildRuns = 3, log = () => {} } = {}) {
  const docs = makeDocuments(count);
  const prefixes = typedPrefixes(prefixCount);
  const rows = [];
  let sink = 0;

  // Index build: ours (tokens, stems, index, per-id sentences) against MiniSearch's addAll of the same documents
  // with the same English stemmer.
  let search = null;
  const oursBuild = timeMs(() => {
    search = new Search();
    search.build(docs);
  }, buildRuns);
  log(`build: ours ${oursBuild.toFixed(0)} ms`);
  const miniOptions = {
    fields: ['name', 'folder', 'tags', 'text'],
    extractField: (d, f) => (f === 'tags' ? d.tags.join(' ') : d[f]),
    processTerm: (t) => stemmer(t.toLowerCase()),
  };
  let mini = null;
  const miniBuild = timeMs(() => {
    mini = new MiniSearch(miniOptions);
    mini.addAll(docs);
  }, buildRuns);
  log(`build: MiniSearch ${miniBuild.toFixed(0)} ms`);
  rows.push({ figure: `index build, ${count} docs`, unit: 'ms', ours: oursBuild, peer: 'MiniSearch addAll', peerValue: miniBuild });

  // One query, tolerance 0, limit 200, against a MiniSearch prefix query with the same boosts.
  const analyses = prefixes.map((p) => search.analyze(p)).filter((a) => a.search.length > 0);
  const queryStems = analyses.map((a) => new Set(a.search.map((t) => search.stems.of(t))));
  const queryTexts = analyses.map((a) => a.search.join(' '));
  const oursQuery = timeMs(() => {
    for (const q of queryStems) sink += search.index.search(q, BOOSTS, { tolerance: 0, limit: LIMIT }).docs.length;
  }, 3) / queryStems.length;
  const miniQuery = timeMs(() => {
    for (const q of queryTexts) {
      sink += mini.search(q, { prefix: true, boost: BOOSTS }).slice(0, LIMIT).length;
    }
  }, 3) / queryTexts.length;
  log(`query: ours ${oursQuery.toFixed(3)} ms, MiniSearch ${miniQuery.toFixed(3)} ms`);
  rows.push({ figure: 'one query (tolerance 0, limit 200)', unit: 'ms', ours: oursQuery, peer: 'MiniSearch prefix query', peerValue: miniQuery });

  // A whole keystroke (analysis, search, re-rank, snippets) against a lower-cased includes over the four fields.
  const lowered = docs.map((d) => [d.name.toLowerCase(), d.folder.toLowerCase(), d.tags.join(' ').toLowerCase(),
    d.text.toLowerCase()]);
  const scan = (query) => {
    const q = query.toLowerCase();
    const ids = [];
    for (let i = 0; i < lowered.length; i++) {
      const f = lowered[i];
      if (f[0].includes(q) || f[1].includes(q) || f[2].includes(q) || f[3].includes(q)) ids.push(docs[i].id);
    }
    return ids;
  };
  let snippets = 0;
  const oursKey = timeMs(() => {
    for (const p of prefixes) {
      const r = search.search(p);
      sink += r.ids.length;
      snippets += r.snippets.size;
    }
  }, 3) / prefixes.length;
  const scanKey = timeMs(() => {
    for (const p of prefixes) sink += scan(p).length;
  }, 3) / prefixes.length;
  log(`keystroke: ours ${oursKey.toFixed(2)} ms (${(snippets / 3 / prefixes.length).toFixed(0)} snippets a ` +
    `keystroke), linear scan ${scanKey.toFixed(2)} ms`);
  rows.push({ figure: 'keystroke (search, re-rank, snippets)', unit: 'ms', ours: oursKey, peer: 'linear includes scan', peerValue: scanKey });

  // The marks of one 32 KiB line: a run of "$" against ordinary text, and the mark pattern itself on the run.
  const size = 32 * 1024;
  const dollars = 'Total ' + '$'.repeat(size);
  const ordinary = docs.map((d) => d.text.replaceAll('\n', ' ')).join(' ').slice(0, size);
  const scanRun = timeMs(() => { sink += markTokenRanges(dollars).length; }, 5);
  const scanOrdinary = timeMs(() => { sink += markTokenRanges(ordinary).length; }, 5);
  const pattern = /[A-Za-z0-9$][A-Za-z0-9$,.'#/-]*[A-Za-z0-9]|[A-Za-z0-9]/g;
  const patternRun = timeMs(() => { sink += [...dollars.matchAll(pattern)].length; }, 1);
  log(`marks of a 32 KiB line: scanner ${scanRun.toFixed(2)} ms on "$"s, ${scanOrdinary.toFixed(2)} ms on text; ` +
    `the pattern ${patternRun.toFixed(0)} ms on "$"s`);
  rows.push({ figure: 'marks, 32 KiB line of "$"', unit: 'ms', ours: scanRun, peer: 'the mark regex', peerValue: patternRun });
  rows.push({ figure: 'marks, 32 KiB line of "$"', unit: 'ms', ours: scanRun, peer: 'scanner on 32 KiB text', peerValue: scanOrdinary });
  if (sink === -1) log('');
  return rows;
}
