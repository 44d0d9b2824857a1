// Regenerates ed25519_vectors.json: crafted Ed25519 keys and signatures with two verdicts.
//   noble:    @noble/curves ed25519.verify with { zip215: false } (RFC 8032 decoding, s < l, key not of small
//             order, cofactored equation);
//   expected: the strict rule this code base implements, computed here in plain affine arithmetic (the complete
//             Edwards addition law; noble's projective formulas are not used for it since they mishandle some
//             points of small order): s < l, R and
//             the key decode (RFC 8032 5.1.3), neither is of small order, and the encoding of [s]B - [k]A equals
//             the R bytes (cofactorless).
// key_decodes says whether the key bytes are a curve point at all (PublicKey::from_bytes).
// Run once, offline afterwards:
//   mkdir /tmp/noble && cd /tmp/noble && npm install @noble/curves@1.4.0
//   NODE_PATH=/tmp/noble/node_modules node gen_ed25519_vectors.mjs > ed25519_vectors.json
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
const require = createRequire(process.env.NODE_PATH + '/');
const { ed25519 } = require('@noble/curves/ed25519');

const Point = ed25519.ExtendedPoint;
const G = Point.BASE;
const n = ed25519.CURVE.n;
const P = 2n ** 255n - 19n;
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const le = (b) => BigInt('0x' + hex(Uint8Array.from(b).reverse()) || '0');
const toLe = (x) => { const out = new Uint8Array(32); for (let i = 0; i < 32; i++) { out[i] = Number(x & 0xffn); x >>= 8n; } return out; };
const mod = (a, m) => ((a % m) + m) % m;
const sha512 = (...parts) => new Uint8Array(createHash('sha512').update(Buffer.concat(parts.map((p) => Buffer.from(p)))).digest());
let counter = 0;
const det = (label) => sha512(Buffer.from(`dovecask ed25519 vectors ${label} ${counter++}`));
const scalar = (label) => mod(le(det(label)), n);
const cat = (a, b) => Uint8Array.from([...a, ...b]);

function decodes(bytes) { try { Point.fromHex(bytes, false); return true; } catch { return false; } }

// Affine points {x, y} with the complete addition law (d is not a square, so it never divides by zero).
function pow(b, e) { let r = 1n; b = mod(b, P); while (e > 0n) { if (e & 1n) r = r * b % P; b = b * b % P; e >>= 1n; } return r; }
function inv(a) { return pow(a, P - 2n); }
const ID = { x: 0n, y: 1n };
const D = mod(-121665n * inv(121666n), P);
function padd(p, q) {
  const t = D * p.x * q.x % P * p.y % P * q.y % P;
  return { x: mod((p.x * q.y + p.y * q.x) * inv(1n + t), P), y: mod((p.y * q.y + p.x * q.x) * inv(1n - t), P) };
}
function pneg(p) { return { x: mod(-p.x, P), y: p.y }; }
function pmul(p, k) { let r = ID, d = p; while (k > 0n) { if (k & 1n) r = padd(r, d); d = padd(d, d); k >>= 1n; } return r; }
function penc(p) { const b = toLe(p.y); if (p.x & 1n) b[31] |= 0x80; return b; }
function peq(p, q) { return p.x === q.x && p.y === q.y; }
function affine(bytes) { const a = Point.fromHex(bytes, false).toAffine(); return { x: a.x, y: a.y }; }
const B = (() => { const a = G.toAffine(); return { x: a.x, y: a.y }; })();
function smallOrder(p) { return peq(pmul(p, 8n), ID); }

function strict(key, msg, sig) {
  const s = le(sig.slice(32));
  if (s >= n) return false;
  let A, R;
  try { A = affine(key); R = affine(sig.slice(0, 32)); } catch { return false; }
  if (smallOrder(A) || smallOrder(R)) return false;
  const k = mod(le(sha512(sig.slice(0, 32), key, msg)), n);
  const Rp = padd(pmul(B, s), pneg(pmul(A, k)));
  return hex(penc(Rp)) === hex(sig.slice(0, 32));
}

function noble(key, msg, sig) {
  try { return ed25519.verify(sig, msg, key, { zip215: false }); } catch { return false; }
}

const rows = [];
// Where the two verdicts differ, why: the small-order rule for R, which noble does not apply, or a torsion
// component left in [s]B - [k]A, which noble's cofactored equation clears. Anything else stops the script.
function add(name, key, msg, sig) {
  const row = { name, key: hex(key), key_decodes: decodes(key), msg: hex(msg), sig: hex(sig),
                noble: noble(key, msg, sig), expected: strict(key, msg, sig), differs: '' };
  if (row.noble !== row.expected) {
    if (row.expected) throw new Error('strict accepts what noble refuses: ' + name);
    row.differs = smallOrder(affine(sig.slice(0, 32))) ? 'small-order R' : 'torsion component';
  }
  rows.push(row);
}

