// Local search over the documents that search_documents delivers: the index, the ranking of hits, their snippets
// and the excerpts that go with a question to the assistant. Everything runs in the page.
import { Bm25Index } from './bm25.mjs';
import { stemMatches } from './match.mjs';
import { normalize } from './normalize.mjs';
import { analyzeQuery, kindOccurs, kindRanges, stemTables } from './query.mjs';
import { Stems } from './stem.mjs';
import { forEachPiece, isSentence, markTokenRanges, wordCount } from './text.mjs';

export const FIELDS = ['name', 'folder', 'tags', 'text'];
export const BOOSTS = { name: 3, folder: 1.5, tags: 2.5, text: 1 };
export const LIMIT = 200;
export const EXCERPT_FILES = 4;
export const EXCERPT_WORDS = 600;

// Per sentence and kind: whether the kind's pattern was looked for (KNOWN) and found (FOUND), 2 bits a kind.
const KIND_SHIFT = { amount: 0, date: 2, reference: 4 };
const KNOWN = 1;
const FOUND = 2;

const now = () => globalThis.performance.now();

// Which stem numbers a build has seen since a mark was set: a generation count per stem number.
class Marks {
  constructor() {
    this.gen = new Int32Array(1024);
    this.current = 0;
  }

  next() {
    return ++this.current;
  }

  // True the first time the stem number is met under generation g.
  first(id, g) {
    if (id >= this.gen.length) {
      const grown = new Int32Array(Math.max(id + 1, this.gen.length * 2));
      grown.set(this.gen);
      this.gen = grown;
    }
    if (this.gen[id] === g) return false;
    this.gen[id] = g;
    return true;
  }
}

// The sentences of one document, kept compactly: each sentence's offsets in the text and its distinct stem numbers.
class Sentences {
  constructor(text, starts, ends, stemStarts, stems) {
    this.text = text;
    this.starts = Int32Array.from(starts);
    this.ends = Int32Array.from(ends);
    this.stemStarts = Int32Array.from(stemStarts); // sentence i's stems: stems[stemStarts[i] .. stemStarts[i + 1])
    this.stems = Int32Array.from(stems);
    this.kinds = new Uint8Array(starts.length);
  }

  get length() {
    return this.starts.length;
  }

  at(i) {
    return this.text.slice(this.starts[i], this.ends[i]);
  }

  // Whether the kind's pattern occurs in sentence i (looked for once).
  has(i, kind) {
    const shift = KIND_SHIFT[kind];
    let k = this.kinds[i] >> shift;
    if (!(k & KNOWN)) {
      k = KNOWN | (kindOccurs(kind, this.at(i)) ? FOUND : 0);
      this.kinds[i] |= k << shift;
    }
    return (k & FOUND) !== 0;
  }
}

// The matches of stem numbers against one query's stem set, each worked out once a query. The memo outlives the
// query: a generation count per stem number tells which entries are the current query's.
class MatchMemo {
  constructor() {
    this.gen = new Int32Array(0);
    this.value = new Uint8Array(0);
    this.current = 0;
  }

  // A matcher for the set; the one made before it stops being valid.
  matcher(set, names) {
    const g = ++this.current;
    return (id) => {
      if (id >= this.gen.length) {
        const size = Math.max(id + 1, names.length);
        const gen = new Int32Array(size);
        const value = new Uint8Array(size);
        gen.set(this.gen);
        value.set(this.value);
        this.gen = gen;
        this.value = value;
      }
      if (this.gen[id] !== g) {
        this.gen[id] = g;
        this.value[id] = stemMatches(names[id], set) ? 1 : 0;
      }
      return this.value[id] === 1;
    };
  }
}

export class Search {
  constructor() {
    this.reset();
  }

  // Drops the index, the id key and the per-id entries.
  reset() {
    this.index = null;
    this.idKey = null;
    this.entries = new Map();
    this.order = [];
    this.stems = new Stems();
    this.coreMemo = new MatchMemo();
    this.allMemo = new MatchMemo();
    this.tables = stemTables(this.stems);
    this.answerWeights = {};
    for (const [kind, weights] of Object.entries(this.tables.answers)) {
      this.answerWeights[kind] = new Map([...weights].map(([s, w]) => [this.stems.idOfStem(s), w]));
    }
  }

