// Local search over the documents that search_documents delivers: the index, the ranking of hits, their snippets
// and the excerpts that go with a question to the assistant. Everything runs in the page.
import { Bm25Index } from './bm25.mjs';
import { matcher } from './match.mjs';
import { normalize } from './normalize.mjs';
import { analyzeQuery, kindOccurs, kindRanges, stemTables } from './query.mjs';
import { Stems } from './stem.mjs';
import { isSentence, markTokenRanges, sentencePieces, wordCount } from './text.mjs';

export const FIELDS = ['name', 'folder', 'tags', 'text'];
export const BOOSTS = { name: 3, folder: 1.5, tags: 2.5, text: 1 };
export const LIMIT = 200;
export const EXCERPT_FILES = 4;
export const EXCERPT_WORDS = 600;

const KIND_BITS = { amount: 1, date: 2, reference: 4 };

const now = () => globalThis.performance.now();

// One sentence of a document, with its distinct stems; which kind patterns occur in it is found on first need.
class Sentence {
  constructor(text, stems) {
    this.text = text;
    this.stems = stems;
    this.known = 0;
    this.occurs = 0;
  }

  has(kind) {
    const bit = KIND_BITS[kind];
    if (!(this.known & bit)) {
      this.known |= bit;
      if (kindOccurs(kind, this.text)) this.occurs |= bit;
    }
    return (this.occurs & bit) !== 0;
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
    this.tables = stemTables(this.stems);
  }

  // Builds the index from the documents ({id, name, folder, tags, text}) unless their ids are those of the last
  // build. Returns whether it built.
  build(documents) {
    const idKey = documents.map((d) => d.id).sort().join(',');
    if (this.index !== null && idKey === this.idKey) return false;
    this.reset();
    const stems = this.stems;
    const index = new Bm25Index(FIELDS);
    for (const doc of documents) {
      const name = doc.name ?? '';
      const text = doc.text ?? '';
      const nameStems = stems.setOf(normalize(name));
      const folderStems = stems.setOf(normalize(doc.folder ?? ''));
      const tagStems = stems.setOf(normalize((doc.tags ?? []).join(' ')));
      // The text's tokens are those of its sentence pieces in order: pieces part at white space only.
      const textStems = new Set();
      const sents = [];
      for (const piece of sentencePieces(text)) {
        const own = stems.setOf(normalize(piece));
        for (const s of own) textStems.add(s);
        const trimmed = piece.trim();
        if (isSentence(trimmed)) sents.push(new Sentence(trimmed, Array.from(own)));
      }
      const stemSet = new Set(nameStems);
      for (const set of [folderStems, tagStems, textStems]) for (const s of set) stemSet.add(s);
      index.add({ name: nameStems, folder: folderStems, tags: tagStems, text: textStems });
      this.order.push(doc.id);
      this.entries.set(doc.id, { name, text, nameStems, stemSet, sentences: sents });
    }
    this.index = index;
    this.idKey = idKey;
    return true;
  }

  analyze(query) {
    return analyzeQuery(query, this.stems, this.tables);
  }

  // The hits of an analysed query in their final order, with the per-query matchers.
  rank(analysis) {
    const queryStems = new Set(analysis.search.map((t) => this.stems.of(t)));
    let found = this.index.search(queryStems, BOOSTS, { tolerance: 0, limit: LIMIT });
    if (found.docs.length === 0) found = this.index.search(queryStems, BOOSTS, { tolerance: 1, limit: LIMIT });
    const synonymStems = [...analysis.stems].filter((s) => !analysis.core.has(s));
    const hits = found.docs.map((doc, rank) => {
      const id = this.order[doc];
      const entry = this.entries.get(id);
      let own = 0;
      let synonyms = 0;
      for (const s of analysis.core) if (entry.stemSet.has(s)) own++;
      for (const s of synonymStems) if (entry.stemSet.has(s)) synonyms++;
      return { id, entry, own, synonyms, rank };
    });
    hits.sort((a, b) => b.own - a.own || b.synonyms - a.synonyms || a.rank - b.rank);
    return hits;
  }

  context(analysis) {
    return {
      analysis,
      core: matcher(analysis.core),
      all: matcher(analysis.stems),
      weights: analysis.kind ? this.tables.answers[analysis.kind] : null,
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

  // The score of a sentence for a query and the file's name.
  score(sentence, ctx, nameStems) {
    const { analysis, weights } = ctx;
    let score = 0;
    let hit = false;
    for (const u of sentence.stems) {
      if (ctx.core(u)) {
        score += nameStems.has(u) ? 1 : 3;
        hit = true;
      } else if (ctx.all(u)) {
        score += 1;
        hit = true;
      }
      if (analysis.answerStems.has(u)) {
        score += 3;
        hit = true;
      }
      if (weights !== null) score += weights.get(u) ?? 0;
    }
    if (analysis.kind !== null) {
      if (sentence.has(analysis.kind)) score += 1;
    } else if (hit && (sentence.has('amount') || sentence.has('date'))) {
      score += 2;
    }
    return score;
  }

  // The best sentence of an entry with its marked ranges, or null.
  snippet(entry, ctx) {
    const kind = ctx.analysis.kind;
    let candidates = entry.sentences;
    if (kind !== null) {
      const withKind = candidates.filter((s) => s.has(kind));
      if (withKind.length > 0) candidates = withKind;
    }
    let best = null;
    let bestScore = 0;
    for (const s of candidates) {
      const score = this.score(s, ctx, entry.nameStems);
      if (score > bestScore) {
        best = s;
        bestScore = score;
      }
    }
    if (best === null) return null;
    return { text: best.text, marks: this.marks(best.text, ctx) };
  }

  // The marked ranges of a sentence: the kind's pattern and the words whose stems match the query's, sorted and
  // merged.
  marks(text, ctx) {
    const ranges = ctx.analysis.kind !== null ? kindRanges(ctx.analysis.kind, text) : [];
    for (const [start, end] of markTokenRanges(text)) {
      for (const t of normalize(text.slice(start, end))) {
        if (ctx.all(this.stems.of(t))) {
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
    kept.forEach((entry, i) => {
      const share = Math.floor(budget / (kept.length - i));
      const sents = entry.sentences;
      if (share <= 0 || sents.length === 0) return;
      const scored = sents.map((s, at) => ({ at, score: this.score(s, ctx, entry.nameStems), words: wordCount(s.text) }));
      const positive = scored.filter((s) => s.score > 0).sort((a, b) => b.score - a.score || a.at - b.at);
      const order = positive.length > 0 ? [scored[0], ...positive] : scored;
      const taken = new Set();
      let left = share;
      for (const s of order) {
        if (taken.has(s.at) || s.words > left) continue;
        taken.add(s.at);
        left -= s.words;
      }
      const used = share - left;
      if (used > 0) {
        budget -= used;
        const text = [...taken].sort((a, b) => a - b).map((at) => sents[at].text).join('\n');
        out.push({ name: entry.name, text });
      }
    });
    return out;
  }
}
