// The devices dialog (list, removal, pairing) and the recovery dialog against a scripted bridge.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { $, $$, bridge, button, clock, resetPage, settle, text, type } from './support/page.mjs';

const { useClock } = await import('../../src/clock.js');
const { devicesDialog, recoveryDialog, groupedCode, goodPin } = await import('../../src/dialogs.js');

useClock(clock);

const HOSTILE = '<img src=x onerror="document.title=1">';
const DEVICES = [
  { id: 'aa', name: 'Desk', thisDevice: true, removed: false, connected: false },
  { id: 'bb', name: HOSTILE, thisDevice: false, removed: false, connected: true },
  { id: 'cc', name: 'Old phone', thisDevice: false, removed: false, connected: false },
  { id: 'dd', name: 'Stolen laptop', thisDevice: false, removed: true, connected: true },
];
const PAIRING = { code: '123456', invite: '123456-ticketTEXT', minutes: 10 };
const toasts = () => $$('.toast').map((t) => [t.textContent, t.className.replace('toast toast-', '')]);
const rows = () => $$('.device').map((li) => [li.querySelector('.dot').classList.contains('on'), li.querySelector('.device-name').textContent,
                                            li.querySelector('.device-state').textContent, li.classList.contains('removed'),
                                            !!li.querySelector('button')]);

let refreshes = 0;
const refresh = () => refreshes++;
let confirmed = [];
let confirmAnswer = true;
globalThis.confirm = (message) => {
  confirmed.push(message);
  return confirmAnswer;
};

beforeEach(() => {
  // Calls an earlier test left waiting stay unanswered.
  bridge.pending.length = 0;
  resetPage();
  clock.reset();
  refreshes = 0;
  confirmed = [];
  confirmAnswer = true;
});

async function openDevices(commands, main = true) {
  bridge.set(commands);
  const d = devicesDialog({ health: () => ({ devices: 3, connected: 1, recoveryReady: false, mainDevice: main }), refresh });
  await settle();
  return d;
}

test('the device list: dot, name as text, state, dimmed when removed, "Remove" only on the main computer', async () => {
  await openDevices({ list_devices: { answer: DEVICES } });
  assert.equal(text('.dialog h2'), 'Devices');
  assert.deepEqual(rows(), [
    [true, 'Desk', 'This computer', false, false],
    [true, HOSTILE, 'Connected', false, true],
    [false, 'Old phone', 'Not connected', false, true],
    [true, 'Stolen laptop', 'Removed', true, false],
  ]);
  assert.equal($$('img[src=x]').length, 0);
  assert.ok(button('Add a device'));
  assert.ok($$('.device button').every((b) => b.classList.contains('danger') && b.classList.contains('small')));
  resetPage();
  await openDevices({ list_devices: { answer: DEVICES } }, false);
  assert.equal($$('.device button').length, 0);
  assert.equal(button('Add a device'), undefined);
});

test('a failed list shows its error text; "Add a device" is still offered', async () => {
  await openDevices({ list_devices: { sentence: 'Your vault is locked. Unlock it first.' } });
  assert.equal(text('.device-list'), 'Your vault is locked. Unlock it first.');
  assert.ok(button('Add a device'));
});

test('"Remove": the confirm, remove_device, the toast, the list again; a refusal or an error', async () => {
  const after = DEVICES.map((d) => (d.id === 'cc' ? { ...d, removed: true, connected: false } : d));
  await openDevices({ list_devices: [{ answer: DEVICES }, { answer: after }],
                      remove_device: [{ answer: null }, { sentence: 'Only your main computer can add or remove devices and make recovery cards.' }] });
  confirmAnswer = false;
  $$('.device')[2].querySelector('button').click();
  await settle();
  assert.deepEqual(confirmed, ['Remove “Old phone” from your DoveCask? Use this if it was lost or sold. It won\'t be able to sync any more.']);
  assert.equal(bridge.calls.filter((c) => c.cmd === 'remove_device').length, 0);
  confirmAnswer = true;
  $$('.device')[2].querySelector('button').click();
  await settle();
  assert.deepEqual(bridge.last('remove_device').args, { id: 'cc' });
  assert.deepEqual(toasts(), [['Old phone was removed.', 'ok']]);
  assert.deepEqual(rows()[2], [false, 'Old phone', 'Removed', true, false]);
  $$('.device')[1].querySelector('button').click();
  await settle();
  assert.deepEqual(toasts()[1], ['Only your main computer can add or remove devices and make recovery cards.', 'error']);
  assert.ok($('.dialog'));
});

