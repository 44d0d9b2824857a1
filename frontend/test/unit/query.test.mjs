import { test } from 'node:test';
import assert from 'node:assert/strict';
import { analyzeQuery, kindRanges, QUESTION_WORDS, stemTables } from '../../src/search/query.mjs';
import { oneEditApart, stemMatches } from '../../src/search/match.mjs';
import { Stems } from '../../src/search/stem.mjs';

const stems = new Stems();
const tables = stemTables(stems);
const analyze = (q) => analyzeQuery(q, stems, tables);

test('query analysis', () => {
  const cases = [
    // [query, kind, answer words, core tokens, search terms]
    ['How much did I pay the plumber?', 'amount', ['pay'], ['plumber'], ['plumber', 'plumbing']],
    ['what is the', null, [], [], []],
    ['when', 'date', [], ['when'], ['when']],
    ['When does my passport expire?', 'date', ['expire'], ['passport'], ['passport', 'renewal']],
    ['serial number of the TV', 'reference', ['serial', 'number'], ['tv'], ['tv', 'television', 'oled']],
    ['cost and payment!', 'amount', ['cost', 'payment'], ['cost', 'payment'], ['cost', 'payment']],
    // the first question word sets the kind; a stripped word is looked up
    ['"total" due date', 'amount', ['total', 'due', 'date'], ['total', 'due', 'date'], ['total', 'due', 'date']],
    ['no. of my policy', 'reference', [], ['policy'], ['policy', 'insurance']],
    ['dentist teeth dentist', null, [], ['dentist', 'teeth', 'dentist'], ['dentist', 'teeth', 'dental', 'dentistry']],
    ['car insurance', null, [], ['car', 'insurance'],
      ['car', 'insurance', 'vehicle', 'auto', 'honda', 'insured', 'policy']],
  ];
  for (const [q, kind, answers, core, search] of cases) {
    const a = analyze(q);
    assert.equal(a.kind, kind, q);
    assert.deepEqual([...a.answerStems], answers.map((w) => stems.of(w)), q);
    assert.deepEqual(a.coreTokens, core, q);
    assert.deepEqual(a.search, search, q);
    assert.deepEqual([...a.core].sort(), [...new Set(core.map((t) => stems.of(t)))].sort(), q);
    assert.deepEqual([...a.stems].sort(), [...new Set(search.map((t) => stems.of(t)))].sort(), q);
  }
  assert.equal(QUESTION_WORDS.size, 38);
});

test('synonym keys that share a stem pool their lists', () => {
  // "tax" and "taxes" stem alike; "tow" and "towed" too.
  assert.deepEqual(analyze('taxes').search, ['taxes', 'w2', 'wage', 'wages']);
  assert.deepEqual(analyze('tax').search, ['tax', 'w2', 'wage', 'wages']);
  assert.deepEqual(tables.synonyms.get(stems.of('towed')), ['towing', 'towed']);
  assert.deepEqual(analyze('towed car').search, ['towed', 'car', 'towing', 'vehicle', 'auto', 'honda']);
  // any word with the key's stem finds the synonyms
  assert.deepEqual(analyze('plumbers').search, ['plumbers', 'plumbing']);
});

test('matching a stem against a set', () => {
  const set = new Set(['plumb', 'tax', 'invoic', 'car']);
  const cases = [
    ['plumb', true], // member
    ['plumber', true], // a member of 4+ characters is a prefix
    ['taxi', false], // "tax" is too short to be a prefix
    ['cart', false],
    ['invoke', false], // two edits
    ['invoi', true], // one deletion, both at least 5 long
    ['envoic', true], // one substitution
    ['pluma', true], // "plumb" -> "pluma"
    ['plum', false], // one edit but only 4 long
    ['car', true],
  ];
  for (const [u, expected] of cases) assert.equal(stemMatches(u, set), expected, u);
  const edits = [['abcde', 'abcdf', true], ['abcde', 'abcde', false], ['abcde', 'abde', true],
    ['abcde', 'xabcde', true], ['abcde', 'abced', false], ['abcde', 'ab', false]];
  for (const [a, b, expected] of edits) {
    assert.equal(oneEditApart(a, b), expected, `${a} ${b}`);
    assert.equal(oneEditApart(b, a), expected, `${b} ${a}`);
  }
});

test('kind patterns', () => {
  const text = (kind, s) => kindRanges(kind, s).map(([a, b]) => s.slice(a, b));
  assert.deepEqual(text('amount', 'Paid $ 1,234.50 and $5 and $x and 12.00'), ['$ 1,234.50', '$5']);
  assert.deepEqual(text('date', 'On March 3, 2024 or 3/4/24, 2024-01-31, Sept. 9 2023, May 1 24'),
    ['March 3, 2024', '3/4/24', '2024-01-31', 'Sept. 9 2023']);
  assert.deepEqual(text('reference', 'Policy AB-12345X, call 1-800-555-1234, acct 98765, 7XK2P9Q, ab-12345'),
    ['AB-12345X', '1-800-555-1234', '98765', '7XK2P9Q', '12345']);
});