// The eight points of small order, and non-canonical twins (y >= p, or x = 0 with the sign bit).
const small = [
  '0100000000000000000000000000000000000000000000000000000000000000',
  'ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f',
  '0000000000000000000000000000000000000000000000000000000000000000',
  '0000000000000000000000000000000000000000000000000000000000000080',
  '26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05',
  '26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85',
  'c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a',
  'c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa',
].map(unhex);
const twins = [
  'edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f',
  'edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff',
  'eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f',
  'eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff',
  '0100000000000000000000000000000000000000000000000000000000000080',
  'ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff',
].map(unhex);
for (const t of small) if (!smallOrder(affine(t))) throw new Error('not small order ' + hex(t));

// Honest keys: valid signatures and tampered ones.
for (let i = 0; i < 6; i++) {
  const seed = det('seed').slice(0, 32);
  const key = ed25519.getPublicKey(seed);
  const msg = det('msg').slice(0, i * 7);
  const sig = ed25519.sign(msg, seed);
  add(`honest ${i}`, key, msg, sig);
  const m2 = cat(msg, [1]);
  add(`honest ${i} other message`, key, m2, sig);
  const r = sig.slice(); r[3] ^= 0x10; add(`honest ${i} R byte flipped`, key, msg, r);
  const s = sig.slice(); s[40] ^= 0x01; add(`honest ${i} s byte flipped`, key, msg, s);
  const sl = cat(sig.slice(0, 32), toLe(le(sig.slice(32)) + n)); add(`honest ${i} s + l`, key, msg, sl);
  const s8 = cat(sig.slice(0, 32), toLe(le(sig.slice(32)) + 8n * n)); add(`honest ${i} s + 8l`, key, msg, s8);
  // R replaced by a point of small order, s chosen so that [s]B - [k]A is the identity.
  if (i < 2) {
    const a = mod(le(sha512(seed).slice(0, 32).map((b, j) => j === 0 ? b & 248 : j === 31 ? (b & 127) | 64 : b)), n);
    for (const t of small) {
      const k = mod(le(sha512(t, key, msg)), n);
      add(`honest ${i} small-order R ${hex(t).slice(0, 8)}`, key, msg, cat(t, toLe(mod(k * a, n))));
    }
  }
}
// s = l exactly, and zero signatures.
{
  const seed = det('seed').slice(0, 32); const key = ed25519.getPublicKey(seed); const msg = unhex('00');
  const sig = ed25519.sign(msg, seed);
  add('s equal to l', key, msg, cat(sig.slice(0, 32), toLe(n)));
  add('all-zero signature', key, msg, new Uint8Array(64));
}
// R not on the curve; R a non-canonical encoding (y + p) of a point with small y.
{
  const seed = det('seed').slice(0, 32); const key = ed25519.getPublicKey(seed); const msg = unhex('abcd');
  const sig = ed25519.sign(msg, seed);
  let off = sig.slice(0, 32);
  for (let y = 2n; ; y++) { const b = toLe(y); if (!decodes(b)) { off = b; break; } }
  add('R not a point', key, msg, cat(off, sig.slice(32)));
  for (let y = 2n; y < 19n; y++) {
    const canonical = toLe(y);
    if (!decodes(canonical)) continue;
    // A signature whose R is this point, made by a signer who knows r: R = [r]B is out of reach, so use the
    // key's own scalar: choose s freely and let the verdicts show that the non-canonical form never matches.
    const nc = toLe(y + P);
    add(`R non-canonical y=${y}+p`, key, msg, cat(nc, sig.slice(32)));
    add(`R canonical y=${y}`, key, msg, cat(canonical, sig.slice(32)));
    break;
  }
}
// Keys of small order and their twins: R = [r]B and s = r satisfy the equation whenever [k]A is the identity.
for (const t of [...small, ...twins]) {
  for (let tries = 0; tries < 64; tries++) {
    const r = scalar('r');
    const R = penc(pmul(B, r));
    const msg = det('msg').slice(0, 5);
    const k = mod(le(sha512(R, t, msg)), n);
    let A; try { A = affine(t); } catch { A = null; }
    if (A && !peq(pmul(A, k), ID) && tries < 63) continue;
    add(`small-order key ${hex(t)}`, t, msg, cat(R, toLe(r)));
    break;
  }
}
// Mixed-order keys A = [a]B + T: a valid signature (k chosen so that [k]T vanishes), and one where it does not.
for (const t of small.slice(1)) {
  const T = affine(t);
  const a = scalar('a');
  const key = penc(padd(pmul(B, a), T));
  let good = false, bad = false;
  for (let tries = 0; tries < 200 && !(good && bad); tries++) {
    const r = scalar('r');
    const R = penc(pmul(B, r));
    const msg = det('msg').slice(0, 9);
    const k = mod(le(sha512(R, key, msg)), n);
    const vanishes = peq(pmul(T, k), ID);
    const sig = cat(R, toLe(mod(r + k * a, n)));
    if (vanishes && !good) { add(`mixed-order key ${hex(t).slice(0, 8)} valid`, key, msg, sig); good = true; }
    if (!vanishes && !bad) { add(`mixed-order key ${hex(t).slice(0, 8)} torsion left`, key, msg, sig); bad = true; }
  }
}
// Keys that are not points at all.
for (let y = 2n, found = 0; found < 3; y++) {
  const b = toLe(y);
  if (decodes(b)) continue;
  add(`key not a point y=${y}`, b, unhex('00'), new Uint8Array(64));
  found++;
}
console.log(JSON.stringify(rows, null, 1));