  // Builds the index from the documents ({id, name, folder, tags, text}) unless their ids are those of the last
  // build. Returns whether it built.
  build(documents) {
    const idKey = documents.map((d) => d.id).sort().join(',');
    if (this.index !== null && idKey === this.idKey) return false;
    this.reset();
    const stems = this.stems;
    const marks = new Marks(); // for fields and the stem set
    const sentenceMarks = new Marks(); // for each sentence, apart, so that the text's marks survive
    const index = new Bm25Index(FIELDS, stems.names);
    const distinct = (tokens, g, into = []) => {
      for (const t of tokens) {
        const id = stems.idOf(t);
        if (marks.first(id, g)) into.push(id);
      }
      return into;
    };
    const tokens = []; // one piece's tokens, reused
    for (const doc of documents) {
      const name = doc.name ?? '';
      const text = doc.text ?? '';
      const nameIds = distinct(normalize(name), marks.next());
      const folderIds = distinct(normalize(doc.folder ?? ''), marks.next());
      const tagIds = distinct(normalize((doc.tags ?? []).join(' ')), marks.next());
      // The text's tokens are those of its sentence pieces in order, as pieces part at white space only.
      const textGen = marks.next();
      const textIds = [];
      const starts = [];
      const ends = [];
      const stemStarts = [0];
      const sentenceStems = [];
      forEachPiece(text, (piece, at) => {
        tokens.length = 0;
        normalize(piece, tokens);
        const trimmed = piece.trim();
        const sentence = isSentence(trimmed);
        const sentenceGen = sentenceMarks.next();
        for (const t of tokens) {
          const id = stems.idOf(t);
          if (marks.first(id, textGen)) textIds.push(id);
          if (sentence && sentenceMarks.first(id, sentenceGen)) sentenceStems.push(id);
        }
        if (!sentence) return;
        const start = at + piece.length - piece.trimStart().length;
        starts.push(start);
        ends.push(start + trimmed.length);
        stemStarts.push(sentenceStems.length);
      });
      const all = marks.next();
      const stemSet = [];
      for (const ids of [nameIds, folderIds, tagIds, textIds]) for (const id of ids) if (marks.first(id, all)) stemSet.push(id);
      index.add({ name: nameIds, folder: folderIds, tags: tagIds, text: textIds });
      this.order.push(doc.id);
      this.entries.set(doc.id, {
        name,
        text,
        nameStems: Int32Array.from(nameIds),
        stemSet: Int32Array.from(stemSet).sort(),
        sentences: new Sentences(text, starts, ends, stemStarts, sentenceStems),
      });
    }
    this.index = index;
    this.idKey = idKey;
    return true;
  }

  analyze(query) {
    return analyzeQuery(query, this.stems, this.tables);
  }

  // The hits of an analysed query in their final order.
  rank(analysis) {
    const queryStems = new Set(analysis.search.map((t) => this.stems.of(t)));
    let found = this.index.search(queryStems, BOOSTS, { tolerance: 0, limit: LIMIT });
    if (found.docs.length === 0) found = this.index.search(queryStems, BOOSTS, { tolerance: 1, limit: LIMIT });
    const coreIds = [...analysis.core].map((s) => this.stems.idOfStem(s)).filter((id) => id >= 0);
    const synonymIds = [...analysis.stems].filter((s) => !analysis.core.has(s)).map((s) => this.stems.idOfStem(s))
      .filter((id) => id >= 0);
    const hits = found.docs.map((doc, rank) => {
      const id = this.order[doc];
      const entry = this.entries.get(id);
      let own = 0;
      let synonyms = 0;
      for (const s of coreIds) if (holds(entry.stemSet, s)) own++;
      for (const s of synonymIds) if (holds(entry.stemSet, s)) synonyms++;
      return { id, entry, own, synonyms, rank };
    });
    hits.sort((a, b) => b.own - a.own || b.synonyms - a.synonyms || a.rank - b.rank);
    return hits;
  }

  context(analysis) {
    const names = this.stems.names;
    return {
      analysis,
      core: this.coreMemo.matcher(analysis.core, names),
      all: this.allMemo.matcher(analysis.stems, names),
      answers: new Set([...analysis.answerStems].map((s) => this.stems.idOfStem(s))),
      weights: analysis.kind ? this.answerWeights[analysis.kind] : null,
    };
  }

  // Searches for the query: {ids, snippets (id -> {text, marks}), elapsedMs}.
  search(query) {
    const started = now();
    const ids = [];
    const snippets = new Map();
    if (this.index === null || query.trim() === '') return { ids, snippets, elapsedMs: 0 };
    const analysis = this.analyze(query);
    if (analysis.search.length > 0) {
      const ctx = this.context(analysis);
      for (const hit of this.rank(analysis)) {
        ids.push(hit.id);
        const snippet = this.snippet(hit.entry, ctx);
        if (snippet !== null) snippets.set(hit.id, snippet);
      }
    }
    return { ids, snippets, elapsedMs: now() - started };
  }

