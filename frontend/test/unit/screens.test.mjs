// Start-up, the welcome, set-up and lock screens against a scripted bridge.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { $, $$, bridge, button, clock, key, resetPage, settle, text, type } from './support/page.mjs';

const { useClock } = await import('../../src/clock.js');
const { start } = await import('../../src/app.js');
const commands = await import('../../src/commands.js');
// The page fetches the workspace's module while its first screen waits for the user; here it is there from the
// start, so that a flow that ends in the workspace draws it within settle().
await (await import('../../src/later.js')).loadWorkspace();

useClock(clock);
beforeEach(() => {
  resetPage();
  clock.reset();
  // No platform authenticator: the chooser shows the PIN form.
  delete globalThis.PublicKeyCredential;
});

const WELCOME = { stage: 'welcome', unlock: null };
const locked = (unlock) => ({ stage: 'locked', unlock });
const PIN_SETTINGS = { method: 'pin', credentialId: null, prfSalt: null, deviceName: 'Kitchen laptop' };
const HOSTILE = '<img src=x onerror="document.title=1">';

async function startWith(commandsTable) {
  bridge.set(commandsTable);
  await start();
  await settle();
}

async function openSetup(label, more = {}) {
  await startWith({ app_status: { answer: WELCOME }, ...more });
  button(label).click();
  await settle();
}

const pinFields = () => $$('.pin-form input');
async function choosePin(first, second = first) {
  const [a, b] = pinFields();
  type(a, first);
  type(b, second);
  button('Use this PIN').click();
  await settle();
}

test('the command wrappers send each command its arguments', async () => {
  bridge.set(new Proxy({}, { get: () => ({ answer: null }) }));
  const u = { method: 'pin', secret: '123456' };
  const cases = [
    [() => commands.appStatus(), 'app_status', {}],
    [() => commands.createVault('Desk', u), 'create_vault', { deviceName: 'Desk', unlock: u }],
    [() => commands.joinVault('Desk', '123456-tkt', u), 'join_vault', { deviceName: 'Desk', invite: '123456-tkt', unlock: u }],
    [() => commands.restoreVault('Desk', { cards: ['a', ''] }, u), 'restore_vault',
     { deviceName: 'Desk', restore: { cards: ['a', ''] }, unlock: u }],
    [() => commands.unlock(u), 'unlock', { unlock: u }],
    [() => commands.lock(), 'lock', {}],
    [() => commands.listFolders(), 'list_folders', {}],
    [() => commands.listFiles(), 'list_files', {}],
    [() => commands.searchDocuments(), 'search_documents', {}],
    [() => commands.health(), 'health', {}],
    [() => commands.createFolder('Taxes'), 'create_folder', { name: 'Taxes' }],
    [() => commands.preview('f1'), 'preview', { id: 'f1' }],
    [() => commands.importPaths(['/a'], 'd1', ['x']), 'import_paths', { paths: ['/a'], folderId: 'd1', tags: ['x'] }],
    [() => commands.openFile('f1'), 'open_file', { id: 'f1' }],
    [() => commands.exportFile('f1', '/tmp/a.pdf'), 'export_file', { id: 'f1', destination: '/tmp/a.pdf' }],
    [() => commands.listDevices(), 'list_devices', {}],
    [() => commands.startPairing(), 'start_pairing', {}],
    [() => commands.waitForPairing(), 'wait_for_pairing', {}],
    [() => commands.removeDevice('d2'), 'remove_device', { id: 'd2' }],
    [() => commands.makeRecoveryKit('654321'), 'make_recovery_kit', { pin: '654321' }],
    [() => commands.aiStatus(), 'ai_status', {}],
    [() => commands.aiSettings(), 'ai_settings', {}],
    [() => commands.aiDetectLocal(), 'ai_detect_local', {}],
    [() => commands.aiForget(), 'ai_forget', {}],
    [() => commands.aiSaveSettings({ provider: 'local' }), 'ai_save_settings', { settings: { provider: 'local' } }],
    [() => commands.aiAsk('When?', [{ id: 'f1' }]), 'ai_ask', { question: 'When?', excerpts: [{ id: 'f1' }] }],
  ];
  for (const [call] of cases) await call();
  assert.deepEqual(bridge.calls, cases.map(([, cmd, args]) => ({ cmd, args })));
});

