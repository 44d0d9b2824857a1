import { test } from 'node:test';
import assert from 'node:assert/strict';
import { markTokenRanges, sentences, wordCount } from '../../src/search/text.mjs';

test('sentences of a text', () => {
  const cases = [
    ['Paid in full. Thank you! Next visit 3/4/25? $40 due.', ['Paid in full.', 'Thank you!', 'Next visit 3/4/25?', '$40 due.']],
    // no split without white space, or before a lower-case letter or other character
    ['Total 1.50 units. see note. (Dr. Who) e.g. Mr. Smith', ['Total 1.50 units. see note. (Dr.', 'Who) e.g.', 'Mr.', 'Smith']],
    ['It is.(x) Is it?"Yes" No.', ['It is.(x) Is it?"Yes" No.']],
    // runs of line feeds split; pieces are trimmed; short ones and sample banners are dropped
    ['  Line one  \n\n\nOK\n  line two.\t  \n', ['Line one', 'line two.']],
    ['SAMPLE DOCUMENT - NOT VALID. Invoice 12. SAMPLE DOCUMENT', ['Invoice 12.']],
    ['Note: SAMPLE DOCUMENT only', ['Note: SAMPLE DOCUMENT only']],
    ['sample document one', ['sample document one']],
    ['Ab.\tBc. C.  $5 paid.', ['Ab.', 'Bc.', '$5 paid.']],
    ['', []],
  ];
  for (const [text, expected] of cases) assert.deepEqual(sentences(text), expected, JSON.stringify(text));
});

test('word counts', () => {
  const cases = [['', 0], ['one', 1], ['  two  words ', 2], ['a\tb\nc  d', 4]];
  for (const [text, n] of cases) assert.equal(wordCount(text), n, JSON.stringify(text));
});

// The pattern whose "g" matches the scanner reproduces.
const MARK = /[A-Za-z0-9$][A-Za-z0-9$,.'#/-]*[A-Za-z0-9]|[A-Za-z0-9]/g;
const byPattern = (s) => [...s.matchAll(MARK)].map((m) => [m.index, m.index + m[0].length]);

// A deterministic generator, so that a failure names its case.
function* seeded(seed) {
  let x = seed >>> 0;
  for (;;) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    yield x;
  }
}

test('mark tokens are those of the pattern', () => {
  const table = [
    'Paid $1,234.50 on 3/4/2024 to O\'Neil #42 (ACME-2024).',
    '$$$ ,,, ... $a $ a. .a. -x- #1# é1é',
    "it's 1-800-555-1234, or www.example.com/path.",
    '$5. $.5 $, a$ $a$ a$b',
    '',
  ];
  for (const s of table) assert.deepEqual(markTokenRanges(s), byPattern(s), s);
  // Ordinary text drawn from the characters that matter, runs included.
  const rnd = seeded(54);
  const alphabet = "aZ09$,.'#/- xé\t\n";
  for (let n = 0; n < 5000; n++) {
    let s = '';
    const len = rnd.next().value % 40;
    for (let j = 0; j < len; j++) s += alphabet[rnd.next().value % alphabet.length];
    assert.deepEqual(markTokenRanges(s), byPattern(s), JSON.stringify(s));
  }
});

// A string that counts how often each character is read.
function counting(s) {
  const probe = { reads: 0, length: s.length };
  probe.charCodeAt = (i) => {
    probe.reads++;
    return s.charCodeAt(i);
  };
  return probe;
}

test('a long run of "$", "," or "." costs as much as ordinary text', () => {
  const size = 32 * 1024;
  const ordinary = 'Paid the plumber $120.00 for the water heater on 3/4/2024. '.repeat(size / 59 + 1).slice(0, size);
  const lines = {
    dollars: 'Total ' + '$'.repeat(size),
    commas: '$' + ','.repeat(size),
    dots: '$1' + '.$'.repeat(size / 2),
    mixed: "a$,.'#/-".repeat(size / 8) + ' x',
  };
  const plain = counting(ordinary);
  markTokenRanges(plain);
  assert.ok(plain.reads <= 2 * ordinary.length);
  for (const [name, line] of Object.entries(lines)) {
    const probe = counting(line);
    const ranges = markTokenRanges(probe);
    assert.ok(probe.reads <= 2 * line.length, `${name}: ${probe.reads} reads of ${line.length} characters`);
    // The same ranges as the pattern, checked on a short line of the same shape (the pattern is slow on the long one).
    const short = line.slice(0, 64) + line.slice(-8);
    assert.deepEqual(markTokenRanges(short), byPattern(short), name);
    assert.ok(ranges.length <= 2, name);
  }
  assert.deepEqual(markTokenRanges('Total ' + '$'.repeat(size)), [[0, 5]]);
  assert.deepEqual(markTokenRanges(lines.mixed), [[0, size - 8 + 1], [size + 1, size + 2]]);
});
