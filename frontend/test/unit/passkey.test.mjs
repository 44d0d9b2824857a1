// The passkey ceremony against a scripted authenticator, and the chooser and lock screen around it.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { $, bridge, button, clock, resetPage, settle, text } from './support/page.mjs';

const { useClock } = await import('../../src/clock.js');
const { start } = await import('../../src/app.js');
const passkey = await import('../../src/passkey.js');
// The page fetches the workspace's module while its first screen waits for the user; here it is there from the
// start, so that a flow that ends in the workspace draws it within settle().
await (await import('../../src/later.js')).loadWorkspace();

useClock(clock);

// The authenticator: `available`, and what create and get answer (a value, or a function that throws).
const platform = { available: true, create: null, get: null, seen: [] };
const named = (name) => Object.assign(new Error(name), { name });
const bytes = (n, fill) => new Uint8Array(n).fill(fill);
const credential = ({ rawId = bytes(20, 7), prf }) => ({ rawId: rawId.buffer, getClientExtensionResults: () => ({ prf }) });

beforeEach(() => {
  resetPage();
  clock.reset();
  Object.assign(platform, { available: true, create: null, get: null, seen: [] });
  globalThis.PublicKeyCredential = {
    isUserVerifyingPlatformAuthenticatorAvailable: async () => {
      if (platform.available instanceof Error) throw platform.available;
      return platform.available;
    },
  };
  Object.defineProperty(navigator, 'credentials', {
    configurable: true,
    value: {
      create: async (options) => {
        platform.seen.push(['create', options]);
        return typeof platform.create === 'function' ? platform.create() : platform.create;
      },
      get: async (options) => {
        platform.seen.push(['get', options]);
        return typeof platform.get === 'function' ? platform.get() : platform.get;
      },
    },
  });
});

test('base64url: no padding, "-" and "_", and back', () => {
  const cases = [
    [[], ''],
    [[0xfb], '-w'],
    [[0xff, 0xfe], '__4'],
    [[0xfb, 0xff, 0xbf], '-_-_'],
    [[1, 2, 3, 4], 'AQIDBA'],
  ];
  for (const [raw, encoded] of cases) {
    assert.equal(passkey.toBase64url(new Uint8Array(raw)), encoded);
    assert.deepEqual([...passkey.fromBase64url(encoded)], raw);
  }
  const secret = passkey.toBase64url(bytes(32, 0xfb));
  assert.equal(secret.length, 43);
  assert.doesNotMatch(secret, /[+/=]/);
});

test('creation: the options sent, and the PRF result given at creation', async () => {
  platform.create = credential({ prf: { enabled: true, results: { first: bytes(32, 0xff).buffer } } });
  const input = await passkey.createPasskey('Kitchen laptop');
  assert.equal(platform.seen.length, 1);
  const [kind, { publicKey: o }] = platform.seen[0];
  assert.equal(kind, 'create');
  assert.deepEqual(o.rp, { name: 'DoveCask', id: 'localhost' });
  assert.equal(o.user.id.byteLength, 16);
  assert.equal(o.user.name, 'Kitchen laptop');
  assert.equal(o.user.displayName, 'DoveCask on Kitchen laptop');
  assert.equal(o.challenge.byteLength, 32);
  assert.deepEqual(o.pubKeyCredParams, [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -257 }]);
  assert.deepEqual(o.authenticatorSelection,
                   { authenticatorAttachment: 'platform', userVerification: 'required', residentKey: 'preferred' });
  assert.equal(o.timeout, 120000);
  const salt = o.extensions.prf.eval.first;
  assert.equal(salt.byteLength, 32);
  assert.deepEqual(input, { method: 'passkey', secret: '_'.repeat(42) + '8', credentialId: passkey.toBase64url(bytes(20, 7)),
                            prfSalt: passkey.toBase64url(salt) });
  assert.equal(input.secret.length, 43);
});

