// The passkey ceremony: a platform passkey with the PRF extension, whose output for a stored salt becomes the
// vault's unlock secret.

const TIMEOUT_MS = 120000;

export class PasskeyError extends Error {
  constructor(kind, message) {
    super(message);
    this.name = 'PasskeyError';
    this.kind = kind; // "unsupported" or "cancelled"
  }
}
const unsupported = (message) => new PasskeyError('unsupported', message);

// Base64 with "-" for "+", "_" for "/" and no padding.
export function toBase64url(bytes) {
  const view = asBytes(bytes);
  let binary = '';
  for (const b of view) binary += String.fromCharCode(b);
  return btoa(binary).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

export function fromBase64url(text) {
  let b64 = text.replaceAll('-', '+').replaceAll('_', '/');
  while (b64.length % 4) b64 += '=';
  const binary = atob(b64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return new Uint8Array(data);
}

function random(n) {
  return crypto.getRandomValues(new Uint8Array(n));
}

// The failure as one of the two kinds.
export function classify(e) {
  if (e instanceof PasskeyError) return e;
  if (e?.name === 'NotAllowedError') return new PasskeyError('cancelled', 'Unlocking was cancelled or timed out.');
  return unsupported("This computer can't use a passkey for DoveCask.");
}

// Whether a user-verifying platform authenticator is there; any failure counts as no.
export async function available() {
  try {
    const api = globalThis.PublicKeyCredential;
    if (!api?.isUserVerifyingPlatformAuthenticatorAvailable || !navigator.credentials) return false;
    return (await api.isUserVerifyingPlatformAuthenticatorAvailable()) === true;
  } catch {
    return false;
  }
}

async function assertion(credentialId, salt) {
  const credential = await navigator.credentials.get({
    publicKey: {
      challenge: random(32),
      rpId: location.hostname,
      allowCredentials: [{ type: 'public-key', id: credentialId }],
      userVerification: 'required',
      timeout: TIMEOUT_MS,
      extensions: { prf: { eval: { first: salt } } },
    },
  });
  const first = credential?.getClientExtensionResults?.()?.prf?.results?.first;
  if (!first || asBytes(first).byteLength < 32) throw unsupported("This passkey can't unlock DoveCask on this computer.");
  return asBytes(first);
}

// Creates a passkey for `userName`; answers the unlock input {method: "passkey", secret, credentialId, prfSalt}.
export async function createPasskey(userName) {
  try {
    if (!(await available())) throw unsupported('This computer has no passkey support.');
    const salt = random(32);
    const credential = await navigator.credentials.create({
      publicKey: {
        rp: { name: 'DoveCask', id: location.hostname },
        user: { id: random(16), name: userName, displayName: `DoveCask on ${userName}` },
        challenge: random(32),
        pubKeyCredParams: [
          { type: 'public-key', alg: -7 },
          { type: 'public-key', alg: -257 },
        ],
        authenticatorSelection: { authenticatorAttachment: 'platform', userVerification: 'required', residentKey: 'preferred' },
        timeout: TIMEOUT_MS,
        extensions: { prf: { eval: { first: salt } } },
      },
    });
    if (!credential) throw unsupported('No passkey was created.');
    const prf = credential.getClientExtensionResults?.()?.prf;
    if (!prf?.enabled && !prf?.results?.first) throw unsupported("This computer's passkeys can't unlock DoveCask.");
    const rawId = asBytes(credential.rawId);
    const output = prf.results?.first ? asBytes(prf.results.first) : await assertion(rawId, salt);
    return { method: 'passkey', secret: toBase64url(output), credentialId: toBase64url(rawId), prfSalt: toBase64url(salt) };
  } catch (e) {
    throw classify(e);
  }
}

// The unlock input for the stored credential id and salt (base64url).
export async function unlockWithPasskey(credentialId, prfSalt) {
  try {
    const output = await assertion(fromBase64url(credentialId), fromBase64url(prfSalt));
    return { method: 'passkey', secret: toBase64url(output), credentialId, prfSalt };
  } catch (e) {
    throw classify(e);
  }
}
