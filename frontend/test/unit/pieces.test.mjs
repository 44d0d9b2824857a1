import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { $, $$, clock, key, resetPage, settle, type, window } from './support/page.mjs';

const { useClock } = await import('../../src/clock.js');
const { errorText } = await import('../../src/ui/errors.js');
const { toast, busy, dialog, nameDialog, copyButton } = await import('../../src/ui/pieces.js');

useClock(clock);
beforeEach(() => {
  resetPage();
  clock.reset();
});

test('error text: a string as it is, an error its message, anything else the fallback', () => {
  const fallback = 'Something went wrong. Please try again.';
  const cases = [
    ['That didn\'t unlock your vault. Try again.', 'That didn\'t unlock your vault. Try again.'],
    ['', ''],
    [new Error('disk full'), 'disk full'],
    [new TypeError('x is not a function'), 'x is not a function'],
    [{ message: 'not an error object' }, fallback],
    [42, fallback],
    [null, fallback],
    [undefined, fallback],
    [['a'], fallback],
  ];
  for (const [value, expected] of cases) assert.equal(errorText(value), expected, String(value));
});

test('a toast fades from 4,200 ms and is gone at 4,800 ms', async () => {
  const cases = [
    ['Saved.', undefined, 'toast-info', 'status'],
    ['Your DoveCask is ready.', 'ok', 'toast-ok', 'status'],
    ['No disk.', 'error', 'toast-error', 'alert'],
  ];
  for (const [message, kind, cls, role] of cases) {
    resetPage();
    clock.reset();
    const node = toast(message, kind);
    assert.equal(node.parentNode, $('#toast-root'));
    assert.deepEqual([...node.classList], ['toast', cls]);
    assert.equal(node.getAttribute('role'), role);
    assert.equal(node.textContent, message);
    await clock.advance(4199);
    assert.equal(node.classList.contains('toast-out'), false);
    await clock.advance(1);
    assert.equal(node.classList.contains('toast-out'), true);
    await clock.advance(599);
    assert.equal(node.isConnected, true);
    await clock.advance(1);
    assert.equal(node.isConnected, false);
  }
});

test('a busy button is disabled with its busy text until the work settles, either way', async () => {
  for (const outcome of ['resolve', 'reject']) {
    const b = document.createElement('button');
    b.textContent = 'Use this PIN';
    let finish;
    const work = new Promise((ok, fail) => {
      finish = () => (outcome === 'resolve' ? ok('value') : fail('No.'));
    });
    const p = busy(b, 'Setting up…', () => work);
    assert.equal(b.disabled, true);
    assert.equal(b.textContent, 'Setting up…');
    finish();
    if (outcome === 'resolve') assert.equal(await p, 'value');
    else await assert.rejects(p, (e) => e === 'No.');
    assert.equal(b.disabled, false);
    assert.equal(b.textContent, 'Use this PIN');
  }
});

test('a dialog closes on its close button, Escape and the backdrop, not on a click inside', () => {
  const closers = {
    '✕': () => $('.dialog-head button').click(),
    Escape: () => key(document.body, 'Escape'),
    backdrop: () => $('.backdrop').dispatchEvent(new window.MouseEvent('click', { bubbles: true })),
  };
  for (const [how, closeIt] of Object.entries(closers)) {
    resetPage();
    let closed = 0;
    const { body } = dialog('Devices', { onClose: () => closed++ });
    const box = $('.dialog');
    assert.equal(box.getAttribute('role'), 'dialog');
    assert.equal(box.getAttribute('aria-modal'), 'true');
    assert.equal(document.getElementById(box.getAttribute('aria-labelledby')).textContent, 'Devices');
    assert.equal($('.dialog-head button').getAttribute('aria-label'), 'Close');
    assert.equal($('.dialog-head button').textContent, '✕');
    assert.equal(body.parentNode, box);
    box.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    body.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    key(document.body, 'Enter');
    assert.equal($$('#modal-root .backdrop').length, 1, how);
    closeIt();
    assert.equal($$('#modal-root .backdrop').length, 0, how);
    key(document.body, 'Escape');
    assert.equal(closed, 1, how);
  }
});

test('Escape closes the topmost dialog only', () => {
  dialog('First');
  dialog('Second');
  key(document.body, 'Escape');
  assert.deepEqual($$('.dialog h2').map((h) => h.textContent), ['First']);
});

test('the name dialog answers the trimmed text, null for empty or Cancel, nothing when closed', async () => {
  const cases = [
    ['the button', '  Taxes 2024  ', (d) => d.querySelector('.actions button.primary').click(), ['Taxes 2024']],
    ['Enter', 'Receipts', (f) => key(f, 'Enter'), ['Receipts']],
    ['an empty field', '   ', (d) => d.querySelector('.actions button.primary').click(), [null]],
    ['Cancel', 'Receipts', (d) => d.querySelector('.actions button.secondary').click(), [null]],
    ['✕', 'Receipts', () => $('.dialog-head button').click(), []],
    ['Escape', 'Receipts', () => key(document.body, 'Escape'), []],
    ['the backdrop', 'Receipts', () => $('.backdrop').dispatchEvent(new window.MouseEvent('click', { bubbles: true })), []],
  ];
  for (const [how, value, act, expected] of cases) {
    resetPage();
    clock.reset();
    const answers = [];
    const { field } = nameDialog({ title: 'New folder', placeholder: 'Folder name', action: 'Create' }, (a) => answers.push(a));
    assert.equal(field.getAttribute('placeholder'), 'Folder name');
    assert.deepEqual($$('.actions button').map((b) => b.textContent), ['Cancel', 'Create']);
    await clock.advance(29);
    assert.notEqual(document.activeElement, field);
    await clock.advance(1);
    assert.equal(document.activeElement, field, how);
    type(field, value);
    act(how === 'Enter' ? field : $('.dialog'));
    assert.deepEqual(answers, expected, how);
    assert.equal($$('.backdrop').length, 0, how);
  }
});

test('the name dialog takes the first answer only', () => {
  const answers = [];
  const { field } = nameDialog({ title: 'Rename', placeholder: 'Name', action: 'Save' }, (a) => answers.push(a));
  type(field, 'A');
  const save = $('.actions button.primary');
  const cancel = $('.actions button.secondary');
  save.click();
  key(field, 'Enter');
  cancel.click();
  assert.deepEqual(answers, ['A']);
});

test('the copy button writes its text and shows "Copied" for 1,500 ms', async () => {
  const written = [];
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => written.push(t) }, configurable: true });
  const b = copyButton(() => 'DC-AAAA-BBBB');
  assert.equal(b.textContent, 'Copy');
  b.click();
  await settle();
  assert.deepEqual(written, ['DC-AAAA-BBBB']);
  assert.equal(b.textContent, 'Copied');
  await clock.advance(1499);
  assert.equal(b.textContent, 'Copied');
  await clock.advance(1);
  assert.equal(b.textContent, 'Copy');
  assert.equal(copyButton('x', 'Copy the text').textContent, 'Copy the text');
});