// The workspace's opening: app_status again, then its first refresh (the drop subscription's calls aside).
const OPENS = ['app_status', 'app_status', 'list_folders', 'list_files', 'health'];

test('start-up: welcome, lock, workspace, or the error text alone', async () => {
  const cases = [
    [{ answer: WELCOME }, () => text('h1') === 'Your papers, safe at home.'],
    [{ answer: locked(PIN_SETTINGS) }, () => text('h1') === 'DoveCask is locked'],
    [{ answer: { stage: 'open', unlock: PIN_SETTINGS } }, () => !!$('.workspace'), OPENS],
    [{ answer: { stage: 'later', unlock: null } }, () => !!$('.workspace'), OPENS],
    [{ sentence: "DoveCask's settings on this computer are damaged." },
     () => $('#app').children.length === 1 && text('#app p') === "DoveCask's settings on this computer are damaged." &&
           $$('#app button').length === 0],
    [{ raw: 42 }, () => text('#app p') === 'Something went wrong. Please try again.'],
    [{ sentence: { code: 7 } }, () => text('#app p') === 'Something went wrong. Please try again.'],
    [{ raw: new Error('The bridge went away.') }, () => text('#app p') === 'The bridge went away.'],
  ];
  for (const [entry, check, calls = ['app_status']] of cases) {
    resetPage();
    await startWith({ app_status: entry });
    assert.ok(check(), JSON.stringify(entry));
    assert.deepEqual(bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:event|')), calls);
  }
});

// The shell serves the page with the answer of its first status call in the head: the screen is drawn as start()
// is called, before anything is awaited, with no call made; the answer is read once, and a page without one (or with
// one that is not JSON) asks the bridge.
test('start-up from the status served with the page', async () => {
  const served = (content) => {
    const meta = document.createElement('meta');
    meta.name = 'dovecask-app-status';
    meta.content = content;
    document.head.append(meta);
  };
  const hostile = { ...PIN_SETTINGS, deviceName: HOSTILE };
  const cases = [
    [JSON.stringify({ ok: WELCOME }), () => text('h1') === 'Your papers, safe at home.', []],
    [JSON.stringify({ ok: locked(hostile) }),
     () => text('h1') === 'DoveCask is locked' && text('.lead') === `${HOSTILE} · Your files are encrypted on this computer.` &&
           $$('#app img').length === 1, []],
    [JSON.stringify({ err: "DoveCask's settings on this computer are damaged." }),
     () => text('#app p') === "DoveCask's settings on this computer are damaged.", []],
    ['{"ok":', () => text('h1') === 'DoveCask is locked', ['app_status']],
    [null, () => text('h1') === 'DoveCask is locked', ['app_status']],
  ];
  for (const [content, check, calls] of cases) {
    resetPage();
    bridge.set({ app_status: { answer: locked(PIN_SETTINGS) } });
    if (content !== null) served(content);
    const started = start();
    if (calls.length === 0) assert.ok(check(), `drawn at once: ${content}`);
    await started;
    await settle();
    assert.ok(check(), String(content));
    assert.deepEqual(bridge.calls.map((c) => c.cmd), calls, String(content));
    assert.equal(document.querySelector('meta[name="dovecask-app-status"]'), null);
  }
  // Read once: the next start-up (after "← Back", after lock) asks the bridge.
  resetPage();
  served(JSON.stringify({ ok: WELCOME }));
  await startWith({ app_status: { answer: locked(PIN_SETTINGS) } });
  assert.equal(text('h1'), 'Your papers, safe at home.');
  await startWith({ app_status: { answer: locked(PIN_SETTINGS) } });
  assert.equal(text('h1'), 'DoveCask is locked');
  assert.deepEqual(bridge.calls.map((c) => c.cmd), ['app_status']);
});

test('the welcome screen, its texts and its three ways on', async () => {
  await startWith({ app_status: { answer: WELCOME } });
  assert.equal(text('.lead'), 'DoveCask keeps your important files encrypted on your own devices: IDs, receipts, ' +
                              "warranties, letters. Nothing is stored on anyone else's computer.");
  assert.deepEqual($$('#app button').map((b) => b.textContent),
                   ['Create Your DoveCask', 'Restore From Recovery Card', 'I already use DoveCask on another computer']);
  assert.equal($('.brand img').getAttribute('alt'), '');
  assert.equal(text('.brand span'), 'DoveCask');
  const ways = [['Create Your DoveCask', 'Create Your DoveCask'], ['Restore From Recovery Card', 'Restore From Recovery Card'],
                ['I already use DoveCask on another computer', 'Add this computer']];
  for (const [label, heading] of ways) {
    await startWith({ app_status: { answer: WELCOME } });
    button(label).click();
    assert.equal(text('h1'), heading);
    const name = $('input[name=device-name]');
    assert.equal(name.value, 'My computer');
    assert.equal(name.maxLength, 60);
    assert.equal(name.getAttribute('autocomplete'), 'off');
    assert.equal(name.closest('label').querySelector('span').textContent, 'What do you call this computer?');
    assert.equal(text('.chooser h2'), 'How should this computer unlock DoveCask?');
    button('← Back').click();
    await settle();
    assert.equal(text('h1'), 'Your papers, safe at home.');
  }
});

test('the PIN form: refused on the page with no call, then create_vault with exactly the name and the PIN', async () => {
  await openSetup('Create Your DoveCask', { create_vault: { answer: null } });
  await settle();
  // No authenticator: the PIN form alone, without the switch link.
  assert.equal($('.pin-form').hidden, false);
  assert.equal($('.passkey').hidden, true);
  assert.deepEqual(pinFields().map((f) => [f.type, f.getAttribute('inputmode'), f.placeholder, f.getAttribute('autocomplete')]),
                   [['password', 'numeric', 'At least 6 digits', 'new-password'],
                    ['password', 'numeric', 'Type it again', 'new-password']]);
  const refusals = [
    ['12345', '12345', 'Choose a PIN with at least 6 digits.'],
    ['12345a', '12345a', 'Choose a PIN with at least 6 digits.'],
    ['１２３４５６', '１２３４５６', 'Choose a PIN with at least 6 digits.'],
    [' 123456', ' 123456', 'Choose a PIN with at least 6 digits.'],
    ['123456', '123457', 'The two PINs are different.'],
  ];
  for (const [a, b, message] of refusals) {
    await choosePin(a, b);
    assert.equal(text('.chooser .error'), message, a);
    assert.equal($('.chooser .error').getAttribute('role'), 'alert');
  }
  assert.deepEqual(bridge.calls.map((c) => c.cmd), ['app_status']);
  await choosePin('0123456');
  assert.deepEqual(bridge.last('create_vault'),
                   { cmd: 'create_vault', args: { deviceName: 'My computer', unlock: { method: 'pin', secret: '0123456' } } });
  assert.equal(text('.toast'), 'Your DoveCask is ready.');
  assert.ok($('.toast').classList.contains('toast-ok'));
  assert.ok($('.workspace'));
});

test('the device name sent: blank gives "My computer", spaces around it are trimmed', async () => {
  for (const [typed, sent] of [['', 'My computer'], ['   ', 'My computer'], ['  Kitchen laptop \n', 'Kitchen laptop']]) {
    await openSetup('Create Your DoveCask', { create_vault: { answer: null } });
    type($('input[name=device-name]'), typed);
    await choosePin('123456');
    assert.equal(bridge.last('create_vault').args.deviceName, sent, JSON.stringify(typed));
  }
});

test('a busy PIN button, the command error on the error line, the fields kept', async () => {
  await openSetup('Create Your DoveCask', { create_vault: [{ sentence: 'This computer already has a DoveCask.', hold: true }] });
  const [a, b] = pinFields();
  type(a, '123456');
  type(b, '123456');
  button('Use this PIN').click();
  await settle();
  const busyButton = $('.pin-form button');
  assert.equal(busyButton.textContent, 'Setting up…');
  assert.equal(busyButton.disabled, true);
  bridge.pending.shift()();
  await settle();
  assert.equal(busyButton.textContent, 'Use this PIN');
  assert.equal(busyButton.disabled, false);
  assert.equal(text('.chooser .error'), 'This computer already has a DoveCask.');
  assert.equal(a.value, '123456');
  assert.equal($('.workspace'), null);
});

test('outside text is never markup: a device name and an error text shown as text', async () => {
  await startWith({ app_status: { answer: locked({ ...PIN_SETTINGS, deviceName: HOSTILE }) },
                    unlock: { sentence: HOSTILE } });
  assert.equal(text('.lead'), `${HOSTILE} · Your files are encrypted on this computer.`);
  type($('input[name=pin]'), '123456');
  button('Unlock').click();
  await settle();
  assert.equal(text('.error'), HOSTILE);
  await startWith({ app_status: { sentence: HOSTILE } });
  assert.equal(text('#app p'), HOSTILE);
  assert.equal($$('img[src=x]').length, 0);
  assert.deepEqual($$('img').map((i) => i.getAttribute('src')), []);
});

test('join sends the pairing text as typed', async () => {
  await openSetup('I already use DoveCask on another computer', { join_vault: { answer: null } });
  const invite = $('textarea');
  assert.equal(invite.getAttribute('rows'), '3');
  assert.equal(invite.placeholder, 'On your main computer, open Devices → Add a device, then paste the text shown there.');
  assert.equal(invite.closest('label').querySelector('span').textContent, 'Pairing text from your main computer');
  type(invite, '  123456-abc \n');
  await choosePin('123456');
  assert.deepEqual(bridge.last('join_vault'), { cmd: 'join_vault', args: { deviceName: 'My computer', invite: '  123456-abc \n',
                                                                      unlock: { method: 'pin', secret: '123456' } } });
  assert.equal(text('.toast'), 'This computer is now part of your DoveCask.');
});

test('the restore input: both cards always, the other pieces only when filled, texts untrimmed', async () => {
  const cases = [
    [{ card: ' DC-AAAA ', guardian: 'DCC-xyz\n', pin: '2468' }, { cards: [' DC-AAAA ', ''], guardian: 'DCC-xyz\n', pin: '2468' }],
    [{ card: 'DC-A', second: 'DC-B' }, { cards: ['DC-A', 'DC-B'] }],
    [{ barrowen: ' tkt ' }, { cards: ['', ''], barrowen: ' tkt ' }],
    [{ card: 'DC-A', guardian: ' ' }, { cards: ['DC-A', ''], guardian: ' ' }],
  ];
  for (const [filled, expected] of cases) {
    await openSetup('Restore From Recovery Card', { restore_vault: { answer: null } });
    const areas = $$('textarea');
    assert.deepEqual(areas.map((a) => [Number(a.getAttribute('rows')), a.placeholder]),
                     [[3, 'DC-XXXX-XXXX-…'], [3, 'DCC-…'], [3, 'DC-XXXX-XXXX-…'],
                      [2, 'Optional: shown on your Barrowen under “Show recovery card”']]);
    assert.deepEqual($$('summary').map((s) => s.textContent),
                     ['I have a second recovery card instead of the email', 'Restore from my Barrowen']);
    const [card, guardian, second, barrowen] = areas;
    const pin = $('input[name=recovery-pin]');
    assert.equal(pin.placeholder, 'Recovery PIN');
    assert.equal(pin.type, 'password');
    type(card, filled.card ?? '');
    type(guardian, filled.guardian ?? '');
    type(pin, filled.pin ?? '');
    type(second, filled.second ?? '');
    type(barrowen, filled.barrowen ?? '');
    await choosePin('123456');
    const call = bridge.last('restore_vault');
    assert.equal(call.cmd, 'restore_vault');
    assert.deepEqual(call.args, { deviceName: 'My computer', restore: expected, unlock: { method: 'pin', secret: '123456' } });
    assert.deepEqual(Object.keys(call.args.restore), Object.keys(expected));
  }
  assert.equal(text('.toast'), 'Welcome back. Your vault is restored on this computer.');
});

test('the lock screen by the stored method', async () => {
  const cases = [
    [PIN_SETTINGS, 'pin'],
    [{ method: 'passkey', credentialId: 'Y3JlZA', prfSalt: 'c2FsdA', deviceName: 'Desk' }, 'passkey'],
    [{ method: 'passkey', credentialId: 'Y3JlZA', prfSalt: null, deviceName: 'Desk' }, 'pin'],
    [{ method: 'passkey', credentialId: null, prfSalt: 'c2FsdA', deviceName: 'Desk' }, 'pin'],
    [{ method: 'passkey', credentialId: '', prfSalt: 'c2FsdA', deviceName: 'Desk' }, 'pin'],
  ];
  for (const [settings, expected] of cases) {
    resetPage();
    await startWith({ app_status: { answer: locked(settings) } });
    assert.equal($('.lock-mark').getAttribute('aria-hidden'), 'true');
    assert.equal(text('.lock-mark'), '🔒');
    assert.equal(text('.lead'), `${settings.deviceName} · Your files are encrypted on this computer.`);
    const labels = $$('#app button').map((b) => b.textContent);
    if (expected === 'pin') {
      assert.deepEqual(labels, ['Unlock', 'Restore From Recovery Card'], JSON.stringify(settings));
      const pin = $('input[name=pin]');
      assert.deepEqual([pin.type, pin.getAttribute('inputmode'), pin.placeholder, pin.getAttribute('autocomplete')],
                       ['password', 'numeric', 'Your PIN', 'current-password']);
    } else {
      assert.deepEqual(labels, ['Unlock with Passkey', 'Restore From Recovery Card']);
      assert.equal($('input'), null);
    }
  }
  button('Restore From Recovery Card').click();
  assert.equal(text('h1'), 'Restore From Recovery Card');
});

test('a wrong then the right PIN: the sentence shown and the field selected, then the workspace', async () => {
  await startWith({
    app_status: { answer: locked(PIN_SETTINGS) },
    unlock: [{ sentence: "That didn't unlock your vault. Try again.", hold: true }, { answer: null }],
  });
  const pin = $('input[name=pin]');
  await clock.advance(49);
  assert.notEqual(document.activeElement, pin);
  await clock.advance(1);
  assert.equal(document.activeElement, pin);
  type(pin, '12345');
  key(pin, 'Enter');
  await settle();
  assert.equal(button('Unlocking…').disabled, true);
  bridge.pending.shift()();
  await settle();
  assert.equal(text('.error'), "That didn't unlock your vault. Try again.");
  assert.equal(pin.selectionStart, 0);
  assert.equal(pin.selectionEnd, 5);
  type(pin, '123456');
  button('Unlock').click();
  await settle();
  assert.deepEqual(bridge.calls.slice(1, 3), [
    { cmd: 'unlock', args: { unlock: { method: 'pin', secret: '12345' } } },
    { cmd: 'unlock', args: { unlock: { method: 'pin', secret: '123456' } } },
  ]);
  // Then the workspace's own calls, which begin with app_status.
  assert.equal(bridge.calls[3].cmd, 'app_status');
  assert.ok($('.workspace'));
});