test('pairing: the code split after its third digit, the texts, the wait, the name added; the button again', async () => {
  await openDevices({ list_devices: { answer: DEVICES }, start_pairing: { answer: PAIRING },
                      wait_for_pairing: { answer: HOSTILE, hold: true } });
  const add = button('Add a device');
  add.click();
  await settle();
  assert.equal(add.disabled, true);
  const section = $('.pairing');
  assert.deepEqual([...section.querySelectorAll('p')].map((p) => p.textContent), [
    'On your other device, choose “I already use DoveCask on another computer” and paste this:',
    'Check that it shows this code:', 'Valid for 10 minutes.', 'Waiting for your other device…']);
  assert.equal(section.querySelector('textarea').value, '123456-ticketTEXT');
  assert.equal(section.querySelector('textarea').getAttribute('rows'), '3');
  assert.equal(section.querySelector('textarea').hasAttribute('readonly'), true);
  assert.equal(section.querySelector('button').textContent, 'Copy pairing text');
  assert.equal(text('.pair-code'), '123 456');
  assert.equal(bridge.calls.filter((c) => c.cmd === 'wait_for_pairing').length, 1);
  bridge.pending.shift()();
  await settle();
  assert.equal(text('.pair-status'), `${HOSTILE} was added.`);
  assert.ok($('.pair-status').classList.contains('success'));
  assert.deepEqual(toasts(), [[`${HOSTILE} was added to your DoveCask.`, 'ok']]);
  assert.equal(bridge.calls.filter((c) => c.cmd === 'list_devices').length, 2);
  assert.equal(refreshes, 1);
  assert.equal(add.disabled, false);
  assert.equal($$('img[src=x]').length, 0);
  add.click();
  await settle();
  assert.equal($$('.pairing').length, 2);
});

test('the wait goes on after the dialog is closed: the toast and the refresh still come', async () => {
  const d = await openDevices({ list_devices: { answer: DEVICES }, start_pairing: { answer: PAIRING },
                                wait_for_pairing: { answer: 'Kitchen tablet', hold: true } });
  button('Add a device').click();
  await settle();
  d.close();
  assert.equal($('.dialog'), null);
  bridge.pending.shift()();
  await settle();
  assert.deepEqual(toasts(), [['Kitchen tablet was added to your DoveCask.', 'ok']]);
  assert.equal(refreshes, 1);
});

test('a failed start or wait is an error toast; the button comes back', async () => {
  for (const [start, wait, shown] of [
    [{ sentence: 'Only your main computer can add or remove devices and make recovery cards.' }, { answer: 'x' },
     'Only your main computer can add or remove devices and make recovery cards.'],
    [{ answer: PAIRING }, { sentence: 'Pairing was cancelled.' }, 'Pairing was cancelled.'],
  ]) {
    resetPage();
    await openDevices({ list_devices: { answer: DEVICES }, start_pairing: start, wait_for_pairing: wait });
    button('Add a device').click();
    await settle();
    assert.deepEqual(toasts(), [[shown, 'error']]);
    assert.equal(button('Add a device').disabled, false);
    assert.equal(refreshes, 0);
  }
});

test('the code is always split after its third character', () => {
  const cases = [['123456', '123 456'], ['000001', '000 001'], ['12345', '123 45']];
  for (const [code, shown] of cases) assert.equal(groupedCode(code), shown);
});

test('recovery PINs: six or more ASCII digits', () => {
  const cases = [['123456', true], ['1234567890', true], ['12345', false], [' 123456', false], ['1234567a', false],
                 ['１２３４５６', false], ['', false]];
  for (const [pin, ok] of cases) assert.equal(goodPin(pin), ok, pin);
});

async function openRecovery(commands) {
  bridge.set(commands);
  const d = recoveryDialog({ refresh });
  await settle();
  return d;
}

const KIT = { card: 'DC-ABCD-EFGH-1234', email: 'DCC-sealed-text' };

