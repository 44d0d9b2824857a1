// Seeded household documents for the search benchmark: about 2 KB of text each, with names, folders and tags, and
// the prefixes that a user typing questions produces.

function rng(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 4294967296;
  };
}

const COMMON = ('invoice receipt payment total due balance amount paid account policy number insurance vehicle car ' +
  'honda plumber plumbing water heater repair service dentist dental cleaning visit appointment clinic doctor ' +
  'prescription pharmacy tax return wages salary income employer statement bank transfer deposit mortgage loan ' +
  'interest rate lease rent landlord tenant deposit utility electric gas internet phone mobile plan contract ' +
  'warranty serial model purchase store order delivery shipping refund return school tuition fee passport renewal ' +
  'license registration inspection roof gutter furnace filter maintenance hoa association homeowners dues ' +
  'television oled appliance fridge washer dryer subscription annual monthly quarterly premium deductible copay ' +
  'claim adjuster estimate quote contractor permit garden fence paint window door lock key alarm security ' +
  'camera kitchen bathroom tile floor carpet moving storage unit gym membership vet dog cat grooming vaccine ' +
  'flight hotel booking reservation rental travel itinerary confirmation locator ticket museum concert parking ' +
  'fine citation court notice letter reminder overdue late penalty credit card visa debit check cheque').split(' ');
const STOPS = 'the a of to and for on in at by with from is was are be this your our please'.split(' ');
const SYLLABLES = 'ka lo mi ne ru sa te vi do pe bra cle dri fo gu ha ji ko lu ma no pa qui re si tu ve wa xi yo zu'
  .split(' ');
const MONTHS = 'January February March April May June July August September October November December'.split(' ');
const FOLDERS = 'Documents House Car Health Taxes Insurance Bills Travel School Pets Receipts Warranty'.split(' ');
const TAGS = 'bills important 2023 2024 tax medical car house travel warranty kids archive'.split(' ');

export function makeDocuments(count, seed = 54) {
  const r = rng(seed);
  const pick = (list) => list[Math.floor(r() * list.length)];
  // A long tail of rarer words, as names of people, shops and places give.
  const rare = Array.from({ length: 4000 }, () => {
    let w = '';
    const n = 2 + Math.floor(r() * 3);
    for (let i = 0; i < n; i++) w += pick(SYLLABLES);
    return w;
  });
  const word = () => {
    const x = r();
    if (x < 0.35) return pick(STOPS);
    if (x < 0.8) return pick(COMMON);
    return pick(rare);
  };
  const token = () => {
    const x = r();
    if (x < 0.03) return `$${Math.floor(r() * 5000)}.${String(Math.floor(r() * 100)).padStart(2, '0')}`;
    if (x < 0.045) return `${pick(MONTHS)} ${1 + Math.floor(r() * 28)}, ${2019 + Math.floor(r() * 7)}`;
    if (x < 0.055) return `${'ABCDEFGH'[Math.floor(r() * 8)]}${'KLMNP'[Math.floor(r() * 5)]}-${1000000 + Math.floor(r() * 8999999)}`;
    if (x < 0.06) return `${1 + Math.floor(r() * 12)}/${1 + Math.floor(r() * 28)}/2024`;
    return word();
  };
  const sentence = () => {
    const n = 6 + Math.floor(r() * 14);
    const words = [];
    for (let i = 0; i < n; i++) words.push(token());
    const first = words[0];
    words[0] = first[0].toUpperCase() + first.slice(1);
    return words.join(' ') + (r() < 0.9 ? '.' : '?');
  };
  const docs = [];
  for (let i = 0; i < count; i++) {
    let text = r() < 0.05 ? 'SAMPLE DOCUMENT - NOT A REAL RECORD\n' : '';
    while (text.length < 1900 + r() * 200) text += sentence() + (r() < 0.2 ? '\n' : ' ');
    const title = pick(COMMON);
    const name = `${title[0].toUpperCase()}${title.slice(1)}${r() < 0.5 ? 'Scan' : ''} ` +
      `${pick(rare)} ${2019 + Math.floor(r() * 7)}.${pick(['pdf', 'jpg', 'png', 'txt'])}`;
    const tags = Array.from({ length: Math.floor(r() * 4) }, () => pick(TAGS));
    docs.push({ id: (0x10000000 + i).toString(16).padStart(32, '0'), name, folder: pick(FOLDERS), tags, text });
  }
  return docs;
}

// The prefixes that typing some questions produces, from the third character on, 200 of them.
export function typedPrefixes(count = 200, seed = 7) {
  const r = rng(seed);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const questions = [];
  while (questions.length < 40) {
    const x = r();
    if (x < 0.3) questions.push(`how much did I pay the ${pick(COMMON)}`);
    else if (x < 0.5) questions.push(`when does the ${pick(COMMON)} ${pick(COMMON)} expire`);
    else if (x < 0.6) questions.push(`${pick(COMMON)} number`);
    else questions.push(`${pick(COMMON)} ${pick(COMMON)}`);
  }
  const out = [];
  for (const q of questions) {
    for (let n = 3; n <= q.length && out.length < count; n++) out.push(q.slice(0, n));
    if (out.length >= count) break;
  }
  return out;
}
