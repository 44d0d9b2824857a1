// Sentences of a text and the word-like tokens of a sentence that a snippet may mark.

// The pieces of a text that sentences come from: runs of line feeds end a piece, and so does ".", "!" or "?"
// followed by white space and then an upper-case ASCII letter, a digit or "$" (the white space belongs to neither).
// Pieces are untrimmed and include those that are no sentence; `sentences` keeps the others.
export function sentencePieces(text) {
  const pieces = [];
  forEachPiece(text, (piece) => pieces.push(piece));
  return pieces;
}

// Calls visit(piece, start) for each piece of a text, with the piece's offset in the text.
export function forEachPiece(text, visit) {
  const breaks = /\n+/g;
  let lineStart = 0;
  for (;;) {
    const m = breaks.exec(text);
    const lineEnd = m === null ? text.length : m.index;
    const line = text.slice(lineStart, lineEnd);
    const ends = /(?<=[.!?])\s+(?=[A-Z0-9$])/g;
    let at = 0;
    for (let e = ends.exec(line); e !== null; e = ends.exec(line)) {
      visit(line.slice(at, e.index), lineStart + at);
      at = e.index + e[0].length;
    }
    visit(at === 0 ? line : line.slice(at), lineStart + at);
    if (m === null) return;
    lineStart = m.index + m[0].length;
  }
}

// Whether a trimmed piece is a sentence: longer than 2 characters and not a sample document's banner.
export function isSentence(trimmed) {
  return trimmed.length > 2 && !trimmed.startsWith('SAMPLE DOCUMENT');
}

// The sentences of a text, trimmed, in order.
export function sentences(text) {
  const out = [];
  if (!text) return out;
  for (const piece of sentencePieces(text)) {
    const s = piece.trim();
    if (isSentence(s)) out.push(s);
  }
  return out;
}

// The number of words (runs of non-white-space characters) of a text.
export function wordCount(text) {
  let n = 0;
  for (const w of text.split(/\s+/)) if (w !== '') n++;
  return n;
}

// Character classes of the mark tokens: a token is what the regular expression
//   [A-Za-z0-9$][A-Za-z0-9$,.'#/-]*[A-Za-z0-9]|[A-Za-z0-9]
// finds scanning left to right (its "g" matches). Run directly, that expression backtracks from every "$" to the
// end of a run of "$", "," or "." with no letter or digit after it, quadratic in the run; 32 KiB of them froze the
// page for most of a second. The scanner below finds the same ranges in one pass.
const ALNUM = 1; // [A-Za-z0-9]
const START = 2; // [A-Za-z0-9$]
const INNER = 4; // [A-Za-z0-9$,.'#/-]
const CLASS = new Uint8Array(128);
for (let c = 0; c < 128; c++) {
  const ch = String.fromCharCode(c);
  if (/[A-Za-z0-9]/.test(ch)) CLASS[c] |= ALNUM;
  if (/[A-Za-z0-9$]/.test(ch)) CLASS[c] |= START;
  if (/[A-Za-z0-9$,.'#/-]/.test(ch)) CLASS[c] |= INNER;
}
const classOf = (c) => (c < 128 ? CLASS[c] : 0);

// The [start, end) ranges of the mark tokens of a text. Every token lies in one maximal run of INNER characters
// (START and ALNUM are subsets of INNER), and a run holds at most one: the first START character of the run begins
// it, and the greedy middle part backs off to the run's last letter or digit, after which no letter or digit is
// left to begin or end another token. Reads each character at most twice.
export function markTokenRanges(text) {
  const ranges = [];
  const n = text.length;
  let i = 0;
  while (i < n) {
    if (!(classOf(text.charCodeAt(i)) & INNER)) {
      i++;
      continue;
    }
    let firstStart = -1;
    let lastAlnum = -1;
    for (; i < n; i++) {
      const k = classOf(text.charCodeAt(i));
      if (!(k & INNER)) break;
      if (firstStart < 0 && k & START) firstStart = i;
      if (k & ALNUM) lastAlnum = i;
    }
    if (firstStart >= 0 && lastAlnum >= firstStart) ranges.push([firstStart, lastAlnum + 1]);
  }
  return ranges;
}
