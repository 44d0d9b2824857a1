import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Search, BOOSTS, LIMIT } from '../../src/search/search.mjs';
import * as page from '../../src/search/index.mjs';

const doc = (id, name, text = '', folder = '', tags = []) => ({ id, name, folder, tags, text });

// The index's weight of one indexed stem in one field of one document, as the ranking rule writes it.
function bm25(N, n, len, avg) {
  const k = 1.2;
  const b = 0.75;
  const d = 0.5;
  const tf = 1 / len;
  return Math.log(1 + (N - n + 0.5) / (n + 0.5)) * (d + tf * (k + 1)) / (tf + k * (1 - b + b * len / avg));
}

const corpus = [
  // name {water, heater}, folder {hous}, tags {plumb}, text {heater, repair}
  doc('a', 'Water heater', 'Heater repaired.', 'House', ['plumbing']),
  // name {car, insur}, folder {car}, tags {}, text {water, heater, pump}
  doc('b', 'Car insurance', 'The water heater pump.', 'Car'),
  // name {heater}, folder {hous}, tags {}, text {}
  doc('c', 'Heater', '', 'House'),
];

test('BM25 scores by hand: fields, boosts, tf = 1/len, distinct stems', () => {
  const s = new Search();
  s.build(corpus);
  const found = s.index.search(new Set(['heater']), BOOSTS);
  // name: N 3, n 2 (a, c), lengths 2, 2, 1, average 5/3; text: n 2 (a, b), lengths 2, 3, 0, average 5/3.
  const expected = {
    a: 3 * bm25(3, 2, 2, 5 / 3) + 1 * bm25(3, 2, 2, 5 / 3),
    b: 1 * bm25(3, 2, 3, 5 / 3),
    c: 3 * bm25(3, 2, 1, 5 / 3),
  };
  assert.deepEqual(found.docs.map((d) => s.order[d]), ['c', 'a', 'b']);
  found.docs.forEach((d, i) => assert.ok(Math.abs(found.scores[i] - expected[s.order[d]]) < 1e-12, s.order[d]));
  // The same figures written out: ln(1.6) * 2.7 / 1.84 * 3 for c.
  assert.ok(Math.abs(found.scores[0] - Math.log(1.6) * (2.7 / 1.84) * 3) < 1e-12);
  assert.ok(Math.abs(found.scores[1] - Math.log(1.6) * (1.6 / 1.88) * 4) < 1e-12);

  // Folder and tags with their boosts; a repeated word counts once ("Car Car" has the length 1).
  const t = new Search();
  t.build([doc('x', 'n1', '', 'Car Car', []), doc('y', 'n2', '', 'Home', ['car', 'receipt']), doc('z', 'n3')]);
  const byFolderAndTags = t.index.search(new Set(['car']), BOOSTS);
  assert.deepEqual(byFolderAndTags.docs.map((d) => t.order[d]), ['x', 'y']);
  assert.ok(Math.abs(byFolderAndTags.scores[0] - 1.5 * bm25(3, 1, 1, 2 / 3)) < 1e-12);
  assert.ok(Math.abs(byFolderAndTags.scores[1] - 2.5 * bm25(3, 1, 2, 2 / 3)) < 1e-12);

  // The text's length counts its distinct stems over all its sentences: {heater, repair, fine} and {heater}.
  const u = new Search();
  u.build([doc('m', 'n1', 'Heater repaired.\nHeater fine. Heaters repaired.'), doc('o', 'n2', 'Heater.')]);
  const byText = u.index.search(new Set(['heater']), BOOSTS);
  assert.deepEqual(byText.docs.map((d) => u.order[d]), ['o', 'm']);
  assert.ok(Math.abs(byText.scores[0] - bm25(2, 2, 1, 2)) < 1e-12);
  assert.ok(Math.abs(byText.scores[1] - bm25(2, 2, 3, 2)) < 1e-12);
});

