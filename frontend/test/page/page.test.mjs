// The page's screens driven as a user would, from one table of scenarios, in headless Chromium (chromedriver,
// the built page from a loopback server, the bridge faked by a script installed before the page runs, the
// virtual authenticator for passkeys) and in the real window (WebKitWebDriver and tools/shell_harness under
// Xvfb). DC_PAGE_DRIVERS names the drivers to run ("chromium", "webkit"); each skips saying what it misses.
// Screenshots of every screen go to DC_SHOT_DIR. DC_PAGE_ONLY (a regular expression) runs only the scenarios whose
// names match.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './server.mjs';
import { startChromium, CHROMIUM } from './chromium.mjs';
import { fakeBridgeSource } from './fake-bridge.mjs';
import { startRig } from '../webdriver/rig.mjs';
import { WebDriverError } from '../webdriver/client.mjs';

const dist = process.env.DC_PAGE_DIST;
const harness = process.env.DC_SHELL_HARNESS;
const shotDir = process.env.DC_SHOT_DIR ?? join(tmpdir(), 'dc-page-shots');
const drivers = (process.env.DC_PAGE_DRIVERS ?? 'chromium,webkit').split(',');

function have(cmd) {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const WELCOME = { app_status: { answer: { stage: 'welcome', unlock: null } } };
const PIN_SETTINGS = { method: 'pin', credentialId: null, prfSalt: null, deviceName: 'Kitchen laptop' };
const locked = (unlock) => ({ app_status: { answer: { stage: 'locked', unlock } } });
const HOSTILE = `<img src=x onerror="document.title='pwned'">`;
const FALLBACK = 'Something went wrong. Please try again.';
const PRF_AUTHENTICATOR = { protocol: 'ctap2', ctap2Version: 'ctap2_1', transport: 'internal', hasResidentKey: true,
                            hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true,
                            hasPrf: true };

// --- what the scenarios do on a page

const q = JSON.stringify;
const textOf = (d, selector) => d.session.execute('return document.querySelector(arguments[0])?.textContent ?? null;', [selector]);
const waitText = (d, selector, expected) =>
  d.session.until('return document.querySelector(args[0])?.textContent === args[1];', [selector, expected]);
const waitFor = (d, selector) => d.session.until('return !!document.querySelector(args[0]);', [selector]);
// Presses a shown button by its label. The press is the element's own click, dispatched from a script: a driver's
// simulated pointer click waits for the page to settle, and on a loaded machine WebKitWebDriver can give up on a
// click whose command replaces the screen meanwhile.
async function clickButton(d, label) {
  const found = await d.session.command('POST', '/element',
                                        { using: 'xpath', value: `//button[normalize-space(.)=${q(label)}]` });
  const shown = await d.session.execute(
    'const b = arguments[0]; if (!b.getClientRects().length || getComputedStyle(b).visibility === "hidden") return false;' +
    ' b.click(); return true;', [found]);
  assert.equal(shown, true, `the button ${q(label)} is not shown`);
}
// The chooser has asked the platform about passkeys: one of its two blocks is showing.
const chooserReady = (d) =>
  d.session.until('return !document.querySelector(".pin-form").hidden || !document.querySelector(".passkey").hidden;');
async function choosePin(d, first, second = first) {
  await d.session.type('.pin-form input[name=pin]', first);
  await d.session.type('.pin-form input[name=pin-again]', second);
  await clickButton(d, 'Use this PIN');
}
async function pinCreate(d, open = 'Create Your DoveCask') {
  await waitText(d, 'h1', 'Your papers, safe at home.');
  await clickButton(d, open);
  await chooserReady(d);
}
const lastCall = async (d, cmd) => (await d.calls()).filter((c) => c.cmd === cmd).at(-1);
// Enter in a field. Should the driver give up on the simulated key ("unknown error"), it is pressed again only
// when the page made no call meanwhile.
async function pressEnter(d, selector) {
  const before = (await d.calls()).length;
  try {
    await d.session.keys(selector, '\uE007');
  } catch (e) {
    if (e.error !== 'unknown error') throw e;
    await new Promise((r) => setTimeout(r, 500));
    if ((await d.calls()).length === before) await d.session.keys(selector, '\uE007');
  }
}

// Records when the next toast appears, starts fading and goes.
// The time shown is taken as the toast root receives it, before its timers start (the root's own append,
// wrapped for the test); the observer only notices the later changes.
const watchToast = (d) => d.session.run(`
  window.toastTimes = {};
  const toastRoot = document.getElementById('toast-root');
  const append = toastRoot.append.bind(toastRoot);
  toastRoot.append = (...nodes) => {
    window.toastTimes.added ??= performance.now();
    return append(...nodes);
  };
  new MutationObserver((changes) => {
    for (const c of changes) {
      for (const n of c.addedNodes) {
        if (!n.classList?.contains('toast') || window.toastTimes.text) continue;
        window.toastTimes.text = n.textContent;
        window.toastTimes.classes = n.className;
        new MutationObserver(() => {
          if (n.classList.contains('toast-out') && !window.toastTimes.out) window.toastTimes.out = performance.now();
        }).observe(n, { attributes: true });
      }
      for (const n of c.removedNodes) if (n.classList?.contains('toast')) window.toastTimes.removed = performance.now();
    }
  }).observe(document.getElementById('toast-root'), { childList: true });
  return true;`);

// --- the workspace and its dialogs: each starts at the lock screen, puts a clock under the page's poll and unlocks

const OPEN = { stage: 'open', unlock: PIN_SETTINGS };
const LOCKED = { stage: 'locked', unlock: PIN_SETTINGS };
const FOLDERS = [{ id: 'd1', name: 'Receipts' }, { id: 'd2', name: 'Documents' }, { id: 'd3', name: 'IDs' }];
const DOT_PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const wsFile = (id, more = {}) => ({ id, folderId: 'd1', folder: 'Receipts', name: `${id}.pdf`, mime: 'application/pdf', tags: [],
                                     size: 1536, modifiedMs: 1700000000000, hasPreview: false, ...more });
const wsDoc = (f, text = '') => ({ id: f.id, name: f.name, folder: f.folder, tags: f.tags, text });
const FRIDGE = wsFile('fridge', { name: 'Fridge receipt.pdf', tags: ['warranty', 'kitchen'], size: 5452595 });
const LEASE = wsFile('lease', { name: 'Lease 2024.pdf', folderId: 'd2', folder: 'Documents', tags: ['home'], size: 1023,
                                modifiedMs: 1690000000000 });
const PHOTO = wsFile('photo', { name: 'passport scan.jpeg', mime: 'application/octet-stream', folderId: 'd3', folder: 'IDs',
                                hasPreview: true, modifiedMs: 1680000000000 });
const README = wsFile('readme', { name: 'README', mime: 'application/octet-stream', folderId: 'd2', folder: 'Documents',
                                  modifiedMs: 1670000000000 });
const HEALTHY = { devices: 2, connected: 1, recoveryReady: false, mainDevice: true };

// The bridge's script of an open vault behind a lock screen; `more` adds or replaces commands.
function vaultScript({ files = [], docs, health = HEALTHY, ...more } = {}, dialogAnswers = []) {
  return {
    commands: {
      app_status: [{ answer: LOCKED }, { answer: OPEN }],
      unlock: { answer: null },
      list_folders: { answer: FOLDERS },
      list_files: files.some((f) => 'answer' in f) ? files : { answer: files },
      health: Array.isArray(health) ? health : { answer: health },
      search_documents: { answer: docs ?? files.map((f) => wsDoc(f)) },
      preview: { answer: DOT_PNG },
      lock: { answer: null },
      ...more,
    },
    dialog_answers: dialogAnswers,
  };
}

// The poll's clock: the page's 5,000 ms interval runs only when the test ticks it. Every toast's text is logged.
const installPollClock = (d) => d.session.run(`
  window.pollTimers = [];
  const realSet = window.setInterval;
  const realClear = window.clearInterval;
  window.setInterval = (fn, ms, ...rest) => {
    if (ms !== 5000) return realSet(fn, ms, ...rest);
    window.pollTimers.push({ fn, cleared: false });
    return -window.pollTimers.length;
  };
  window.clearInterval = (id) => (id < 0 ? (window.pollTimers[-id - 1].cleared = true) : realClear(id));
  window.toastLog = [];
  new MutationObserver((changes) => {
    for (const c of changes) for (const n of c.addedNodes) if (n.classList?.contains('toast')) window.toastLog.push(n.textContent);
  }).observe(document.getElementById('toast-root'), { childList: true });
  return true;`);
const tickPoll = (d) => d.session.execute('for (const t of window.pollTimers) if (!t.cleared) t.fn(); return window.pollTimers.filter((t) => !t.cleared).length;');
const toastLog = (d) => d.session.execute('return window.toastLog;');
const count = async (d, cmd) => (await d.calls()).filter((c) => c.cmd === cmd).length;
async function untilCalls(d, cmd, n) {
  for (let i = 0; i < 400; i++) {
    if ((await count(d, cmd)) >= n) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`${cmd} was not called ${n} times: ${JSON.stringify((await d.calls()).map((c) => c.cmd))}`);
}
const cardNames = (d) => d.session.execute('return [...document.querySelectorAll(".file-card .file-name")].map((n) => n.textContent);');
const sideItems = (d) => d.session.execute('return [...document.querySelectorAll(".sidebar .side-item")].map((n) => n.textContent);');
const untilCards = (d, names) =>
  d.session.until('return JSON.stringify([...document.querySelectorAll(".file-card .file-name")].map((n) => n.textContent)) === args[0];',
                  [JSON.stringify(names)]);
async function unlockInto(d) {
  await waitText(d, 'h1', 'DoveCask is locked');
  await installPollClock(d);
  await d.session.type('input[name=pin]', '123456');
  await clickButton(d, 'Unlock');
  await waitFor(d, '.workspace');
  await d.session.until('return window.pollTimers.filter((t) => !t.cleared).length === 1;');
}
async function clickSide(d, label) {
  assert.equal(await d.session.execute(
    'const b = [...document.querySelectorAll(".side-item")].find((x) => x.textContent === arguments[0]); b?.click(); return !!b;',
    [label]), true, label);
}
// WebDriver's view of the browser's own confirmation box: its text, then accepted.
async function acceptConfirm(d) {
  for (let i = 0; i < 200; i++) {
    try {
      const message = await d.session.alertText();
      await d.session.acceptAlert();
      return message;
    } catch (e) {
      if (!(e instanceof WebDriverError) || e.error !== 'no such alert') throw e;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
  throw new Error('no confirmation box');
}

function workspaceScenarios() {
  return [
    {
      name: 'the workspace of an empty vault: "Drop files here", All files 0 and the folders',
      drivers: BOTH,
      script: vaultScript({ health: { devices: 0, connected: 0, recoveryReady: false, mainDevice: true } }),
      async run(d) {
        await unlockInto(d);
        await waitText(d, '.empty strong', 'Drop files here');
        assert.deepEqual(await sideItems(d), ['All files0', 'Receipts0', 'Documents0', 'IDs0', '+ New folder']);
        assert.equal(await textOf(d, '.content-meta'), '0 files');
        await d.session.until('return document.querySelectorAll(".badge").length === 3;');
        assert.equal(await textOf(d, '.badges'), 'Locked & LocalOnly this computerSet up recovery');
        await d.shot('workspace-empty');
      },
    },
    {
      name: 'a new file is listed after the next poll with its counts and in the index; searching shows snippets',
      drivers: BOTH,
      script: vaultScript({
        files: [{ answer: [FRIDGE, LEASE, README] }, { answer: [FRIDGE, LEASE, PHOTO, README] }],
        search_documents: [
          { answer: [wsDoc(FRIDGE, 'Fridge bought at Hallow Store. The warranty runs until 2027.'), wsDoc(LEASE, 'Rent is due monthly.'), wsDoc(README)] },
          { answer: [wsDoc(FRIDGE, 'Fridge bought at Hallow Store. The warranty runs until 2027.'), wsDoc(LEASE, 'Rent is due monthly.'),
                     wsDoc(PHOTO, 'Passport of Ada Example, valid until 2031.'), wsDoc(README)] },
        ],
      }),
      async run(d) {
        await unlockInto(d);
        await untilCards(d, ['Fridge receipt.pdf', 'Lease 2024.pdf', 'README']);
        assert.equal(await count(d, 'list_files'), 1);
        assert.equal(await tickPoll(d), 1);
        await untilCards(d, ['Fridge receipt.pdf', 'Lease 2024.pdf', 'passport scan.jpeg', 'README']);
        await d.session.until('return document.querySelector(".file-card:nth-child(3) .thumb img")?.complete;');
        assert.equal(await textOf(d, '.content-meta'), '4 files');
        assert.deepEqual(await sideItems(d), ['All files4', 'Receipts1', 'Documents2', 'IDs1', '+ New folder', '#home1',
                                              '#kitchen1', '#warranty1']);
        assert.deepEqual(await d.session.execute('return [...document.querySelectorAll(".file-card")].map((c) => [c.querySelector(".kind")?.textContent ?? "img", c.querySelector(".file-meta").textContent.split(" · ")[1]]);'),
                         [['PDF', '5.2 MB'], ['PDF', '1023 B'], ['img', '2 KB'], ['FILE', '2 KB']]);
        await untilCalls(d, 'search_documents', 2);
        await d.shot('workspace-full');
        await d.session.type('input.search', 'passport');
        await untilCards(d, ['passport scan.jpeg']);
        await d.session.type('input.search', 'warranty');
        await untilCards(d, ['Fridge receipt.pdf']);
        assert.equal(await textOf(d, '.content-title'), 'Results for “warranty”');
        assert.match(await textOf(d, '.content-meta'), /^1 file · found in [1-9]\d* ms on this computer$/);
        assert.deepEqual(await d.session.execute('return [...document.querySelectorAll(".snippet mark")].map((m) => m.textContent);'), ['warranty']);
        await d.shot('workspace-searching');
        // Ctrl+K from elsewhere focuses the field.
        await d.session.execute('document.querySelector(".side-item").focus(); return true;');
        await d.session.command('POST', '/actions', { actions: [{ type: 'key', id: 'kb', actions: [
          { type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: 'k' }, { type: 'keyUp', value: 'k' }, { type: 'keyUp', value: '\uE009' }] }] });
        await d.session.until('return document.activeElement === document.querySelector("input.search");');
      },
    },
    {
      name: 'two identical polls redraw only the badges',
      drivers: BOTH,
      script: vaultScript({ files: [FRIDGE, LEASE] }),
      async run(d) {
        await unlockInto(d);
        await untilCards(d, ['Fridge receipt.pdf', 'Lease 2024.pdf']);
        await untilCalls(d, 'search_documents', 1);
        await d.session.execute(`
          window.changes = { badges: 0, other: 0 };
          const badges = document.querySelector('.badges');
          new MutationObserver((records) => {
            for (const r of records) badges.contains(r.target) ? window.changes.badges++ : window.changes.other++;
          }).observe(document.querySelector('.workspace'), { childList: true, subtree: true, characterData: true, attributes: true });
          return true;`);
        await tickPoll(d);
        await untilCalls(d, 'health', 2);
        await d.session.until('return window.changes.badges >= 1;');
        await tickPoll(d);
        await untilCalls(d, 'health', 3);
        await d.session.until('return window.changes.badges >= 2;');
        const changes = await d.session.run('await new Promise((r) => setTimeout(r, 100)); return window.changes;');
        assert.equal(changes.value.other, 0);
        assert.equal(await count(d, 'search_documents'), 1);
        assert.equal(await count(d, 'list_files'), 3);
      },
    },
    {
      name: 'adding while a tag is current goes to "Documents" with the typed tags',
      drivers: BOTH,
      script: vaultScript({ files: [FRIDGE, LEASE], import_paths: { answer: [wsFile('new')] } }, [['/home/u/Bills/gas.pdf']]),
      async run(d) {
        await unlockInto(d);
        await untilCards(d, ['Fridge receipt.pdf', 'Lease 2024.pdf']);
        await clickSide(d, '#warranty1');
        await waitText(d, '.content-title', '#warranty');
        await d.session.type('.tags-field', 'bills, gas ,');
        await clickButton(d, 'Add files');
        await untilCalls(d, 'import_paths', 1);
        assert.deepEqual((await lastCall(d, 'import_paths')).args,
                         { paths: ['/home/u/Bills/gas.pdf'], folderId: 'd2', tags: ['bills', 'gas'] });
        await d.session.until('return window.toastLog.length === 2;');
        assert.deepEqual(await toastLog(d), ['Adding 1 file to Documents…', '1 file added and encrypted.']);
        await untilCalls(d, 'list_files', 2);
      },
    },
    {
      name: 'after lock and unlock one drop of two files calls import_paths once with one "Adding" toast',
      drivers: BOTH,
      script: vaultScript({
        files: [FRIDGE],
        app_status: [{ answer: LOCKED }, { answer: OPEN }, { answer: LOCKED }, { answer: OPEN }],
        // The first poll of the second workspace drops two files (once: the last entry repeats).
        health: [{ answer: HEALTHY }, { answer: HEALTHY }, { answer: HEALTHY, drop: ['/home/u/a.pdf', '/home/u/b c.pdf'] },
                 { answer: HEALTHY }],
        import_paths: { answer: [wsFile('a'), wsFile('b')] },
      }),
      async run(d) {
        await unlockInto(d);
        await untilCards(d, ['Fridge receipt.pdf']);
        await clickButton(d, 'Lock');
        await waitText(d, 'h1', 'DoveCask is locked');
        assert.equal(await count(d, 'lock'), 1);
        await d.session.type('input[name=pin]', '123456');
        await clickButton(d, 'Unlock');
        await waitFor(d, '.workspace');
        await untilCalls(d, 'health', 2);
        await d.session.until('return window.pollTimers.filter((t) => !t.cleared).length === 1;');
        await tickPoll(d);
        await untilCalls(d, 'import_paths', 1);
        await d.session.until('return window.toastLog.length === 2;');
        const log = await d.session.run('await new Promise((r) => setTimeout(r, 300)); return window.toastLog;');
        assert.deepEqual(log.value, ['Adding 2 files to Documents…', '2 files added and encrypted.']);
        assert.equal(await count(d, 'import_paths'), 1);
        assert.deepEqual((await lastCall(d, 'import_paths')).args,
                         { paths: ['/home/u/a.pdf', '/home/u/b c.pdf'], folderId: 'd2', tags: [] });
      },
    },
    {
      name: 'a drop on the lock screen: the "Adding" toast, then the locked sentence',
      drivers: BOTH,
      script: vaultScript({
        files: [FRIDGE],
        app_status: [{ answer: LOCKED }, { answer: OPEN }, { answer: LOCKED }],
        unlock: [{ answer: null }, { sentence: "That didn't unlock your vault. Try again.", drop: ['/home/u/late.pdf'] }],
        import_paths: { sentence: 'Your vault is locked. Unlock it first.' },
      }),
      async run(d) {
        await unlockInto(d);
        await untilCards(d, ['Fridge receipt.pdf']);
        await clickButton(d, 'Lock');
        await waitText(d, 'h1', 'DoveCask is locked');
        await d.session.type('input[name=pin]', '000000');
        await clickButton(d, 'Unlock');
        await untilCalls(d, 'import_paths', 1);
        await d.session.until('return window.toastLog.length === 2;');
        assert.deepEqual(await toastLog(d), ['Adding 1 file to Documents…', 'Your vault is locked. Unlock it first.']);
        assert.equal(await textOf(d, 'h1'), 'DoveCask is locked');
      },
    },
    {
      name: 'save a copy through the dialog queue',
      drivers: BOTH,
      script: vaultScript({ files: [LEASE], export_file: { answer: null } }, [['/home/u/Desktop/Lease copy.pdf']]),
      async run(d) {
        await unlockInto(d);
        await untilCards(d, ['Lease 2024.pdf']);
        await clickButton(d, 'Save a copy');
        await untilCalls(d, 'export_file', 1);
        assert.deepEqual((await lastCall(d, 'export_file')).args, { id: 'lease', destination: '/home/u/Desktop/Lease copy.pdf' });
        await d.session.until('return window.toastLog.length === 1;');
        assert.deepEqual(await toastLog(d), ['Saved a copy of Lease 2024.pdf.']);
      },
    },
    {
      name: 'devices: remove through the confirm; pairing shows "123 456" and the name added',
      drivers: BOTH,
      script: vaultScript({
        list_devices: [{ answer: [
          { id: 'aa', name: 'Kitchen laptop', thisDevice: true, removed: false, connected: false },
          { id: 'bb', name: HOSTILE, thisDevice: false, removed: false, connected: true },
          { id: 'cc', name: 'Old phone', thisDevice: false, removed: true, connected: false },
        ] }, { answer: [
          { id: 'aa', name: 'Kitchen laptop', thisDevice: true, removed: false, connected: false },
          { id: 'bb', name: HOSTILE, thisDevice: false, removed: true, connected: false },
          { id: 'cc', name: 'Old phone', thisDevice: false, removed: true, connected: false },
        ] }],
        remove_device: { answer: null },
        start_pairing: { answer: { code: '123456', invite: '123456-dcticketABCDEF', minutes: 10 } },
        wait_for_pairing: { answer: 'Study tablet', delay_ms: 1500 },
      }),
      async run(d) {
        await unlockInto(d);
        await clickButton(d, 'Devices');
        await d.session.until('return document.querySelectorAll(".device").length === 3;');
        assert.deepEqual(await d.session.execute('return [...document.querySelectorAll(".device")].map((r) => r.textContent);'),
                         ['Kitchen laptopThis computer', `${HOSTILE}ConnectedRemove`, 'Old phoneRemoved']);
        assert.equal(await d.session.execute('return document.querySelectorAll("img[src=x]").length;'), 0);
        await d.shot('devices');
        await d.session.execute('document.querySelector(".device .danger").click(); return true;').catch(() => {});
        assert.equal(await acceptConfirm(d),
                     `Remove “${HOSTILE}” from your DoveCask? Use this if it was lost or sold. It won't be able to sync any more.`);
        await untilCalls(d, 'remove_device', 1);
        assert.deepEqual((await lastCall(d, 'remove_device')).args, { id: 'bb' });
        await d.session.until('return document.querySelectorAll(".device.removed").length === 2;');
        await clickButton(d, 'Add a device');
        await waitText(d, '.pair-code', '123 456');
        assert.equal(await d.session.execute('return document.querySelector(".pairing textarea").value;'), '123456-dcticketABCDEF');
        assert.equal(await d.session.execute('return [...document.querySelectorAll(".pairing p")].map((p) => p.textContent).join("|");'),
                     'On your other device, choose “I already use DoveCask on another computer” and paste this:|' +
                     'Check that it shows this code:|Valid for 10 minutes.|Waiting for your other device…');
        await d.shot('devices-pairing');
        await waitText(d, '.pair-status', 'Study tablet was added.');
        await d.session.until('return window.toastLog.includes("Study tablet was added to your DoveCask.");');
        assert.equal(await count(d, 'wait_for_pairing'), 1);
      },
    },
    {
      name: 'recovery: a five-digit or mismatched PIN never reaches the command; the card printed alone',
      drivers: BOTH,
      script: vaultScript({ make_recovery_kit: { answer: { card: 'DC-7K2M-QX9P-4HTR-WB3N-8FJD', email: 'DCC-AbCdEf0123456789' } } }),
      async run(d) {
        await unlockInto(d);
        await d.session.until('return !!document.querySelector("button.badge-action");');
        await d.session.execute('document.querySelector("button.badge-action").click(); return true;');
        await waitText(d, '.dialog h2', 'Recovery');
        for (const [a, b, message] of [['12345', '12345', 'Choose a PIN with at least 6 digits.'],
                                       ['246810', '246811', 'The two PINs are different.']]) {
          await d.session.type('input[name=recovery-pin]', a);
          await d.session.type('input[name=recovery-pin-again]', b);
          await clickButton(d, 'Make my recovery card');
          await waitText(d, '.dialog .error', message);
        }
        assert.equal(await count(d, 'make_recovery_kit'), 0);
        await d.shot('recovery');
        await d.session.type('input[name=recovery-pin]', '246810');
        await d.session.type('input[name=recovery-pin-again]', '246810');
        await clickButton(d, 'Make my recovery card');
        await waitFor(d, '.recovery-card');
        assert.deepEqual((await lastCall(d, 'make_recovery_kit')).args, { pin: '246810' });
        assert.equal(await textOf(d, '.dialog .lead'), 'Your recovery pieces are ready. Destroy your older recovery card and ' +
                                                       'delete your older recovery email: together they can still restore your vault.');
        assert.deepEqual(await d.session.execute('return [...document.querySelectorAll(".card-groups .group")].map((g) => g.textContent);'),
                         ['DC', '7K2M', 'QX9P', '4HTR', 'WB3N', '8FJD']);
        await d.shot('recovery-result');
        await d.printed();
      },
    },
  ];
}

// --- the AI drawer: each unlocks into a workspace holding a plumber's invoice and opens "✦ Ask AI"

const AI_LOCAL = { mode: 'local', ready: true, answerer: 'Ollama · llama3.2', problem: null };
const AI_EXTERNAL = { mode: 'external', ready: true, answerer: 'OpenAI · gpt-4o-mini', problem: null };
const AI_NOT_READY = { mode: 'local', ready: false, answerer: '', problem: 'No AI app is running on this computer.' };
const AI_SETTINGS = { provider: 'openai', localUrl: '', localModel: '', openaiModel: 'gpt-4o-mini',
                      anthropicModel: 'claude-sonnet-5-5', hasOpenaiKey: true, hasAnthropicKey: false };
const INVOICE = wsFile('invoice', { name: 'Apex-Plumbing-Invoice.pdf', tags: ['home'] });
const POLICY = wsFile('policy', { name: 'Car insurance.pdf', folderId: 'd2', folder: 'Documents' });
const INVOICE_TEXT = 'Apex Plumbing invoice. Total paid: $340.00 for the kitchen sink repair on March 3, 2024.';
const RUN_121 = 'y'.repeat(121);
const drawerScript = (more) => vaultScript({
  files: [INVOICE, POLICY],
  docs: [wsDoc(INVOICE, INVOICE_TEXT), wsDoc(POLICY, 'Policy expires June 30, 2025.')],
  ai_forget: { answer: null },
  ...more,
});
async function openAsk(d) {
  await unlockInto(d);
  await untilCards(d, ['Apex-Plumbing-Invoice.pdf', 'Car insurance.pdf']);
  await untilCalls(d, 'search_documents', 1);
  await clickButton(d, '✦ Ask AI');
  await waitFor(d, 'aside.ai-drawer .badge');
}
const drawerEntries = (d) => d.session.execute(
  'return [...document.querySelectorAll(".ai-entry")].map((e) => [e.querySelector(".ai-q").textContent, ' +
  '(e.querySelector(".ai-answer") ?? e.querySelector(".ai-note")).textContent]);');
async function askInDrawer(d, question) {
  await d.session.type('.ai-drawer textarea', question);
  await clickButton(d, 'Ask');
}

function drawerScenarios() {
  return [
    {
      name: 'the AI drawer: the set-up view while no AI is connected, "Check again" finds one on this computer',
      drivers: BOTH,
      script: drawerScript({ ai_status: [{ answer: AI_NOT_READY }, { answer: AI_LOCAL }] }),
      async run(d) {
        await openAsk(d);
        await waitText(d, '.ai-setup h3', 'Connect an AI assistant');
        assert.equal(await textOf(d, '.ai-head .badge'), 'Not connected');
        assert.equal(await textOf(d, '.ai-warning'), 'No AI app is running on this computer.');
        assert.ok(await d.session.execute('const r = document.querySelector("aside.ai-drawer").getBoundingClientRect(); ' +
                                          'return r.width <= 460 && Math.round(r.right) === window.innerWidth;'));
        await d.shot('drawer-setup');
        await clickButton(d, 'Check again');
        await waitText(d, '.ai-head .badge', 'Airtight · On This Computer');
        await waitFor(d, '.ai-chat');
        await d.session.until('return document.activeElement === document.querySelector(".ai-drawer textarea");');
        assert.equal(await d.session.execute('return document.querySelector(".ai-drawer input[type=checkbox]").checked;'), false);
        assert.equal(await count(d, 'ai_status'), 2);
      },
    },
    {
      name: 'the AI drawer: preview then send, chips and markup as text, preview then cancel, no match, "✕" keeps, lock empties',
      drivers: BOTH,
      script: drawerScript({
        ai_status: { answer: AI_EXTERNAL },
        ai_ask: { answer: { answer: `You paid $340.00 to Apex [Apex-Plumbing-Invoice.pdf] for the sink. ${HOSTILE} [${RUN_121}]`,
                            answerer: 'OpenAI · gpt-4o-mini', mode: 'external',
                            sent: [{ name: 'Apex-Plumbing-Invoice.pdf', text: INVOICE_TEXT }] } },
      }),
      async run(d) {
        await openAsk(d);
        await waitFor(d, '.ai-chat');
        assert.equal(await textOf(d, '.ai-head .badge'), 'External AI · Excerpts Only');
        assert.equal(await d.session.execute('return document.querySelector(".ai-drawer input[type=checkbox]").checked;'), true);
        await askInDrawer(d, 'How much did I pay the plumber?');
        await d.session.until('return !document.querySelector(".ai-preview").hidden;');
        assert.equal(await count(d, 'ai_ask'), 0);
        assert.deepEqual(await d.session.execute('return [...document.querySelectorAll(".ai-preview .ai-excerpt-name")].map((n) => n.textContent);'),
                         ['Apex-Plumbing-Invoice.pdf']);
        assert.match(await textOf(d, '.ai-preview .hint'), /^Snippets sent to AI: 1 file, \d+ words\. Nothing else from your vault is sent\.$/);
        await clickButton(d, 'Send to AI');
        await waitFor(d, '.ai-answer');
        const asked = (await lastCall(d, 'ai_ask')).args;
        assert.equal(asked.question, 'How much did I pay the plumber?');
        assert.deepEqual(asked.excerpts.map((x) => x.name), ['Apex-Plumbing-Invoice.pdf']);
        const answer = await d.session.execute(`
          const a = document.querySelector('.ai-answer');
          return { nodes: [...a.childNodes].map((n) => [n.nodeName, n.textContent]),
                   tip: a.querySelector('.ai-cite').title, imgs: document.querySelectorAll('img[src=x]').length,
                   title: document.title };`);
        assert.deepEqual(answer.nodes, [['#text', 'You paid $340.00 to Apex '], ['SPAN', 'Apex-Plumbing-Invoice.pdf'],
                                        ['#text', ` for the sink. ${HOSTILE} [${RUN_121}]`]]);
        assert.deepEqual([answer.tip, answer.imgs, answer.title], ['From this file', 0, 'DoveCask']);
        assert.equal(await textOf(d, '.ai-entry details summary'), 'Snippets sent to AI: 1 file, 15 words');
        // A second question waits in the preview: the shot shows the chip above it.
        await askInDrawer(d, 'When does my car insurance expire?');
        await d.session.until('return !document.querySelector(".ai-preview").hidden;');
        await d.shot('drawer-chat');
        await clickButton(d, 'Cancel');
        await d.session.until('return document.querySelector(".ai-drawer textarea").value === "When does my car insurance expire?";');
        await askInDrawer(d, 'zebra xylophone quartz');
        await d.session.until('return document.querySelectorAll(".ai-entry").length === 2;');
        assert.equal(await count(d, 'ai_ask'), 1);
        assert.deepEqual((await drawerEntries(d))[1], ['zebra xylophone quartz',
          "Nothing in your vault matches that, so there's nothing to ask the AI about. Try other words, like a shop, a product or a year."]);
        await clickButton(d, '✕');
        await d.session.until('return document.querySelector("aside.ai-drawer").hidden;');
        await clickButton(d, '✦ Ask AI');
        await d.session.until('return !document.querySelector("aside.ai-drawer").hidden && !!document.querySelector(".ai-chat");');
        assert.equal((await drawerEntries(d)).length, 2);
        await clickButton(d, 'Lock');
        await waitFor(d, '.workspace');
        await d.session.until('return !document.querySelector("aside.ai-drawer");');
        await clickButton(d, '✦ Ask AI');
        await waitFor(d, '.ai-empty');
        assert.deepEqual(await drawerEntries(d), []);
      },
    },
    {
      name: 'the AI drawer settings: detection chips fill the fields, a typed key is sent once and shown nowhere',
      drivers: BOTH,
      script: drawerScript({
        ai_status: { answer: AI_EXTERNAL },
        ai_settings: { answer: AI_SETTINGS },
        ai_detect_local: { answer: [{ name: 'Ollama', url: 'http://127.0.0.1:11434', models: ['llama3.2', 'qwen2.5'] },
                                    { name: 'LM Studio', url: 'http://127.0.0.1:1234', models: [] }] },
        ai_save_settings: { answer: AI_SETTINGS },
      }),
      async run(d) {
        await openAsk(d);
        await waitFor(d, '.ai-chat');
        await clickButton(d, 'Settings');
        await waitFor(d, '.ai-settings');
        assert.equal(await textOf(d, '.ai-head h2'), 'AI Assistant');
        assert.equal(await d.session.execute('return document.querySelector("input[name=ai-provider]:checked").value;'), 'openai');
        await d.shot('drawer-settings');
        await d.session.execute('document.querySelector("input[name=ai-provider][value=local]").click(); return true;');
        await clickButton(d, 'Find AI apps on this computer');
        await waitFor(d, '.ai-model');
        assert.deepEqual(await d.session.execute('return [...document.querySelectorAll(".ai-server-name")].map((n) => n.textContent);'),
                         ['Ollama · http://127.0.0.1:11434', 'LM Studio · http://127.0.0.1:1234']);
        await clickButton(d, 'qwen2.5');
        assert.deepEqual(await d.session.execute('return [document.querySelector("input[name=localUrl]").value, document.querySelector("input[name=localModel]").value];'),
                         ['http://127.0.0.1:11434', 'qwen2.5']);
        await d.shot('drawer-settings-found');
        await d.session.execute('document.querySelector("input[name=ai-provider][value=openai]").click(); return true;');
        await d.session.type('input[name=openaiKey]', 'sk-page-secret-7f3a');
        await clickButton(d, 'Save');
        await waitFor(d, '.ai-chat');
        assert.deepEqual((await lastCall(d, 'ai_save_settings')).args.settings,
                         { provider: 'openai', localUrl: 'http://127.0.0.1:11434', localModel: 'qwen2.5', openaiModel: 'gpt-4o-mini',
                           anthropicModel: 'claude-sonnet-5-5', openaiKey: 'sk-page-secret-7f3a' });
        assert.equal(await count(d, 'ai_save_settings'), 1);
        const leaked = await d.session.execute(
          'return document.documentElement.outerHTML.includes("sk-page-secret") || ' +
          '[...document.querySelectorAll("input, textarea")].some((f) => f.value.includes("sk-page-secret"));');
        assert.equal(leaked, false);
      },
    },
  ];
}

// --- the scenarios: drivers, an optional authenticator (Chromium), the bridge's script, and the steps

const BOTH = ['chromium', 'webkit'];
const scenarios = [
  {
    name: 'welcome, then create with a PIN: refusals on the page, the exact call, the toast',
    drivers: BOTH,
    script: { commands: { ...WELCOME, create_vault: { answer: null, delay_ms: 400 } } },
    async run(d) {
      await waitText(d, 'h1', 'Your papers, safe at home.');
      await d.shot('welcome');
      await pinCreate(d);
      // No platform authenticator here: the PIN form alone, without the switch link.
      assert.equal(await d.session.run('return !!(await globalThis.PublicKeyCredential?.isUserVerifyingPlatformAuthenticatorAvailable?.());')
                     .then((r) => r.value), false);
      assert.equal(await d.session.execute('return document.querySelector(".passkey").hidden;'), true);
      await d.shot('create');
      const refusals = [
        ['12345', '12345', 'Choose a PIN with at least 6 digits.'],
        ['12345a', '12345a', 'Choose a PIN with at least 6 digits.'],
        ['123456', '654321', 'The two PINs are different.'],
      ];
      for (const [a, b, message] of refusals) {
        await choosePin(d, a, b);
        await waitText(d, '.chooser .error', message);
      }
      assert.deepEqual((await d.calls()).map((c) => c.cmd), ['app_status']);
      await watchToast(d);
      await choosePin(d, '123456');
      await d.session.until('return document.querySelector(".pin-form button")?.textContent === "Setting up…";');
      await waitFor(d, '.workspace');
      // The screen's calls, then the workspace's, which open with app_status.
      const calls = await d.calls();
      assert.deepEqual(calls.slice(0, 2), [
        { cmd: 'app_status', args: {} },
        { cmd: 'create_vault', args: { deviceName: 'My computer', unlock: { method: 'pin', secret: '123456' } } },
      ]);
      assert.deepEqual(calls[2], { cmd: 'app_status', args: {} });
      await d.shot('workspace-with-toast');
      const times = await d.session.until('return window.toastTimes.removed && window.toastTimes;');
      assert.equal(times.text, 'Your DoveCask is ready.');
      assert.equal(times.classes, 'toast toast-ok');
      // The timers start after the toast is shown and cannot fire early (1 ms for the clocks' rounding).
      assert.ok(times.out - times.added >= 4199, `toast-out after ${times.out - times.added} ms`);
      assert.ok(times.removed - times.added >= 4799, `removed after ${times.removed - times.added} ms`);
      assert.ok(times.out < times.removed);
    },
  },
  ...[['', 'My computer'], ['  Study PC  ', 'Study PC']].map(([typed, sent]) => ({
    name: `the device name ${q(typed)} is sent as ${q(sent)}`,
    drivers: BOTH,
    script: { commands: { ...WELCOME, create_vault: { answer: null } } },
    async run(d) {
      await pinCreate(d);
      await d.session.type('input[name=device-name]', typed);
      await choosePin(d, '123456');
      await waitFor(d, '.workspace');
      assert.equal((await lastCall(d, 'create_vault')).args.deviceName, sent);
    },
  })),
  {
    name: 'join: the pairing text as typed',
    drivers: BOTH,
    script: { commands: { ...WELCOME, join_vault: { answer: null } } },
    async run(d) {
      await pinCreate(d, 'I already use DoveCask on another computer');
      await waitText(d, 'h1', 'Add this computer');
      await d.shot('join');
      await d.session.type('textarea', '  123456-abc');
      await choosePin(d, '246810');
      await waitFor(d, '.workspace');
      assert.deepEqual((await lastCall(d, 'join_vault')).args,
                       { deviceName: 'My computer', invite: '  123456-abc', unlock: { method: 'pin', secret: '246810' } });
      await waitText(d, '.toast', 'This computer is now part of your DoveCask.');
    },
  },
  {
    name: 'restore with only the card and the e-mail: both card entries, no Barrowen',
    drivers: BOTH,
    script: { commands: { ...WELCOME, restore_vault: { answer: null } } },
    async run(d) {
      await pinCreate(d, 'Restore From Recovery Card');
      await waitText(d, 'h1', 'Restore From Recovery Card');
      await d.shot('restore');
      await d.session.type('textarea[placeholder="DC-XXXX-XXXX-…"]', 'DC-AAAA-BBBB ');
      await d.session.type('textarea[placeholder="DCC-…"]', 'DCC-xyz');
      await d.session.type('input[name=recovery-pin]', '2468');
      await choosePin(d, '123456');
      await waitFor(d, '.workspace');
      assert.deepEqual((await lastCall(d, 'restore_vault')).args, {
        deviceName: 'My computer',
        restore: { cards: ['DC-AAAA-BBBB ', ''], guardian: 'DCC-xyz', pin: '2468' },
        unlock: { method: 'pin', secret: '123456' },
      });
      await waitText(d, '.toast', 'Welcome back. Your vault is restored on this computer.');
    },
  },
  ...[
    ['a string', { sentence: "DoveCask's settings on this computer are damaged." }, "DoveCask's settings on this computer are damaged.", BOTH],
    ['anything else', { sentence: { code: 7 } }, FALLBACK, BOTH],
    ['an Error', { error: 'The bridge went away.' }, 'The bridge went away.', ['chromium']],
  ].map(([kind, entry, shown, which]) => ({
    name: `start-up fails with ${kind}: the error text alone`,
    drivers: which,
    script: { commands: { app_status: entry } },
    async run(d) {
      await waitFor(d, '#app p');
      assert.equal(await textOf(d, '#app'), shown);
      assert.equal(await d.session.execute('return document.querySelectorAll("#app button").length;'), 0);
      if (kind === 'a string') await d.shot('startup-error');
    },
  })),
  {
    name: 'outside text is never markup: a device name and an error text shown as text, no request made',
    drivers: BOTH,
    script: { commands: { ...locked({ ...PIN_SETTINGS, deviceName: HOSTILE }), unlock: { sentence: HOSTILE } } },
    async run(d) {
      await waitText(d, '.lead', `${HOSTILE} · Your files are encrypted on this computer.`);
      await d.session.type('input[name=pin]', '123456');
      await pressEnter(d, 'input[name=pin]');
      await waitText(d, '.error', HOSTILE);
      const seen = await d.session.run(`
        await new Promise((r) => setTimeout(r, 100));
        return { imgs: document.querySelectorAll('img[src=x]').length, title: document.title,
                 requested: performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname) };`);
      assert.equal(seen.value.imgs, 0);
      assert.equal(seen.value.title, 'DoveCask');
      assert.ok(!seen.value.requested.includes('/x'), JSON.stringify(seen.value.requested));
      if (d.requests) assert.ok(!d.requests.includes('/x'), JSON.stringify(d.requests));
    },
  },
  ...[
    ['a PIN', PIN_SETTINGS, 'pin'],
    ['a passkey without a PRF salt', { ...PIN_SETTINGS, method: 'passkey', credentialId: 'Y3JlZA', prfSalt: null }, 'pin'],
  ].map(([what, settings, form]) => ({
    name: `the lock screen for ${what}: the PIN form`,
    drivers: BOTH,
    script: { commands: locked(settings) },
    async run(d) {
      await waitText(d, 'h1', 'DoveCask is locked');
      assert.equal(form, 'pin');
      assert.deepEqual(await d.session.execute('return [...document.querySelectorAll("#app button")].map((b) => b.textContent);'),
                       ['Unlock', 'Restore From Recovery Card']);
      assert.equal(await textOf(d, '.lead'), 'Kitchen laptop · Your files are encrypted on this computer.');
      if (settings === PIN_SETTINGS) await d.shot('lock-pin');
    },
  })),
  {
    name: 'a wrong then the right PIN: the sentence shown, the field selected, then the workspace',
    drivers: BOTH,
    script: { commands: { ...locked(PIN_SETTINGS), unlock: [{ sentence: "That didn't unlock your vault. Try again." }, { answer: null }] } },
    async run(d) {
      await waitText(d, 'h1', 'DoveCask is locked');
      // The field takes the focus by itself.
      await d.session.until('return document.activeElement?.name === "pin";');
      await d.session.type('input[name=pin]', '000000');
      await pressEnter(d, 'input[name=pin]');
      await waitText(d, '.error', "That didn't unlock your vault. Try again.");
      assert.deepEqual(await d.session.execute(
        'const f = document.querySelector("input[name=pin]"); return [document.activeElement === f, f.selectionStart, f.selectionEnd];'),
                       [true, 0, 6]);
      await d.shot('lock-wrong-pin');
      await d.session.type('input[name=pin]', '123456');
      await clickButton(d, 'Unlock');
      await waitFor(d, '.workspace');
      const calls = await d.calls();
      assert.deepEqual(calls.slice(1, 3), [
        { cmd: 'unlock', args: { unlock: { method: 'pin', secret: '000000' } } },
        { cmd: 'unlock', args: { unlock: { method: 'pin', secret: '123456' } } },
      ]);
      assert.deepEqual(calls[3], { cmd: 'app_status', args: {} });
    },
  },
  {
    // WebKitGTK offers no Web Authentication at all: the automatic press fails, and the failure (an error object)
    // shows its message.
    name: 'the passkey lock screen without Web Authentication: the failure as an Error, its message shown',
    drivers: ['webkit'],
    script: { commands: { ...locked({ method: 'passkey', credentialId: 'BwcH', prfSalt: 'AQID', deviceName: 'Desk' }),
                          unlock: { answer: null } } },
    async run(d) {
      await waitText(d, 'h1', 'DoveCask is locked');
      assert.equal(await d.session.execute('return typeof PublicKeyCredential;'), 'undefined');
      await waitText(d, '.error', "This computer can't use a passkey for DoveCask.");
      assert.equal(await textOf(d, '#app .primary'), 'Unlock with Passkey');
      await d.shot('lock-passkey');
      assert.deepEqual((await d.calls()).map((c) => c.cmd), ['app_status']);
    },
  },
  {
    name: 'a passkey through the virtual authenticator: creation, then the lock screen unlocking by itself',
    drivers: ['chromium'],
    authenticator: PRF_AUTHENTICATOR,
    script: { commands: { ...WELCOME, create_vault: { answer: null } } },
    async run(d) {
      await pinCreate(d);
      await d.session.until('return !document.querySelector(".passkey").hidden;');
      assert.equal(await textOf(d, '.passkey .hint'), 'Unlock with your face, fingerprint or device PIN. Nothing to remember.');
      await d.shot('create-passkey');
      await clickButton(d, 'Protect with Passkey');
      await waitFor(d, '.workspace');
      const { unlock } = (await lastCall(d, 'create_vault')).args;
      assert.equal(unlock.method, 'passkey');
      assert.match(unlock.secret, /^[A-Za-z0-9_-]{43}$/);
      assert.match(unlock.prfSalt, /^[A-Za-z0-9_-]{43}$/);
      assert.match(unlock.credentialId, /^[A-Za-z0-9_-]+$/);
      const settings = { method: 'passkey', credentialId: unlock.credentialId, prfSalt: unlock.prfSalt, deviceName: 'My computer' };
      await d.open({ commands: { ...locked(settings), unlock: { answer: null, delay_ms: 1500 } } });
      await waitText(d, 'h1', 'DoveCask is locked');
      await d.session.until('return document.querySelector("#app .primary")?.textContent === "Waiting for your passkey…";');
      await d.shot('lock-passkey');
      await waitFor(d, '.workspace');
      assert.deepEqual((await lastCall(d, 'unlock')).args, { unlock: { method: 'passkey', secret: unlock.secret,
                                                                       credentialId: unlock.credentialId, prfSalt: unlock.prfSalt } });
    },
  },
  {
    name: 'a cancelled passkey: its message, the passkey block stays',
    drivers: ['chromium'],
    authenticator: { ...PRF_AUTHENTICATOR, isUserVerified: false },
    script: { commands: { ...WELCOME, create_vault: { answer: null } } },
    async run(d) {
      await pinCreate(d);
      await clickButton(d, 'Protect with Passkey');
      await waitText(d, '.chooser .error', 'That was cancelled. Try again, or use a PIN.');
      assert.deepEqual(await d.session.execute('return [document.querySelector(".passkey").hidden, document.querySelector(".pin-form").hidden];'),
                       [false, true]);
      assert.deepEqual((await d.calls()).map((c) => c.cmd), ['app_status']);
    },
  },
  {
    name: 'a passkey without PRF: unsupported, the chooser switches to the PIN form',
    drivers: ['chromium'],
    authenticator: { ...PRF_AUTHENTICATOR, hasPrf: false },
    script: { commands: { ...WELCOME, create_vault: { answer: null } } },
    async run(d) {
      await pinCreate(d);
      await clickButton(d, 'Protect with Passkey');
      await waitText(d, '.chooser .error', "This computer can't use a passkey for DoveCask. Choose a PIN instead.");
      assert.deepEqual(await d.session.execute('return [document.querySelector(".passkey").hidden, document.querySelector(".pin-form").hidden];'),
                       [true, false]);
      await d.shot('create-passkey-unsupported');
      assert.deepEqual((await d.calls()).map((c) => c.cmd), ['app_status']);
    },
  },
  ...workspaceScenarios(),
  ...drawerScenarios(),
];

// --- the drivers

// A printed page as PDF: one page, whose text is the recovery card's alone; its PNG (pdftoppm) goes with the
// screenshots.
function checkPrinted(name, pdf) {
  const dir = mkdtempSync(join(tmpdir(), 'dc-print-'));
  try {
    writeFileSync(join(dir, 'page.pdf'), pdf);
    const info = execFileSync('pdfinfo', [join(dir, 'page.pdf')], { encoding: 'utf8' });
    assert.match(info, /^Pages:\s+1$/m);
    const words = execFileSync('pdftotext', [join(dir, 'page.pdf'), '-'], { encoding: 'utf8' }).split(/\s+/).filter(Boolean);
    assert.deepEqual(words, ['DoveCask', 'Recovery', 'Card', 'DC', '7K2M', 'QX9P', '4HTR', 'WB3N', '8FJD', 'Keep', 'this', 'card',
                             'somewhere', 'safe', 'at', 'home.', 'With', 'your', 'recovery', 'email', 'and', 'PIN,', 'it', 'restores',
                             'your', 'vault.']);
    execFileSync('pdftoppm', ['-png', '-r', '72', '-singlefile', join(dir, 'page.pdf'), join(shotDir, `page-${name}-printed-card`)]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

async function chromiumDriver() {
  const server = await startServer(dist);
  const chromium = await startChromium();
  const session = chromium.session;
  let scriptId = null;
  let authenticator = null;
  await session.cdp('WebAuthn.enable', { enableUI: false });
  return {
    name: 'chromium',
    session,
    requests: server.requests,
    files: server.files,
    async open(script) {
      if (scriptId) await session.cdp('Page.removeScriptToEvaluateOnNewDocument', { identifier: scriptId });
      scriptId = (await session.cdp('Page.addScriptToEvaluateOnNewDocument', { source: fakeBridgeSource(script) })).identifier;
      await session.navigate(`${server.origin}/index.html`);
    },
    async authenticate(options) {
      if (authenticator) await session.cdp('WebAuthn.removeVirtualAuthenticator', { authenticatorId: authenticator });
      authenticator = options ? (await session.cdp('WebAuthn.addVirtualAuthenticator', { options })).authenticatorId : null;
    },
    calls: () => session.execute('return window.webkit.messageHandlers.dovecask.calls;'),
    // "Print" in Chromium: the page as the print dialog would print it.
    async printed() {
      const { data } = await session.cdp('Page.printToPDF', { printBackground: true });
      checkPrinted('chromium', Buffer.from(data, 'base64'));
    },
    async stop() {
      await chromium.stop();
      await server.close();
    },
  };
}

async function webkitDriver() {
  const dir = mkdtempSync(join(tmpdir(), 'dc-page-webkit-'));
  let rig = null;
  let runs = 0;
  let callsPath = null;
  const driver = {
    name: 'webkit',
    session: null,
    async open(script) {
      runs++;
      const scriptPath = join(dir, `script-${runs}.json`);
      callsPath = join(dir, `calls-${runs}.jsonl`);
      writeFileSync(scriptPath, JSON.stringify(script));
      writeFileSync(callsPath, '');
      const args = ['--script', scriptPath, '--calls', callsPath];
      if (!rig) rig = await startRig(harness, args, { DC_RIG_DIR: join(dir, 'rig') });
      else await rig.restart(args);
      driver.session = rig.session;
    },
    async authenticate() {},
    calls: async () => readFileSync(callsPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)),
    // WebKitWebDriver has no Print Page command: the card as the screen shows it.
    async printed() {
      await driver.shot('recovery-card', '.recovery-card');
    },
    async stop() {
      if (rig) await rig.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return driver;
}

const why = {
  chromium: () => [!dist && 'DC_PAGE_DIST', dist && !existsSync(join(dist, 'index.html')) && 'the built page',
                   !existsSync(CHROMIUM) && CHROMIUM, !have('chromedriver') && 'chromedriver'].filter(Boolean),
  webkit: () => [!harness && 'DC_SHELL_HARNESS', ...['Xvfb', 'dbus-daemon', 'WebKitWebDriver'].filter((c) => !have(c))].filter(Boolean),
};
const start = { chromium: chromiumDriver, webkit: webkitDriver };

for (const name of ['chromium', 'webkit']) {
  const missing = drivers.includes(name) ? why[name]() : ['not asked for in DC_PAGE_DRIVERS'];
  test(`the page in ${name}`, { skip: missing.length ? `missing: ${missing.join(', ')}` : false }, async (t) => {
    mkdirSync(shotDir, { recursive: true });
    const d = await start[name]();
    // WebKit's screenshot waits for the page's next rendering update: a page that draws nothing by itself (no caret,
    // no poll) is given a nearly invisible pixel that changes until the shot is taken.
    d.shot = async (screen, selector) => {
      await d.session.execute(`
        const dot = Object.assign(document.createElement('div'), { id: 'dc-shot-repaint' });
        dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01';
        document.body.append(dot);
        let on = false;
        const flip = () => { if (!dot.isConnected) return; on = !on; dot.style.background = on ? '#000' : '#fff'; setTimeout(flip, 30); };
        flip();
        return true;`);
      try {
        writeFileSync(join(shotDir, `page-${name}-${screen}.png`), await d.session.screenshot(selector));
      } finally {
        await d.session.execute('document.getElementById("dc-shot-repaint")?.remove(); return true;');
      }
    };
    try {
      const only = process.env.DC_PAGE_ONLY ? new RegExp(process.env.DC_PAGE_ONLY) : null;
      for (const scenario of scenarios.filter((s) => s.drivers.includes(name) && (!only || only.test(s.name)))) {
        await t.test(scenario.name, async () => {
          await d.authenticate(scenario.authenticator ?? null);
          await d.open(scenario.script);
          try {
            await scenario.run(d);
          } catch (e) {
            // WebKit ends the session when its web process stops answering for a few seconds, which a loaded
            // machine can cause: the scenario then runs once more from a fresh start. Every other failure stands.
            if (!(e instanceof WebDriverError && /crash or hang/.test(e.message))) throw e;
            t.diagnostic(`${scenario.name}: ${e.message}; run again`);
            await d.open(scenario.script);
            await scenario.run(d);
          }
          // The page keeps nothing in the browser's storage.
          const stored = await d.session.run(`
            const dbs = indexedDB.databases ? await indexedDB.databases() : 'no databases() here';
            return { local: localStorage.length, session: sessionStorage.length, cookie: document.cookie, dbs };`);
          assert.deepEqual(stored, { value: { local: 0, session: 0, cookie: '', dbs: [] } });
        });
      }
      if (d.requests) {
        await t.test('every request the page made was for one of its own files', () => {
          const own = new Set(['/index.html', '/icon.png', ...d.files]);
          assert.deepEqual([...new Set(d.requests)].filter((p) => !own.has(p)), []);
        });
      }
    } finally {
      await d.stop();
    }
  });
}