test('creation without a PRF result runs the assertion with the new credential and the salt', async () => {
  platform.create = credential({ prf: { enabled: true } });
  platform.get = credential({ prf: { results: { first: bytes(32, 1).buffer } } });
  const input = await passkey.createPasskey('Desk');
  const [, { publicKey: made }] = platform.seen[0];
  const [kind, { publicKey: o }] = platform.seen[1];
  assert.equal(kind, 'get');
  assert.equal(o.rpId, 'localhost');
  assert.equal(o.challenge.byteLength, 32);
  assert.deepEqual(o.allowCredentials.map((c) => [c.type, [...c.id]]), [['public-key', [...bytes(20, 7)]]]);
  assert.equal(o.userVerification, 'required');
  assert.equal(o.timeout, 120000);
  assert.deepEqual([...o.extensions.prf.eval.first], [...made.extensions.prf.eval.first]);
  assert.equal(input.secret, passkey.toBase64url(bytes(32, 1)));
});

test('failures of the ceremony: their kind and message', async () => {
  const cases = [
    ['no authenticator', () => { platform.available = false; }, 'unsupported', 'This computer has no passkey support.'],
    ['the check throws', () => { platform.available = named('SecurityError'); }, 'unsupported',
     'This computer has no passkey support.'],
    ['no credential', () => { platform.create = null; }, 'unsupported', 'No passkey was created.'],
    ['PRF not enabled', () => { platform.create = credential({ prf: { enabled: false } }); }, 'unsupported',
     "This computer's passkeys can't unlock DoveCask."],
    ['no PRF at all', () => { platform.create = credential({}); }, 'unsupported',
     "This computer's passkeys can't unlock DoveCask."],
    ['the user cancels', () => { platform.create = () => { throw named('NotAllowedError'); }; }, 'cancelled',
     'Unlocking was cancelled or timed out.'],
    ['anything else thrown', () => { platform.create = () => { throw named('InvalidStateError'); }; }, 'unsupported',
     "This computer can't use a passkey for DoveCask."],
    ['a short output', () => {
      platform.create = credential({ prf: { enabled: true } });
      platform.get = credential({ prf: { results: { first: bytes(31, 1).buffer } } });
    }, 'unsupported', "This passkey can't unlock DoveCask on this computer."],
  ];
  for (const [name, arrange, kind, message] of cases) {
    Object.assign(platform, { available: true, create: null, get: null });
    arrange();
    await assert.rejects(passkey.createPasskey('Desk'), (e) => {
      assert.ok(e instanceof Error, name);
      assert.deepEqual([e.kind, e.message], [kind, message], name);
      return true;
    });
  }
});

test('unlock: the stored id and salt decoded for the assertion, and given back as stored', async () => {
  platform.get = credential({ prf: { results: { first: bytes(40, 0xff).buffer } } });
  const input = await passkey.unlockWithPasskey('BwcH', 'AQID');
  const [, { publicKey: o }] = platform.seen[0];
  assert.deepEqual([...o.allowCredentials[0].id], [7, 7, 7]);
  assert.deepEqual([...o.extensions.prf.eval.first], [1, 2, 3]);
  assert.deepEqual(input, { method: 'passkey', secret: passkey.toBase64url(bytes(40, 0xff)), credentialId: 'BwcH', prfSalt: 'AQID' });
  platform.get = () => { throw named('NotAllowedError'); };
  await assert.rejects(passkey.unlockWithPasskey('BwcH', 'AQID'), (e) => e.kind === 'cancelled');
});

const WELCOME = { app_status: { answer: { stage: 'welcome', unlock: null } } };
async function createScreen(more = {}) {
  bridge.set({ ...WELCOME, ...more });
  await start();
  await settle();
  button('Create Your DoveCask').click();
  await settle();
}

