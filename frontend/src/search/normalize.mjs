// Turning a text into search tokens: the same rules serve the index, the query and the marks of a snippet.

// Words that carry no meaning for a search; a normalised token equal to one is dropped.
export const STOP_WORDS = new Set([
  'a', 'an', 'the', 'and', 'or', 'but', 'of', 'for', 'to', 'on', 'in', 'at', 'by', 'with', 'from', 'into', 'about',
  'as', 'i', 'im', "i'm", 'me', 'my', 'mine', 'we', 'our', 'us', 'you', 'your', 'it', 'its', 'this', 'that', 'these',
  'those', 'there', 'here', 'is', 'are', 'was', 'were', 'be', 'been', 'being', 'am', 'do', 'does', 'did', 'done',
  'doing', 'have', 'has', 'had', 'having', 'can', 'could', 'would', 'should', 'will', 'shall', 'may', 'might', 'must',
  'what', 'whats', "what's", 'which', 'who', 'whom', 'whose', 'why', 'where', 'how', 'get', 'got', 'find', 'show',
  'tell', 'give', 'list', 'see', 'look', 'looking', 'need', 'want', 'please', 'long', 'any', 'some', 'all', 'one',
  'ones', 'thing', 'things', 'stuff', 'file', 'files', 'document', 'documents', 'doc', 'docs', 'paper', 'papers',
  'again', 'ever', 'still', 'just', 'also', 'then', 'than', 'so', 'if', 'not', 'no', 'yes', 'summarize', 'summarise',
  'summary', 'overview', 'compare', 'explain', 'describe',
]);

const isAlnum = (c) => (c >= 97 && c <= 122) || (c >= 48 && c <= 57); // a-z, 0-9
const isDigit = (c) => c >= 48 && c <= 57;

// Strips from a lower-cased word the leading characters other than a-z, 0-9 and "$" and the trailing characters
// other than a-z and 0-9.
export function stripWord(word) {
  let start = 0;
  let end = word.length;
  while (start < end) {
    const c = word.charCodeAt(start);
    if (isAlnum(c) || c === 36) break;
    start++;
  }
  while (end > start && !isAlnum(word.charCodeAt(end - 1))) end--;
  return word.slice(start, end);
}

// "$1,234.50", "1234", "5.5": integer digits with or without thousands commas, optional cents.
const MONEY = /^\$?(\d{1,3}(?:,\d{3})+|\d+)(?:\.(\d{1,2}))?$/;

// Emits the tokens of one lower-cased, stripped, non-empty word.
function wordTokens(word, out) {
  const money = MONEY.exec(word);
  if (money) {
    const whole = money[1].replaceAll(',', '');
    out.push(whole);
    if (money[2] !== undefined) out.push(whole + money[2].padEnd(2, '0'));
    return;
  }
  let parts = 0;
  let joined = '';
  let joinedHasDigit = false;
  let i = 0;
  const n = word.length;
  while (i < n) {
    while (i < n && !isAlnum(word.charCodeAt(i))) i++;
    if (i >= n) break;
    const start = i;
    while (i < n && isAlnum(word.charCodeAt(i))) {
      if (isDigit(word.charCodeAt(i))) joinedHasDigit = true;
      i++;
    }
    const part = word.slice(start, i);
    parts++;
    joined += part;
    if (part.length > 1 && !STOP_WORDS.has(part)) out.push(part);
  }
  if (parts >= 2 && joinedHasDigit && joined.length > 2) out.push(joined);
}

// The normalised tokens of a text, in order, repeats kept.
export function normalize(text, out = []) {
  if (!text) return out;
  const words = text.replace(/([a-z])(?=[A-Z])/g, '$1 ').toLowerCase().split(/\s+/);
  for (const w of words) {
    if (w === '') continue;
    const word = stripWord(w);
    if (word !== '') wordTokens(word, out);
  }
  return out;
}