test('the recovery dialog: texts; a short or mismatched PIN never reaches make_recovery_kit', async () => {
  await openRecovery({ make_recovery_kit: { answer: KIT } });
  assert.equal(text('.dialog h2'), 'Recovery');
  assert.equal(text('.dialog .lead'), 'If this computer is lost, any two of these three pieces bring your vault back:');
  assert.deepEqual($$('.pieces li').map((li) => li.textContent), [
    'This computer keeps one piece.', 'A recovery card to print and keep at home, or on your Barrowen.',
    'A recovery email to send to yourself. It only opens with a PIN you choose now.']);
  const [first, second] = $$('.dialog input');
  assert.deepEqual([first.placeholder, first.type, second.placeholder, second.type],
                   ['Recovery PIN (6+ digits)', 'password', 'Type it again', 'password']);
  for (const [a, b, message] of [['12345', '12345', 'Choose a PIN with at least 6 digits.'],
                                 ['１２３４５６', '１２３４５６', 'Choose a PIN with at least 6 digits.'],
                                 ['123456', '123457', 'The two PINs are different.']]) {
    type(first, a);
    type(second, b);
    button('Make my recovery card').click();
    await settle();
    assert.equal(text('.dialog .error'), message);
  }
  assert.equal(bridge.calls.length, 0);
});

test('a failed make_recovery_kit: its text under the fields, the button back', async () => {
  await openRecovery({ make_recovery_kit: { sentence: 'Your vault is locked. Unlock it first.', hold: true } });
  const [first, second] = $$('.dialog input');
  type(first, '246810');
  type(second, '246810');
  button('Make my recovery card').click();
  await settle();
  assert.equal(button('Making your card…').disabled, true);
  bridge.pending.shift()();
  await settle();
  assert.equal(text('.dialog .error'), 'Your vault is locked. Unlock it first.');
  assert.equal(button('Make my recovery card').disabled, false);
  assert.equal(refreshes, 0);
});

test('the result view: the honest lead, the card in groups, copy and print, the e-mail text; a refresh', async () => {
  await openRecovery({ make_recovery_kit: { answer: KIT } });
  const [first, second] = $$('.dialog input');
  type(first, '246810');
  type(second, '246810');
  button('Make my recovery card').click();
  await settle();
  assert.deepEqual(bridge.calls, [{ cmd: 'make_recovery_kit', args: { pin: '246810' } }]);
  assert.equal(refreshes, 1);
  assert.equal($$('.dialog input').length, 0);
  // A new set of pieces leaves the older card and e-mail able to restore the vault together.
  assert.equal(text('.dialog .lead'), 'Your recovery pieces are ready. Destroy your older recovery card and delete your ' +
                                      'older recovery email: together they can still restore your vault.');
  assert.ok(!$('.dialog-body').textContent.includes('no longer work'));
  assert.deepEqual($$('.dialog h3').map((h) => h.textContent), ['1 · Recovery card', '2 · Recovery email']);
  assert.equal(text('.recovery-title'), 'DoveCask Recovery Card');
  assert.deepEqual($$('.card-groups .group').map((g) => g.textContent), ['DC', 'ABCD', 'EFGH', '1234']);
  assert.equal(text('.card-note'), 'Keep this card somewhere safe at home. With your recovery email and PIN, it restores your vault.');
  assert.deepEqual($$('.dialog .hint').map((h) => h.textContent), [
    "Send this text to your own email address. It's locked with your PIN, so it's useless to anyone else.",
    "Remember your PIN. DoveCask can't remind you of it."]);
  const mail = $('.dialog textarea');
  assert.deepEqual([mail.value, mail.getAttribute('rows'), mail.hasAttribute('readonly')], ['DCC-sealed-text', '4', true]);
  const written = [];
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => written.push(t) }, configurable: true });
  const copies = $$('.dialog button').filter((b) => b.textContent === 'Copy');
  copies[0].click();
  await settle();
  copies[1].click();
  await settle();
  assert.deepEqual(written, ['DC-ABCD-EFGH-1234', 'DCC-sealed-text']);
  let printed = 0;
  globalThis.print = () => printed++;
  button('Print').click();
  assert.equal(printed, 1);
});
