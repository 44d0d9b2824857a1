// The stem of a token: an English Porter stemmer behind a memo, so that each distinct token is stemmed once. Stems
// are numbered as they first appear, so that a build can keep them as small integers.
import { stemmer } from 'stemmer';

const DIGITS = /^[0-9]+$/;

export class Stems {
  // stem: the stemmer itself (tests may count its calls).
  constructor(stem = stemmer) {
    this.stem = stem;
    this.memo = new Map(); // token -> stem number
    this.numbers = new Map(); // stem -> stem number
    this.names = []; // stem number -> stem
  }

  // The number of a token's stem. Tokens of one or two characters are their own stems.
  idOf(token) {
    // A run of digits has no suffix for the stemmer to take off: it is its own stem, and needs no memo entry.
    const c = token.charCodeAt(0);
    if (c >= 48 && c <= 57 && DIGITS.test(token)) return this.number(token);
    let id = this.memo.get(token);
    if (id === undefined) {
      id = this.number(token.length <= 2 ? token : this.stem(token));
      this.memo.set(token, id);
    }
    return id;
  }

  // The number of a stem, given to it when first met.
  number(stem) {
    let id = this.numbers.get(stem);
    if (id === undefined) {
      id = this.names.length;
      this.names.push(stem);
      this.numbers.set(stem, id);
    }
    return id;
  }

  // The stem of a token.
  of(token) {
    return this.names[this.idOf(token)];
  }

  // The number of a stem, or -1 when no token had it.
  idOfStem(stem) {
    return this.numbers.get(stem) ?? -1;
  }

  // The distinct stems of some tokens, in first-seen order.
  setOf(tokens) {
    const set = new Set();
    for (const t of tokens) set.add(this.of(t));
    return set;
  }
}
