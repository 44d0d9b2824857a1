// The loose match of a stem against a set of stems, used to score sentences and to mark words.

// Whether a and b are exactly one substitution, insertion or deletion apart.
export function oneEditApart(a, b) {
  if (a.length < b.length) [a, b] = [b, a];
  const la = a.length;
  const lb = b.length;
  if (la - lb > 1) return false;
  let i = 0;
  while (i < lb && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  if (la === lb) {
    if (i === la) return false;
    for (let j = i + 1; j < la; j++) if (a.charCodeAt(j) !== b.charCodeAt(j)) return false;
    return true;
  }
  // a is one longer: skip a[i].
  for (let j = i; j < lb; j++) if (a.charCodeAt(j + 1) !== b.charCodeAt(j)) return false;
  return true;
}

// True when the set holds u, when a member of at least 4 characters is a prefix of u, or when a member and u both
// have at least 5 characters and are one edit apart.
export function stemMatches(u, set) {
  if (set.has(u)) return true;
  for (const s of set) {
    if (s.length >= 4 && u.startsWith(s)) return true;
    if (s.length >= 5 && u.length >= 5 && oneEditApart(s, u)) return true;
  }
  return false;
}