test('ties keep the order in which the documents were added', () => {
  const twins = [doc('p', 'Receipt'), doc('q', 'Receipt'), doc('r', 'Receipt')];
  const s = new Search();
  s.build(twins);
  assert.deepEqual(s.search('receipt').ids, ['p', 'q', 'r']);
  const t = new Search();
  t.build([twins[2], twins[0], twins[1]]);
  assert.deepEqual(t.search('receipt').ids, ['r', 'p', 'q']);
});

test('prefix expansion, then one edit only when nothing matched', () => {
  const s = new Search();
  s.build(corpus);
  const cases = [
    ['heat', ['c', 'a', 'b']], // a prefix of "heater"
    ['wat', ['a', 'b']], // of "water"
    ['repai', ['a']],
    ['heeter', ['c', 'a', 'b']], // no prefix of anything: one substitution away from "heater"
    ['heter', ['c', 'a', 'b']], // one deletion
    ['heter pump', ['b']], // "pump" matches, so no second search for "heter"
    ['pumpx', ['b']], // "pump", a prefix of the query stem, one character shorter
    ['pumpxy', []], // two characters shorter
    ['zzz', []],
  ];
  for (const [q, ids] of cases) assert.deepEqual(s.search(q).ids, ids, q);
});

test('hits are re-ranked by their own stems, then by synonym stems', () => {
  const s = new Search();
  s.build([
    doc('p1', 'Plumbing plumbing', 'Pipes.'), // synonym only
    doc('p2', 'Plumber', 'Visit.'), // the query's own word only
    doc('p3', 'Notes', 'The plumber did the plumbing.'), // both
    doc('p4', 'Plumbers union', 'Dues.'), // own stem (plumber) and the prefix match "plumb" of the index
  ]);
  const analysis = s.analyze('plumber');
  const indexOrder = s.index.search(new Set(analysis.search.map((t) => s.stems.of(t))), BOOSTS).docs
    .map((d) => s.order[d]);
  assert.notDeepEqual(indexOrder.slice(0, 1), ['p3']);
  assert.deepEqual(s.search('plumber').ids, ['p3', ...indexOrder.filter((id) => id === 'p2' || id === 'p4'), 'p1']);
});

test('blank queries, stop words only, no index', () => {
  const s = new Search();
  assert.deepEqual(s.search('plumber').ids, []);
  s.build(corpus);
  for (const q of ['', '   ', 'what is the', '?!']) {
    const r = s.search(q);
    assert.deepEqual(r.ids, [], q);
    assert.equal(r.snippets.size, 0, q);
  }
  assert.equal(typeof s.search('heater').elapsedMs, 'number');
  s.reset();
  assert.deepEqual(s.search('heater').ids, []);
  assert.deepEqual(s.excerpts('heater'), []);
});

test('"when" alone is searched', () => {
  const s = new Search();
  s.build([doc('w', 'Notes', 'Say when you are ready.'), doc('v', 'Other', 'Nothing here.')]);
  assert.deepEqual(s.search('when').ids, ['w']);
  assert.deepEqual(s.search('When?').ids, ['w']);
});

const snippetOf = (s, query, id) => {
  const r = s.search(query);
  assert.ok(r.ids.includes(id), query);
  const sn = r.snippets.get(id);
  return sn && { text: sn.text, marked: sn.marks.map(([a, b]) => sn.text.slice(a, b)), marks: sn.marks };
};

