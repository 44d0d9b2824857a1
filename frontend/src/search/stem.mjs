// The stem of a token: an English Porter stemmer behind a memo, so that each distinct token is stemmed once.
import { stemmer } from 'stemmer';

export class Stems {
  // stem: the stemmer itself (tests may count its calls).
  constructor(stem = stemmer) {
    this.stem = stem;
    this.memo = new Map();
  }

  // Tokens of one or two characters stay as they are.
  of(token) {
    if (token.length <= 2) return token;
    let s = this.memo.get(token);
    if (s === undefined) {
      s = this.stem(token);
      this.memo.set(token, s);
    }
    return s;
  }

  // The distinct stems of some tokens, in first-seen order.
  setOf(tokens) {
    const set = new Set();
    for (const t of tokens) set.add(this.of(t));
    return set;
  }
}
