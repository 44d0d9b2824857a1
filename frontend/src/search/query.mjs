// Reading a query as a question: what kind of answer it looks for, which of its words weigh, and which terms to
// search for.
import { normalize, stripWord } from './normalize.mjs';

// Question words, matched exactly on the lower-cased, stripped word: [kind, weight].
export const QUESTION_WORDS = new Map([
  ['much', ['amount', 0]],
  ...['cost', 'costs', 'price', 'amount', 'fee', 'charge', 'charged'].map((w) => [w, ['amount', 1]]),
  ...['pay', 'paid', 'payment', 'spend', 'spent', 'total', 'owe', 'due'].map((w) => [w, ['amount', 2]]),
  ...['when', 'day'].map((w) => [w, ['date', 0]]),
  ...['date', 'until', 'valid', 'bought', 'purchased'].map((w) => [w, ['date', 1]]),
  ...['expire', 'expires', 'expiry', 'expiration', 'ends', 'end', 'submitted'].map((w) => [w, ['date', 2]]),
  ['no', ['reference', 0]],
  ...['number', 'num', 'id', 'phone', 'call'].map((w) => [w, ['reference', 1]]),
  ...['serial', 'locator'].map((w) => [w, ['reference', 2]]),
]);

// Answer words per kind with their weights; looked up by stem.
export const ANSWER_WORDS = {
  amount: [['total', 2], ['paid', 2], ['payment', 2], ['due', 2], ['copay', 2], ['balance', 2], ['amount', 1],
    ['fee', 1], ['price', 1], ['cost', 1]],
  date: [['through', 2], ['until', 2], ['ends', 2], ['expires', 2], ['valid', 1], ['submitted', 2], ['date', 1],
    ['purchase', 1], ['service', 1]],
  reference: [['number', 2], ['serial', 2], ['policy', 2], ['locator', 2], ['id', 1], ['account', 1],
    ['assistance', 1]],
};

// Synonyms, looked up by the stem of a token.
export const SYNONYMS = [
  ['plumber', ['plumbing']],
  ['plumbing', ['plumber']],
  ['dentist', ['dental', 'dentistry']],
  ['teeth', ['dental']],
  ['dental', ['dentistry']],
  ['tv', ['television', 'oled']],
  ['television', ['tv']],
  ['car', ['vehicle', 'auto', 'honda']],
  ['auto', ['vehicle', 'car']],
  ['vehicle', ['car', 'auto']],
  ['insurance', ['insured', 'policy']],
  ['policy', ['insurance']],
  ['tax', ['w2', 'wage', 'wages']],
  ['taxes', ['w2', 'wage', 'wages']],
  ['salary', ['wages', 'w2']],
  ['income', ['wages', 'w2']],
  ['paycheck', ['wages']],
  ['hoa', ['homeowners', 'association']],
  ['tow', ['towing', 'towed']],
  ['towed', ['towing']],
  ['receipt', ['purchase']],
  ['heater', ['water']],
  ['passport', ['renewal']],
];

// Patterns of each kind of answer, matched against a sentence.
const MONTH = 'jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|' +
  'oct(?:ober)?|nov(?:ember)?|dec(?:ember)?';
export const KIND_PATTERNS = {
  amount: /\$\s?\d[\d,]*(?:\.\d{2})?/g,
  date: new RegExp(`\\b(?:(?:${MONTH})\\.? \\d{1,2},? \\d{4}|\\d{1,2}/\\d{1,2}/\\d{2,4}|\\d{4}-\\d{2}-\\d{2})\\b`, 'gi'),
  reference: /(?:\b[A-Z]{1,4}-?\d[\dA-Z-]{4,}\b|\b\d{5,}\b|\b[0-9][0-9A-Z]{6,}\b|\b1-\d{3}-\d{3}-\d{4}\b)/g,
};
export const KINDS = Object.keys(KIND_PATTERNS);

// Whether the kind's pattern occurs in a text.
export function kindOccurs(kind, text) {
  const re = KIND_PATTERNS[kind];
  re.lastIndex = 0;
  const found = re.test(text);
  re.lastIndex = 0;
  return found;
}

// The [start, end) ranges of every occurrence of the kind's pattern in a text.
export function kindRanges(kind, text) {
  const ranges = [];
  for (const m of text.matchAll(KIND_PATTERNS[kind])) ranges.push([m.index, m.index + m[0].length]);
  return ranges;
}

// The tables keyed by stem, made once per stemmer: synonym keys that share a stem pool their lists.
export function stemTables(stems) {
  const synonyms = new Map();
  for (const [key, adds] of SYNONYMS) {
    const k = stems.of(key);
    const list = synonyms.get(k) ?? [];
    for (const a of adds) if (!list.includes(a)) list.push(a);
    synonyms.set(k, list);
  }
  const answers = {};
  for (const [kind, words] of Object.entries(ANSWER_WORDS)) {
    const m = new Map();
    for (const [w, weight] of words) {
      const s = stems.of(w);
      if (!m.has(s)) m.set(s, weight);
    }
    answers[kind] = m;
  }
  return { synonyms, answers };
}

// Analyses a query: {search, core, stems, kind, answerStems, coreTokens}.
export function analyzeQuery(query, stems, tables) {
  const words = query.toLowerCase().replace(/[?!]/g, ' ').split(/\s+/).filter((w) => w !== '');
  let kind = null;
  const answerStems = new Set();
  const remaining = [];
  for (const w of words) {
    const q = QUESTION_WORDS.get(stripWord(w));
    if (q === undefined) {
      remaining.push(w);
      continue;
    }
    if (kind === null) kind = q[0];
    if (q[1] > 0) answerStems.add(stems.of(stripWord(w)));
  }
  let coreTokens = normalize(remaining.join(' '));
  if (coreTokens.length === 0) coreTokens = normalize(words.join(' '));
  const search = [];
  const seen = new Set();
  const add = (t) => {
    if (!seen.has(t)) {
      seen.add(t);
      search.push(t);
    }
  };
  for (const t of coreTokens) add(t);
  for (const t of coreTokens) for (const s of tables.synonyms.get(stems.of(t)) ?? []) add(s);
  return {
    search,
    coreTokens,
    core: stems.setOf(coreTokens),
    stems: stems.setOf(search),
    kind,
    answerStems,
  };
}