test('snippets for each kind, with sorted and merged marks', () => {
  const s = new Search();
  s.build([
    doc('amt', 'Invoice', 'Thanks for choosing us. The plumber fixed the leak. Plumber total due: $1,234.50 ($5$6 fees).'),
    doc('dat', 'Clinic', 'Dentist visit in March went well.\nService date: March 3, 2024 at the dentist.\nNext in June.'),
    doc('ref', 'Honda', 'Call us anytime. Your policy number is AB-1234567 for the car. Keep it.'),
    doc('none', 'Plumbing', 'Our plumber charged $80 on 4/5/2024. The plumber was late.'),
  ]);
  const amount = snippetOf(s, 'How much did I pay the plumber?', 'amt');
  assert.equal(amount.text, 'Plumber total due: $1,234.50 ($5$6 fees).');
  // "$5" and "$6" touch: one mark.
  assert.deepEqual(amount.marked, ['Plumber', '$1,234.50', '$5$6']);

  const date = snippetOf(s, 'when was the dentist visit in march', 'dat');
  // Only sentences with a date are candidates; "March" lies inside the date's mark.
  assert.equal(date.text, 'Service date: March 3, 2024 at the dentist.');
  assert.deepEqual(date.marked, ['March 3, 2024', 'dentist']);

  const ref = snippetOf(s, 'policy number', 'ref');
  assert.equal(ref.text, 'Your policy number is AB-1234567 for the car.');
  assert.deepEqual(ref.marked, ['policy', 'AB-1234567']);

  // Without a kind a sentence with a hit and an amount or a date gains 2.
  const plain = snippetOf(s, 'plumber', 'none');
  assert.equal(plain.text, 'Our plumber charged $80 on 4/5/2024.');
  assert.deepEqual(plain.marked, ['plumber']);
  for (const id of ['amt', 'dat', 'ref', 'none']) {
    const sn = s.search('plumber dentist policy').snippets.get(id);
    for (let i = 1; i < sn.marks.length; i++) assert.ok(sn.marks[i][0] > sn.marks[i - 1][1], id);
  }
});

test('a "SAMPLE DOCUMENT" sentence is never a snippet or an excerpt', () => {
  const s = new Search();
  s.build([
    doc('s1', 'Scan', 'SAMPLE DOCUMENT: plumber invoice, plumber plumbing plumber $90.\nPlumber visited.'),
    doc('s2', 'Scan two', 'SAMPLE DOCUMENT for the plumber'),
  ]);
  const r = s.search('plumber');
  assert.deepEqual(r.ids, ['s1', 's2']);
  assert.equal(r.snippets.get('s1').text, 'Plumber visited.');
  assert.equal(r.snippets.has('s2'), false);
  assert.deepEqual(s.excerpts('plumber'), [{ name: 'Scan', text: 'Plumber visited.' }]);
});

const sentenceOf = (n, word) => `${word[0].toUpperCase()}${word.slice(1)} ${'w '.repeat(n - 2)}end.`;
const words = (text) => text.split(/\s+/).filter((w) => w !== '').length;

test('excerpt shares: 150 words for four files; what a file leaves raises the later shares', () => {
  const four = ['f1', 'f2', 'f3', 'f4'].map((id) =>
    doc(id, `${id}.pdf`, Array.from({ length: 6 }, () => sentenceOf(50, 'boiler')).join(' ')));
  const s = new Search();
  s.build(four);
  const all = s.excerpts('boiler');
  assert.deepEqual(all.map((e) => e.name), ['f1.pdf', 'f2.pdf', 'f3.pdf', 'f4.pdf']);
  assert.deepEqual(all.map((e) => words(e.text)), [150, 150, 150, 150]);
  assert.equal(all[0].text.split('\n').length, 3);

  // The first file has 100 words; 500 remain, and the second file's share is 166: two sentences of 83 words.
  const t = new Search();
  t.build([
    doc('g1', 'g1', Array.from({ length: 10 }, () => sentenceOf(10, 'boiler')).join('\n')),
    doc('g2', 'g2', Array.from({ length: 3 }, () => sentenceOf(83, 'boiler')).join(' ')),
    doc('g3', 'g3', Array.from({ length: 9 }, () => sentenceOf(20, 'boiler')).join(' ')),
    doc('g4', 'g4', Array.from({ length: 9 }, () => sentenceOf(20, 'boiler')).join(' ')),
  ]);
  const ex = t.excerpts('boiler');
  // g3: 334 remain for two files, share 167, eight sentences of 20; g4: 174 remain, share 174.
  assert.deepEqual(ex.map((e) => [e.name, words(e.text)]), [['g1', 100], ['g2', 166], ['g3', 160], ['g4', 160]]);
});