test('the chooser with an authenticator: the passkey block, its texts, and the switch to a PIN', async () => {
  await createScreen();
  assert.equal($('.passkey').hidden, false);
  assert.equal($('.pin-form').hidden, true);
  assert.equal(text('.passkey .hint'), 'Unlock with your face, fingerprint or device PIN. Nothing to remember.');
  assert.doesNotMatch(document.body.textContent, /Windows/);
  button('Use a PIN instead').click();
  assert.equal($('.passkey').hidden, true);
  assert.equal($('.pin-form').hidden, false);
});

test('protect with a passkey: busy while waiting, then create_vault with the passkey input', async () => {
  let release;
  platform.create = () => new Promise((ok) => {
    release = () => ok(credential({ prf: { enabled: true, results: { first: bytes(32, 9).buffer } } }));
  });
  await createScreen({ create_vault: { answer: null } });
  button('Protect with Passkey').click();
  await settle();
  assert.equal(button('Waiting for your passkey…').disabled, true);
  release();
  await settle();
  const call = bridge.last('create_vault');
  assert.equal(call.cmd, 'create_vault');
  assert.equal(platform.seen[0][1].publicKey.user.name, 'My computer');
  assert.deepEqual(Object.keys(call.args.unlock), ['method', 'secret', 'credentialId', 'prfSalt']);
  assert.equal(call.args.unlock.secret, passkey.toBase64url(bytes(32, 9)));
  assert.ok($('.workspace'));
});

test('chooser failures: unsupported switches to the PIN form, cancelled stays, a command error is shown', async () => {
  const cases = [
    [() => credential({ prf: { enabled: false } }), {}, "This computer can't use a passkey for DoveCask. Choose a PIN instead.", true],
    [() => { throw named('NotAllowedError'); }, {}, 'That was cancelled. Try again, or use a PIN.', false],
    [() => credential({ prf: { enabled: true, results: { first: bytes(32, 9).buffer } } }),
     { create_vault: { sentence: 'This computer already has a DoveCask.' } }, 'This computer already has a DoveCask.', false],
  ];
  for (const [create, more, message, switched] of cases) {
    resetPage();
    platform.create = create;
    await createScreen(more);
    button('Protect with Passkey').click();
    await settle();
    assert.equal(text('.chooser .error'), message);
    assert.equal($('.pin-form').hidden, !switched, message);
    assert.equal($('.passkey').hidden, switched, message);
    assert.equal(button('Protect with Passkey').disabled, false);
  }
});

test('the passkey lock screen presses its button by itself after 300 ms', async () => {
  const settings = { method: 'passkey', credentialId: 'BwcH', prfSalt: 'AQID', deviceName: 'Desk' };
  const cases = [
    [() => credential({ prf: { results: { first: bytes(32, 2).buffer } } }), { answer: null }, null],
    [() => { throw named('NotAllowedError'); }, { answer: null }, "That was cancelled. Try again when you're ready."],
    [() => credential({ prf: {} }), { answer: null }, "This passkey can't unlock DoveCask on this computer."],
    [() => credential({ prf: { results: { first: bytes(32, 2).buffer } } }),
     { sentence: "That didn't unlock your vault. Try again." }, "That didn't unlock your vault. Try again."],
  ];
  for (const [get, unlockAnswer, message] of cases) {
    resetPage();
    clock.reset();
    platform.seen = [];
    platform.get = get;
    bridge.set({ app_status: { answer: { stage: 'locked', unlock: settings } }, unlock: unlockAnswer });
    await start();
    await settle();
    await clock.advance(299);
    assert.equal(platform.seen.length, 0);
    await clock.advance(1);
    assert.equal(platform.seen.length, 1);
    if (message === null) {
      assert.deepEqual(bridge.last('unlock'), { cmd: 'unlock', args: { unlock: {
        method: 'passkey', secret: passkey.toBase64url(bytes(32, 2)), credentialId: 'BwcH', prfSalt: 'AQID' } } });
      assert.ok($('.workspace'));
    } else {
      assert.equal(text('.error'), message);
      assert.equal(button('Unlock with Passkey').disabled, false);
    }
  }
});
