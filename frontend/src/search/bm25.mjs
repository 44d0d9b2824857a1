// The page's full-text index: per field, each document's distinct stems, and BM25 over them.
//
// A field's tokens are stemmed and repeats dropped, so each stem occurs once per field and a document's field length
// is its number of distinct stems. A query stem matches, with tolerance 0, every indexed stem of the field that
// begins with it (a range of the sorted vocabulary); with tolerance 1 also every indexed stem one edit away.
// A document's score sums, over the fields, the query stems and the indexed stems they match in it:
//   boost * ln(1 + (N - n + 0.5) / (n + 0.5)) * (D + tf * (K + 1)) / (tf + K * (1 - B + B * len / avg))
// with tf = 1 / len. Hits are ordered by score, highest first, ties in the order the documents were added.
import { oneEditApart } from './match.mjs';

export const K = 1.2;
export const B = 0.75;
export const D = 0.5;

class Field {
  constructor(names) {
    this.names = names; // stem number -> stem, shared with the stemmer
    this.lens = [];
    this.postings = []; // stem number -> document numbers, ascending
    this.total = 0;
    this.vocab = null; // stem numbers of the field, sorted by stem; made on the first search
    this.byLength = null; // stem numbers of the field by the length of their stems
  }

  // Adds the next document's distinct stem numbers.
  add(doc, ids) {
    this.lens.push(ids.length);
    this.total += ids.length;
    const postings = this.postings;
    for (const id of ids) {
      const list = postings[id];
      if (list === undefined) postings[id] = [doc];
      else list.push(doc);
    }
  }

  sortedVocab() {
    if (this.vocab === null) {
      const ids = [];
      this.postings.forEach((list, id) => ids.push(id));
      const names = this.names;
      ids.sort((a, b) => (names[a] < names[b] ? -1 : names[a] > names[b] ? 1 : 0));
      this.vocab = ids;
      this.byLength = [];
      for (const id of ids) (this.byLength[names[id].length] ??= []).push(id);
    }
    return this.vocab;
  }

  // Calls visit(stem number) for each indexed stem that q matches with the tolerance.
  matches(q, tolerance, visit) {
    const vocab = this.sortedVocab();
    const names = this.names;
    let lo = 0;
    let hi = vocab.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (names[vocab[mid]] < q) lo = mid + 1;
      else hi = mid;
    }
    let i = lo;
    for (; i < vocab.length && names[vocab[i]].startsWith(q); i++) visit(vocab[i]);
    if (tolerance < 1) return;
    // One edit away: stems one shorter, as long or one longer than q, except those that q begins (visited above).
    for (let len = q.length - 1; len <= q.length + 1; len++) {
      for (const id of this.byLength[len] ?? []) {
        const t = names[id];
        if (!t.startsWith(q) && oneEditApart(q, t)) visit(id);
      }
    }
  }
}

export class Bm25Index {
  // fields: the field names; names: stem number -> stem (the stemmer's, which may grow).
  constructor(fields, names) {
    this.fields = new Map(fields.map((f) => [f, new Field(names)]));
    this.count = 0;
  }

  // Adds a document: for each field the array of its distinct stem numbers. Returns the document's number.
  add(idsByField) {
    const doc = this.count++;
    for (const [name, field] of this.fields) field.add(doc, idsByField[name] ?? []);
    return doc;
  }

  // Searches the query's distinct stems (strings) in the boosted fields ({field: boost}). Returns document numbers
  // with their scores, best first: {docs, scores}.
  search(queryStems, boosts, { tolerance = 0, limit = Infinity } = {}) {
    const N = this.count;
    const score = new Float64Array(N);
    const hit = new Uint8Array(N);
    const touched = [];
    for (const [name, boost] of Object.entries(boosts)) {
      const field = this.fields.get(name);
      if (field === undefined || N === 0) continue;
      const avg = field.total / N;
      const lens = field.lens;
      for (const q of queryStems) {
        field.matches(q, tolerance, (t) => {
          const list = field.postings[t];
          const idf = Math.log(1 + (N - list.length + 0.5) / (list.length + 0.5));
          for (const doc of list) {
            const len = lens[doc];
            const tf = 1 / len;
            score[doc] += boost * idf * (D + tf * (K + 1)) / (tf + K * (1 - B + B * len / avg));
            if (!hit[doc]) {
              hit[doc] = 1;
              touched.push(doc);
            }
          }
        });
      }
    }
    const docs = touched.length > limit ? best(touched, score, limit) : touched;
    docs.sort((a, b) => score[b] - score[a] || a - b);
    return { docs, scores: docs.map((d) => score[d]) };
  }
}

// The `limit` best of the touched documents, unordered: those scoring above the limit-th best score, then those
// scoring it in the order they were added. Selecting them first spares the sort of every hit (most of a search's
// time when a common stem touches most documents).
function best(touched, score, limit) {
  const scores = new Float64Array(touched.length);
  for (let i = 0; i < touched.length; i++) scores[i] = score[touched[i]];
  const cut = nthLargest(scores, limit - 1);
  const kept = [];
  const tied = [];
  for (const d of touched) {
    if (score[d] > cut) kept.push(d);
    else if (score[d] === cut) tied.push(d);
  }
  tied.sort((a, b) => a - b);
  for (let i = 0; kept.length < limit; i++) kept.push(tied[i]);
  return kept;
}

// The k-th largest value of xs (k from 0), reordering xs: Hoare's selection with the middle element as pivot.
function nthLargest(xs, k) {
  let lo = 0;
  let hi = xs.length - 1;
  while (lo < hi) {
    const pivot = xs[(lo + hi) >>> 1];
    let i = lo;
    let j = hi;
    while (i <= j) {
      while (xs[i] > pivot) i++;
      while (xs[j] < pivot) j--;
      if (i <= j) {
        const t = xs[i];
        xs[i] = xs[j];
        xs[j] = t;
        i++;
        j--;
      }
    }
    if (k <= j) hi = j;
    else if (k >= i) lo = i;
    else return xs[k];
  }
  return xs[k];
}
