import { test } from 'node:test';
import assert from 'node:assert/strict';
import { normalize, STOP_WORDS, stripWord } from '../../src/search/normalize.mjs';
import { Stems } from '../../src/search/stem.mjs';

test('tokens of words and texts', () => {
  const cases = [
    ['$1,234.50', ['1234', '123450']],
    ['$5', ['5']],
    ['ACME-2024', ['acme', '2024', 'acme2024']],
    ['InvoiceNumber', ['invoice', 'number']],
    // money and number words: thousands commas, one cent digit padded, no length or stop-word rule
    ['1,000,000', ['1000000']],
    ['$3.5', ['3', '350']],
    ['7', ['7']],
    ['(12.99)', ['12', '1299']],
    // commas in the wrong places, three decimals: no money word, split at the separators instead
    ['1,23', ['23', '123']],
    ['1.234', ['234', '1234']],
    // accented and other letters outside a-z separate parts; single characters and stop words are dropped
    ['café', ['caf']],
    ['Überweisung', ['berweisung']],
    ['naïve-résumé', ['na', 've', 'sum']],
    ['i-95', ['95', 'i95']],
    ['A/C', []],
    ['x-y', []],
    // camel case splits only a lower-case letter before an upper-case one
    ['IRSForm W2', ['irsform', 'w2']],
    ['myHTMLFile', ['htmlfile']],
    // stripping: leading keeps "$", trailing keeps only letters and digits
    ['"(hello)!"', ['hello']],
    ['...', []],
    ['$', []],
    // the concatenation needs a digit and more than two characters
    ['wi-fi', ['wi', 'fi']],
    ['a-1', []],
    ['ab-1', ['ab', 'ab1']],
    // stop words are dropped, order and repeats kept
    ['The plumber and the Plumber', ['plumber', 'plumber']],
    ["what's mine", []],
    ['Invoice\tno.\n 42\u00a0units', ['invoice', '42', 'units']],
    ['', []],
  ];
  for (const [text, tokens] of cases) assert.deepEqual(normalize(text), tokens, text);
});

test('the stop-word list', () => {
  assert.equal(STOP_WORDS.size, 122);
  for (const w of ['a', "i'm", "what's", 'describe', 'no', 'summarise']) assert.ok(STOP_WORDS.has(w), w);
  for (const w of ['when', 'pay', 'much', 'number']) assert.ok(!STOP_WORDS.has(w), w);
});

test('stripping a word', () => {
  const cases = [['$$5..', '$$5'], ['--a-b--', 'a-b'], ['$', ''], ['#1#', '1'], ['é1é', '1']];
  for (const [w, s] of cases) assert.equal(stripWord(w), s, w);
});

test('a token is stemmed once; short tokens stay as they are', () => {
  const calls = [];
  const stems = new Stems((t) => {
    calls.push(t);
    return t.replace(/s$/, '');
  });
  assert.equal(stems.of('bills'), 'bill');
  assert.equal(stems.of('bills'), 'bill');
  assert.equal(stems.of('us'), 'us');
  assert.equal(stems.of('a'), 'a');
  assert.deepEqual([...stems.setOf(['cars', 'car', 'cars', 'w2'])], ['car', 'w2']);
  assert.deepEqual(calls, ['bills', 'cars', 'car']);
});

test('digits are their own stems, as the stemmer would give them', async () => {
  const { stemmer } = await import('stemmer');
  const stems = new Stems();
  for (const d of ['123', '2024', '123450', '0000001', '9876543210123']) {
    assert.equal(stemmer(d), d);
    assert.equal(stems.of(d), d);
  }
});

test('the Porter stemmer serves by default', () => {
  const stems = new Stems();
  const cases = [['plumbing', 'plumb'], ['plumber', 'plumber'], ['taxes', 'tax'], ['expires', 'expir'],
    ['pay', 'pai'], ['tv', 'tv'], ['id', 'id']];
  for (const [t, s] of cases) assert.equal(stems.of(t), s, t);
});
