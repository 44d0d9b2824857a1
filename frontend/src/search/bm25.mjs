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
  constructor() {
    this.lens = [];
    this.postings = new Map(); // stem -> document numbers, ascending
    this.total = 0;
    this.vocab = null; // sorted stems, made on the first search
  }

  add(doc, stems) {
    this.lens.push(stems.size);
    this.total += stems.size;
    for (const s of stems) {
      const list = this.postings.get(s);
      if (list === undefined) this.postings.set(s, [doc]);
      else list.push(doc);
    }
  }

  sortedVocab() {
    if (this.vocab === null) this.vocab = Array.from(this.postings.keys()).sort();
    return this.vocab;
  }

  // Calls visit(stem) for each indexed stem that q matches with the tolerance.
  matches(q, tolerance, visit) {
    const vocab = this.sortedVocab();
    let lo = 0;
    let hi = vocab.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (vocab[mid] < q) lo = mid + 1;
      else hi = mid;
    }
    let i = lo;
    for (; i < vocab.length && vocab[i].startsWith(q); i++) visit(vocab[i]);
    if (tolerance < 1) return;
    // One edit away, outside the prefix range [lo, i): lengths within one of q's.
    const ql = q.length;
    for (let j = 0; j < vocab.length; j++) {
      if (j === lo && i > lo) {
        j = i - 1;
        continue;
      }
      const t = vocab[j];
      if (t.length >= ql - 1 && t.length <= ql + 1 && oneEditApart(q, t)) visit(t);
    }
  }
}

export class Bm25Index {
  // fields: the field names, in the order documents give them.
  constructor(fields) {
    this.fieldNames = fields;
    this.fields = new Map(fields.map((f) => [f, new Field()]));
    this.count = 0;
  }

  // Adds a document: for each field the set of its distinct stems. Returns the document's number.
  add(stemsByField) {
    const doc = this.count++;
    for (const [name, field] of this.fields) field.add(doc, stemsByField[name] ?? new Set());
    return doc;
  }

  // Searches the query's distinct stems in the boosted fields ({field: boost}). Returns document numbers with their
  // scores, best first: {docs, scores}.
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
          const list = field.postings.get(t);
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
    touched.sort((a, b) => score[b] - score[a] || a - b);
    if (touched.length > limit) touched.length = limit;
    return { docs: touched, scores: touched.map((d) => score[d]) };
  }
}