test('excerpts take the first sentence, then the best, in text order', () => {
  const s = new Search();
  const text = [
    'Welcome to the clinic portal.', // first sentence: always tried first
    'Your dentist is Dr Lee.',
    'Parking is free.',
    'The dentist bill total due is $120.00 for the dentist visit.',
  ].join(' ');
  s.build([doc('d', 'Dental', text)]);
  assert.deepEqual(s.excerpts('how much was the dentist'), [{
    name: 'Dental',
    text: 'Welcome to the clinic portal.\nYour dentist is Dr Lee.\nThe dentist bill total due is $120.00 for the dentist visit.',
  }]);
  // A hit by its name whose sentences all score 0: all sentences in their order, as far as they fit.
  const t = new Search();
  t.build([doc('e', 'Heater manual', 'One two three.\nFour five six.')]);
  assert.deepEqual(t.excerpts('heater'), [{ name: 'Heater manual', text: 'One two three.\nFour five six.' }]);
});

test('the index is rebuilt only when the id set changes', () => {
  const s = new Search();
  assert.equal(s.build(corpus), true);
  const changed = corpus.map((d) => (d.id === 'b' ? { ...d, text: 'A totally new boiler text.' } : d));
  assert.equal(s.build([...changed].reverse()), false);
  assert.deepEqual(s.search('boiler').ids, []);
  assert.deepEqual(s.search('pump').ids, ['b']);
  assert.equal(s.build([...changed, doc('d', 'New')]), true);
  assert.deepEqual(s.search('boiler').ids, ['b']);
  assert.deepEqual(s.search('pump').ids, []);
  // An empty set builds an empty index, searched without hits.
  const e = new Search();
  assert.equal(e.build([]), true);
  assert.equal(e.build([]), false);
  assert.deepEqual(e.search('heater').ids, []);
});

test('at most 200 hits', () => {
  const s = new Search();
  s.build(Array.from({ length: LIMIT + 50 }, (_, i) => doc(`id${i}`, `Bill ${i}`, 'Electric bill paid.')));
  const r = s.search('bill');
  assert.equal(r.ids.length, LIMIT);
  assert.equal(r.snippets.size, LIMIT);
});

test('a limit keeps the head of the full ranking, ties at the cut in the order the documents were added', () => {
  // Equal halves named "Bill" and "Water" score alike for "bill water", and the "water" half is visited after the
  // "bill" half, out of the order of addition; some also carry a tag or a longer name, so that scores differ too.
  const docs = Array.from({ length: 90 }, (_, i) => {
    const name = i % 2 === 0 ? 'Water' : 'Bill';
    return doc(`d${i}`, i % 9 === 0 ? `${name} paid` : name, '', 'Home', i % 10 === 0 ? ['water'] : []);
  });
  const s = new Search();
  s.build(docs);
  const stems = new Set(['bill', 'water']);
  const full = s.index.search(stems, BOOSTS);
  assert.equal(full.docs.length, docs.length);
  assert.ok(new Set(full.scores).size < 10, 'the fixture has ties');
  for (let limit = 1; limit <= full.docs.length + 1; limit++) {
    const cut = s.index.search(stems, BOOSTS, { limit });
    assert.deepEqual(cut.docs, full.docs.slice(0, limit), `limit ${limit}`);
    assert.deepEqual(cut.scores, full.scores.slice(0, limit), `limit ${limit}`);
  }
});

test('the page surface', () => {
  page.reset();
  assert.deepEqual(page.search('heater').ids, []);
  assert.equal(page.build(corpus), true);
  // "heater" brings its synonym "water": a and b hold it.
  assert.deepEqual(page.search('heater').ids, ['a', 'b', 'c']);
  assert.equal(page.excerpts('heater').length, 2); // c has no text
  page.reset();
  assert.deepEqual(page.search('heater').ids, []);
});