  // The score of sentence i of an entry for a query.
  score(entry, i, ctx) {
    const { analysis, weights } = ctx;
    const { stems, stemStarts } = entry.sentences;
    let score = 0;
    let hit = false;
    for (let j = stemStarts[i]; j < stemStarts[i + 1]; j++) {
      const u = stems[j];
      if (ctx.core(u)) {
        score += entry.nameStems.includes(u) ? 1 : 3;
        hit = true;
      } else if (ctx.all(u)) {
        score += 1;
        hit = true;
      }
      if (ctx.answers.has(u)) {
        score += 3;
        hit = true;
      }
      if (weights !== null) score += weights.get(u) ?? 0;
    }
    const sentences = entry.sentences;
    if (analysis.kind !== null) {
      if (sentences.has(i, analysis.kind)) score += 1;
    } else if (hit && (sentences.has(i, 'amount') || sentences.has(i, 'date'))) {
      score += 2;
    }
    return score;
  }

  // The best sentence of an entry with its marked ranges, or null.
  snippet(entry, ctx) {
    const kind = ctx.analysis.kind;
    const sentences = entry.sentences;
    let candidates = null; // all sentences
    if (kind !== null) {
      const withKind = [];
      for (let i = 0; i < sentences.length; i++) if (sentences.has(i, kind)) withKind.push(i);
      if (withKind.length > 0) candidates = withKind;
    }
    const n = candidates === null ? sentences.length : candidates.length;
    let best = -1;
    let bestScore = 0;
    for (let c = 0; c < n; c++) {
      const i = candidates === null ? c : candidates[c];
      const score = this.score(entry, i, ctx);
      if (score > bestScore) {
        best = i;
        bestScore = score;
      }
    }
    if (best < 0) return null;
    const text = sentences.at(best);
    return { text, marks: this.marks(text, ctx) };
  }

  // The marked ranges of a sentence: the kind's pattern and the words whose stems match the query's, sorted and
  // merged.
  marks(text, ctx) {
    const ranges = ctx.analysis.kind !== null ? kindRanges(ctx.analysis.kind, text) : [];
    for (const [start, end] of markTokenRanges(text)) {
      for (const t of normalize(text.slice(start, end))) {
        if (ctx.all(this.stems.idOf(t))) {
          ranges.push([start, end]);
          break;
        }
      }
    }
    ranges.sort((a, b) => a[0] - b[0]);
    const merged = [];
    for (const r of ranges) {
      const last = merged[merged.length - 1];
      if (last !== undefined && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
      else merged.push([r[0], r[1]]);
    }
    return merged;
  }

  // The excerpts that go with a question to the assistant: [{name, text}], at most 4 files and 600 words.
  excerpts(question) {
    if (this.index === null || question.trim() === '') return [];
    const analysis = this.analyze(question);
    if (analysis.search.length === 0) return [];
    const ctx = this.context(analysis);
    const kept = this.rank(analysis).map((h) => h.entry).filter((e) => e !== undefined).slice(0, EXCERPT_FILES);
    const out = [];
    let budget = EXCERPT_WORDS;
    kept.forEach((entry, k) => {
      const share = Math.floor(budget / (kept.length - k));
      const sentences = entry.sentences;
      if (share <= 0 || sentences.length === 0) return;
      const scored = [];
      for (let i = 0; i < sentences.length; i++) {
        scored.push({ i, score: this.score(entry, i, ctx), words: wordCount(sentences.at(i)) });
      }
      const positive = scored.filter((s) => s.score > 0).sort((a, b) => b.score - a.score || a.i - b.i);
      const order = positive.length > 0 ? [scored[0], ...positive] : scored;
      const taken = new Set();
      let left = share;
      for (const s of order) {
        if (taken.has(s.i) || s.words > left) continue;
        taken.add(s.i);
        left -= s.words;
      }
      const used = share - left;
      if (used > 0) {
        budget -= used;
        const text = [...taken].sort((a, b) => a - b).map((i) => sentences.at(i)).join('\n');
        out.push({ name: entry.name, text });
      }
    });
    return out;
  }
}

// Whether a sorted array of stem numbers holds one.
function holds(sorted, id) {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (sorted[mid] < id) lo = mid + 1;
    else hi = mid;
  }
  return lo < sorted.length && sorted[lo] === id;
}
