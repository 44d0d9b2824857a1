// The workspace against a scripted bridge: its tables (sizes, kinds, badges, the change test), opening and polling
// on the page clock, the side bar and the files shown, cards, search per keystroke, adding, saving and locking.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { $, $$, bridge, button, clock, resetPage, settle, text, type, window } from './support/page.mjs';

const { useClock } = await import('../../src/clock.js');
const ws = await import('../../src/workspace.js');
const { start } = await import('../../src/app.js');

useClock(clock);
// The bridge listens for the shell's events on the global object, which is the window in a browser.
globalThis.addEventListener = window.addEventListener.bind(window);

const HOSTILE = '<img src=x onerror="document.title=1">';
const FOLDERS = [{ id: 'd1', name: 'Receipts' }, { id: 'd2', name: 'Documents' }, { id: 'd3', name: 'IDs' }];
const file = (id, more = {}) => ({ id, folderId: 'd1', folder: 'Receipts', name: `${id}.pdf`, mime: 'application/pdf',
                                   tags: [], size: 2048, modifiedMs: 1700000000000, hasPreview: false, ...more });
const doc = (f, text = '') => ({ id: f.id, name: f.name, folder: f.folder, tags: f.tags, text });
const HEALTH = { devices: 0, connected: 0, recoveryReady: false, mainDevice: true };
const OPEN = { stage: 'open', unlock: { method: 'pin', deviceName: 'Desk' } };
const listenIds = Array.from({ length: 60 }, (_, i) => ({ answer: i + 1 }));

// A vault as the bridge answers it; `more` adds or replaces commands.
// `folders` and `files` are the answer, or a list of bridge entries answered in turn.
const isEntries = (list) => list.some((x) => 'answer' in x || 'sentence' in x);
function vault({ folders = FOLDERS, files = [], health = HEALTH, docs, ...more } = {}) {
  return {
    app_status: { answer: OPEN },
    list_folders: isEntries(folders) ? folders : { answer: folders },
    list_files: isEntries(files) ? files : { answer: files },
    health: { answer: health },
    search_documents: { answer: docs ?? (isEntries(files) ? [] : files.map((f) => doc(f))) },
    'plugin:event|listen': listenIds,
    'plugin:event|unlisten': { answer: null },
    lock: { answer: null },
    ...more,
  };
}

// Opens a workspace showing all files (the current folder and tag outlive a workspace).
async function openWith(commandsTable) {
  bridge.set(commandsTable);
  await ws.openWorkspace();
  await settle();
  $$('.side-item')[0].click();
  await settle();
}

const cmds = () => bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:event|'));
const count = (cmd) => bridge.calls.filter((c) => c.cmd === cmd).length;
const cards = () => $$('.file-card');
const cardNames = () => cards().map((c) => c.querySelector('.file-name').textContent);
const side = () => $$('.sidebar .side-item').map((b) => b.textContent);
const activeSide = () => $$('.sidebar .active').map((b) => b.querySelector('.side-name').textContent);
const toasts = () => $$('.toast').map((t) => [t.textContent, t.className.replace('toast toast-', '')]);
const drop = async (event, payload) => {
  window.dispatchEvent(new window.CustomEvent('dovecask:event', { detail: { event, payload } }));
  await settle();
};

beforeEach(async () => {
  // The previous test's workspace ends (its poll stops) at the lock screen before the page is reset.
  bridge.set({ lock: { answer: null }, app_status: { answer: { stage: 'locked', unlock: {} } },
               'plugin:event|unlisten': { answer: null } });
  await ws.lockWorkspace();
  await settle();
  resetPage();
  clock.reset();
  bridge.set({});
});

test('sizes: bytes below 1,024, whole KB below 1 MiB, MB with one decimal', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '2 KB'], [1535, '1 KB'], [1048575, '1024 KB'],
                 [1048576, '1.0 MB'], [5452595, '5.2 MB']];
  for (const [bytes, shown] of cases) assert.equal(ws.sizeText(bytes), shown, String(bytes));
});

test('kind labels: PDF, IMG, TXT by type, else the name after its last dot, cut to four, or FILE', () => {
  const cases = [
    [{ mime: 'application/pdf', name: 'a.jpeg' }, 'PDF'], [{ mime: 'image/png', name: 'a' }, 'IMG'],
    [{ mime: 'text/plain', name: 'a.pdf' }, 'TXT'], [{ mime: 'application/octet-stream', name: 'scan.jpeg' }, 'JPEG'],
    [{ mime: 'application/octet-stream', name: 'README' }, 'FILE'], [{ mime: '', name: 'a.tar.gzipped' }, 'GZIP'],
    [{ mime: 'application/zip', name: 'trailing.' }, 'FILE'], [{ mime: 'application/x', name: 'Tax.Docx' }, 'DOCX'],
  ];
  for (const [f, label] of cases) assert.equal(ws.kindLabel(f), label, JSON.stringify(f));
});

test('badges: the first row always, one device row, one recovery row; "device" at 1', () => {
  const rows = (h) => ws.badgeRows({ ...HEALTH, ...h }).map((r) => [r.label, r.kind, r.tip, r.action]);
  const first = ['Locked & Local', 'ok', 'Your files are encrypted and stored on this computer.', null];
  const only = ['Only this computer', 'neutral', 'Add your Barrowen or another device to keep a second copy.', 'devices'];
  const cases = [
    [{ devices: 0, connected: 0, recoveryReady: false, mainDevice: true }, only,
     ['Set up recovery', 'action', 'Make a recovery card so you can never lose your vault.', 'recovery']],
    [{ devices: 2, connected: 1, recoveryReady: true, mainDevice: true },
     ['Barrowen Synced', 'ok', '1 other device connected right now.', 'devices'],
     ['Recovery Ready', 'ok', 'You have a recovery card and recovery email.', 'recovery']],
    [{ devices: 3, connected: 2, recoveryReady: true, mainDevice: false },
     ['Barrowen Synced', 'ok', '2 other devices connected right now.', 'devices'],
     ['Recovery Ready', 'ok', 'You have a recovery card and recovery email.', null]],
    [{ devices: 1, connected: 0, recoveryReady: false, mainDevice: false },
     ['Devices offline', 'warn', "Your other devices aren't reachable right now. Changes will sync when they are.", 'devices'],
     ['Recovery on main computer', 'neutral', 'Recovery cards are made on your main computer.', null]],
  ];
  for (const [h, device, recovery] of cases) assert.deepEqual(rows(h), [first, device, recovery], JSON.stringify(h));
});

test('the change test: count, id, modifiedMs, number of folders; a renamed folder is no change', () => {
  const files = [file('a'), file('b')];
  const cases = [
    [FOLDERS, files, false],
    [FOLDERS, [file('a')], true],
    [FOLDERS, [file('a'), file('c')], true],
    [FOLDERS, [file('a'), file('b', { modifiedMs: 1 })], true],
    [FOLDERS.slice(1), files, true],
    [[{ id: 'd1', name: 'Bills' }, ...FOLDERS.slice(1)], files, false],
    [FOLDERS, [file('a', { name: 'renamed.pdf', tags: ['x'] }), file('b')], false],
  ];
  for (const [folders, next, changed] of cases) assert.equal(ws.listsChanged(FOLDERS, files, folders, next), changed);
});

test('an empty vault: "Drop files here", All files 0 and the folders; the opening calls', async () => {
  await openWith(vault());
  assert.deepEqual(cmds(), ['app_status', 'list_folders', 'list_files', 'health', 'search_documents']);
  assert.equal(text('.content-title'), 'All files');
  assert.equal(text('.content-meta'), '0 files');
  assert.equal(text('.empty strong'), 'Drop files here');
  assert.equal(text('.empty p'), 'Passports, receipts, warranties, letters: drag them into this window, or use “Add files”.');
  assert.deepEqual(side(), ['All files0', 'Receipts0', 'Documents0', 'IDs0', '+ New folder']);
  assert.deepEqual(activeSide(), ['All files']);
  assert.equal($('.sidebar').getAttribute('aria-label'), 'Folders and tags');
  assert.equal($('input.search').placeholder, 'Search receipts, warranties, IDs…');
  assert.equal($('input.search').getAttribute('aria-label'), 'Search your files');
  assert.equal(text('.key-hint'), 'Ctrl K');
  assert.equal($('.tags-field').placeholder, 'Tags for new files, e.g. receipt, warranty');
  assert.deepEqual($$('.badges .badge').map((b) => [b.tagName, b.textContent, b.title]), [
    ['SPAN', 'Locked & Local', 'Your files are encrypted and stored on this computer.'],
    ['BUTTON', 'Only this computer', 'Add your Barrowen or another device to keep a second copy.'],
    ['BUTTON', 'Set up recovery', 'Make a recovery card so you can never lose your vault.'],
  ]);
  assert.equal(button('Lock').title, 'Lock DoveCask');
  assert.equal(button('✦ Ask AI').title, 'Ask questions across your files');
  assert.equal($('.drop-overlay').hidden, true);
  assert.equal(text('.drop-overlay strong'), 'Drop to add to DoveCask');
});

test('a new file from another device is listed after the next poll: grid, counts and index', async () => {
  const old = file('old', { name: 'lease.pdf' });
  const fresh = file('new', { name: 'warranty.pdf', folderId: 'd2', folder: 'Documents', modifiedMs: 1700000009000 });
  await openWith(vault({ files: [{ answer: [old] }, { answer: [fresh, old] }],
                         search_documents: [{ answer: [doc(old, 'rent')] },
                                            { answer: [doc(fresh, 'Dishwasher guarantee'), doc(old, 'rent')] }] }));
  assert.deepEqual(cardNames(), ['lease.pdf']);
  await clock.advance(4999);
  assert.equal(count('list_files'), 1);
  await clock.advance(1);
  assert.equal(count('list_files'), 2);
  assert.deepEqual(cardNames(), ['warranty.pdf', 'lease.pdf']);
  assert.equal(text('.content-meta'), '2 files');
  assert.deepEqual(side(), ['All files2', 'Receipts1', 'Documents1', 'IDs0', '+ New folder']);
  type($('input.search'), 'dishwasher');
  assert.deepEqual(cardNames(), ['warranty.pdf']);
  assert.equal(text('.content-meta').replace(/\d+ ms/, 'N ms'), '1 file · found in N ms on this computer');
});

test('two identical polls redraw only the badges', async () => {
  const files = [file('a', { tags: ['tax'] }), file('b')];
  await openWith(vault({ files }));
  let outside = 0;
  let badges = 0;
  const observer = new window.MutationObserver((records) => {
    for (const r of records) {
      if ($('.badges').contains(r.target)) badges++;
      else outside++;
    }
  });
  observer.observe($('.workspace'), { childList: true, subtree: true, characterData: true, attributes: true });
  await clock.advance(10000);
  await new Promise((r) => setTimeout(r, 0));
  observer.disconnect();
  assert.equal(count('list_files'), 3);
  assert.equal(count('search_documents'), 1);
  assert.equal(outside, 0);
  assert.ok(badges >= 2, `badge changes: ${badges}`);
});

test('a refresh failing with "locked" ends the workspace and runs start-up; other failures wait for the next poll', async () => {
  const locked = 'Your vault is locked. Unlock it first.';
  await openWith(vault({ files: [{ answer: [] }, { sentence: 'The disk is busy.' }, { answer: [file('a')] }, { sentence: locked }],
                         app_status: [{ answer: OPEN }, { answer: { stage: 'locked', unlock: { method: 'pin', deviceName: 'Desk' } } }] }));
  await clock.advance(5000);
  assert.ok($('.workspace'));
  assert.equal(cards().length, 0);
  await clock.advance(5000);
  assert.deepEqual(cardNames(), ['a.pdf']);
  await clock.advance(5000);
  assert.equal(text('h1'), 'DoveCask is locked');
  const lists = count('list_files');
  await clock.advance(20000);
  assert.equal(count('list_files'), lists);
});

test('the last refresh to finish wins', async () => {
  await openWith(vault({ files: [{ answer: [] }, { answer: [file('slow')], hold: true }, { answer: [file('quick'), file('x')] }] }));
  const first = ws.refresh(true);
  const second = ws.refresh(true);
  await second;
  await settle();
  assert.deepEqual(cardNames(), ['quick.pdf', 'x.pdf']);
  bridge.pending.shift()();
  await first;
  await settle();
  assert.deepEqual(cardNames(), ['slow.pdf']);
  assert.equal(text('.content-meta'), '1 file');
});

test('the side bar: folders as received, tags in code-unit order, choosing filters and clears the search', async () => {
  const files = [file('a', { tags: ['tax', 'Zebra'] }), file('b', { folderId: 'd2', folder: 'Documents', tags: ['äpfel', 'tax'] }),
                 file('c', { folderId: 'd3', folder: 'IDs', tags: ['apple'] })];
  await openWith(vault({ files }));
  assert.deepEqual(side(), ['All files3', 'Receipts1', 'Documents1', 'IDs1', '+ New folder', '#Zebra1', '#apple1', '#tax2',
                            '#äpfel1']);
  assert.deepEqual($$('.sidebar h2').map((h) => h.textContent), ['Folders', 'Tags']);
  type($('input.search'), 'a');
  $$('.side-item').find((b) => b.textContent === '#tax2').click();
  assert.deepEqual(activeSide(), ['#tax']);
  assert.equal($('input.search').value, '');
  assert.equal(text('.content-title'), '#tax');
  assert.deepEqual(cardNames(), ['a.pdf', 'b.pdf']);
  $$('.side-item').find((b) => b.textContent === 'Documents1').click();
  assert.deepEqual(activeSide(), ['Documents']);
  assert.equal(text('.content-title'), 'Documents');
  assert.deepEqual(cardNames(), ['b.pdf']);
  assert.equal(text('.content-meta'), '1 file');
  $$('.side-item')[0].click();
  assert.deepEqual(activeSide(), ['All files']);
  assert.equal(cards().length, 3);
});

test('"+ New folder": create_folder, the new folder current, a forced refresh; an error is a toast', async () => {
  const taxes = { id: 'd9', name: 'Taxes' };
  await openWith(vault({ folders: [{ answer: FOLDERS }, { answer: [...FOLDERS, taxes] }], files: [file('a')],
                         create_folder: [{ answer: taxes }, { sentence: 'Give the folder a name.' }] }));
  button('+ New folder').click();
  assert.equal(text('.dialog h2'), 'New folder');
  assert.equal($('.dialog input').placeholder, 'Folder name');
  type($('.dialog input'), ' Taxes ');
  button('Create').click();
  await settle();
  assert.deepEqual(bridge.last('create_folder').args, { name: 'Taxes' });
  assert.equal(text('.content-title'), 'Taxes');
  assert.deepEqual(activeSide(), ['Taxes']);
  assert.equal(text('.empty strong'), 'Drop files here');
  assert.equal(count('search_documents'), 2);
  button('+ New folder').click();
  type($('.dialog input'), 'x');
  button('Create').click();
  await settle();
  assert.deepEqual(toasts(), [['Give the folder a name.', 'error']]);
});

test('cards: kind, thumbnail through the preview cache, name, meta, tags, buttons; outside text as text', async () => {
  const files = [
    file('p', { name: 'photo.jpg', mime: 'image/jpeg', hasPreview: true, size: 1536, tags: ['trip', HOSTILE] }),
    file('q', { name: HOSTILE, mime: 'application/octet-stream', hasPreview: true, size: 1023, folder: HOSTILE }),
    file('r', { name: 'README', mime: 'application/octet-stream', size: 5452595 }),
  ];
  await openWith(vault({ files, preview: [{ answer: 'data:image/jpeg;base64,AAAA' }, { sentence: 'No preview.' }] }));
  const [p, q, r] = cards();
  assert.equal(p.querySelector('.thumb img').getAttribute('src'), 'data:image/jpeg;base64,AAAA');
  assert.equal(p.querySelector('.thumb img').getAttribute('alt'), '');
  assert.equal(p.querySelector('.thumb img').getAttribute('loading'), 'lazy');
  assert.equal(q.querySelector('.kind').textContent, 'TITL');
  assert.equal(r.querySelector('.kind').textContent, 'FILE');
  assert.equal(p.querySelector('.file-meta').textContent, `Receipts · 2 KB · ${ws.dateText(1700000000000)}`);
  assert.equal(q.querySelector('.file-meta').textContent, `${HOSTILE} · 1023 B · ${ws.dateText(1700000000000)}`);
  assert.equal(r.querySelector('.file-meta').textContent.split(' · ')[1], '5.2 MB');
  assert.equal(q.querySelector('.file-name').textContent, HOSTILE);
  assert.equal(q.querySelector('.file-name').title, HOSTILE);
  assert.deepEqual([...p.querySelectorAll('.chip')].map((c) => c.textContent), ['trip', HOSTILE]);
  assert.equal($$('img[src=x]').length, 0);
  assert.equal(p.getAttribute('tabindex'), '0');
  assert.deepEqual([...p.querySelectorAll('button')].map((b) => b.textContent), ['Open', 'Save a copy']);
  // Drawn again (a side bar choice): the cache answers, a failed preview leaves the label.
  $$('.side-item')[0].click();
  await settle();
  assert.equal(count('preview'), 2);
  assert.equal(cards()[0].querySelector('.thumb img').getAttribute('src'), 'data:image/jpeg;base64,AAAA');
  assert.equal(cards()[1].querySelector('.kind').textContent, 'TITL');
  assert.deepEqual(bridge.calls.filter((c) => c.cmd === 'preview').map((c) => c.args.id), ['p', 'q']);
});

test('open by the button and by a double click; an error is a toast', async () => {
  await openWith(vault({ files: [file('a')], open_file: [{ answer: null }, { sentence: 'No application opens this file.' }] }));
  button('Open').click();
  await settle();
  cards()[0].dispatchEvent(new window.MouseEvent('dblclick', { bubbles: true }));
  await settle();
  assert.deepEqual(bridge.calls.filter((c) => c.cmd === 'open_file').map((c) => c.args), [{ id: 'a' }, { id: 'a' }]);
  assert.deepEqual(toasts(), [['No application opens this file.', 'error']]);
});

test('search per keystroke: title, meta, snippet marks and tooltip; nothing found; blank clears', async () => {
  const files = [file('a', { name: 'fridge.pdf' }), file('b', { name: 'lease.pdf' })];
  await openWith(vault({ files, docs: [doc(files[0], 'The fridge warranty runs until 2027. Keep the receipt.'),
                                       doc(files[1], 'Rent is due monthly.')] }));
  type($('input.search'), ' warranty ');
  assert.equal(text('.content-title'), 'Results for “warranty”');
  assert.match(text('.content-meta'), /^1 file · found in [1-9]\d* ms on this computer$/);
  assert.deepEqual(cardNames(), ['fridge.pdf']);
  const snippet = $('.file-card .snippet');
  assert.equal(snippet.title, 'The fridge warranty runs until 2027.');
  assert.deepEqual($$('.snippet mark').map((m) => m.textContent), ['warranty']);
  assert.equal(snippet.textContent, 'The fridge warranty runs until 2027.');
  type($('input.search'), 'zzzqqq');
  assert.equal(text('.empty strong'), 'Nothing matches that yet.');
  assert.equal(text('.empty p'), 'Try another word: a shop, a brand, a name, a year.');
  assert.equal(text('.content-meta').replace(/\d+ ms/, 'N ms'), '0 files · found in N ms on this computer');
  type($('input.search'), '   ');
  assert.equal(text('.content-title'), 'All files');
  assert.equal(cards().length, 2);
});

test('Ctrl+K and Cmd+K focus the search field and suppress the browser action', async () => {
  await openWith(vault());
  for (const init of [{ key: 'k', ctrlKey: true }, { key: 'K', metaKey: true }, { key: 'k' }]) {
    button('Lock').focus();
    const e = new window.KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    const expected = !!(init.ctrlKey || init.metaKey);
    assert.equal(document.activeElement === $('input.search'), expected, JSON.stringify(init));
    assert.equal(e.defaultPrevented, expected);
  }
});

test('adding from the open dialog: one path is a list of one, a cancel does nothing, the target and the tags', async () => {
  const folders = [{ id: 'd1', name: 'Receipts' }, { id: 'd2', name: 'Documents' }];
  await openWith(vault({ folders, files: [file('a', { tags: ['tax'] })],
                         'plugin:dialog|open': [{ answer: null }, { answer: '/home/u/one.pdf' }, { answer: ['/a', '/b'] }],
                         import_paths: [{ answer: [file('one')] }, { sentence: 'That file could not be read.' }] }));
  button('Add files').click();
  await settle();
  assert.deepEqual(bridge.last('plugin:dialog|open').args, { options: { multiple: true, title: 'Add files to DoveCask' } });
  assert.equal(count('import_paths'), 0);
  assert.deepEqual(toasts(), []);
  // A tag is current: the files go to "Documents" with the typed tags, not the current tag.
  $$('.side-item').find((b) => b.textContent === '#tax1').click();
  type($('.tags-field'), ' receipt, ,warranty ,');
  const listsBefore = count('list_files');
  button('Add files').click();
  await settle();
  assert.deepEqual(bridge.last('import_paths').args, { paths: ['/home/u/one.pdf'], folderId: 'd2', tags: ['receipt', 'warranty'] });
  assert.deepEqual(toasts(), [['Adding 1 file to Documents…', 'info'], ['1 file added and encrypted.', 'ok']]);
  assert.equal($('.tags-field').value, ' receipt, ,warranty ,');
  assert.equal(count('list_files'), listsBefore + 1);
  $$('.side-item').find((b) => b.textContent.startsWith('Receipts')).click();
  button('Add files').click();
  await settle();
  assert.deepEqual(bridge.last('import_paths').args, { paths: ['/a', '/b'], folderId: 'd1', tags: ['receipt', 'warranty'] });
  assert.deepEqual(toasts().slice(2), [['Adding 2 files to Receipts…', 'info'], ['That file could not be read.', 'error']]);
});

test('the target folder: current, else "Documents", else the first, else none', () => {
  const cases = [[FOLDERS, 'd3', 'd3'], [FOLDERS, null, 'd2'], [FOLDERS, 'gone', 'd2'], [[FOLDERS[0], FOLDERS[2]], null, 'd1'],
                 [[], null, null]];
  for (const [folders, current, id] of cases) assert.equal(ws.targetFolder(folders, current)?.id ?? null, id);
  assert.deepEqual(ws.tagsOf(' a, b ,,c,'), ['a', 'b', 'c']);
  assert.deepEqual(ws.tagsOf(''), []);
});

test('drops: the overlay on enter and over, off on leave; a drop adds its paths; no folder, no call', async () => {
  await openWith(vault({ files: [], import_paths: { answer: [file('x'), file('y')] } }));
  await drop('dovecask://drag-enter', { paths: ['/x'] });
  assert.equal($('.drop-overlay').hidden, false);
  await drop('dovecask://drag-leave', null);
  assert.equal($('.drop-overlay').hidden, true);
  await drop('dovecask://drag-over', { position: { x: 1, y: 1 } });
  assert.equal($('.drop-overlay').hidden, false);
  await drop('dovecask://drag-drop', { paths: ['/x', '/y'] });
  assert.equal($('.drop-overlay').hidden, true);
  assert.deepEqual(bridge.last('import_paths').args, { paths: ['/x', '/y'], folderId: 'd2', tags: [] });
  assert.deepEqual(toasts(), [['Adding 2 files to Documents…', 'info'], ['2 files added and encrypted.', 'ok']]);
});

test('save a copy: the save dialog, export_file, the toast; a cancel does nothing; an error is a toast', async () => {
  await openWith(vault({ files: [file('a', { name: 'tax 2024.pdf' })],
                         'plugin:dialog|save': [{ answer: null }, { answer: '/home/u/copy.pdf' }],
                         export_file: [{ answer: null }, { sentence: 'That folder is not writable.' }] }));
  button('Save a copy').click();
  await settle();
  assert.deepEqual(bridge.last('plugin:dialog|save').args, { options: { defaultPath: 'tax 2024.pdf', title: 'Save a copy' } });
  assert.equal(count('export_file'), 0);
  button('Save a copy').click();
  await settle();
  assert.deepEqual(bridge.last('export_file').args, { id: 'a', destination: '/home/u/copy.pdf' });
  button('Save a copy').click();
  await settle();
  assert.deepEqual(toasts(), [['Saved a copy of tax 2024.pdf.', 'ok'], ['That folder is not writable.', 'error']]);
});

test('lock: poll stopped, lock called, start-up; after unlock one drop adds once and no earlier search shows', async () => {
  const locked = { stage: 'locked', unlock: { method: 'pin', deviceName: 'Desk' } };
  const files = [file('a', { name: 'fridge.pdf' })];
  await openWith(vault({ files, docs: [doc(files[0], 'fridge warranty')],
                         app_status: [{ answer: OPEN }, { answer: locked }, { answer: OPEN }],
                         unlock: { answer: null }, import_paths: { answer: [file('x'), file('y')] } }));
  type($('input.search'), 'fridge');
  assert.equal(cards().length, 1);
  button('Lock').click();
  await settle();
  assert.equal(text('h1'), 'DoveCask is locked');
  assert.equal(bridge.last().cmd, 'app_status');
  const lists = count('list_files');
  await clock.advance(15000);
  assert.equal(count('list_files'), lists);
  // Unlock: a new workspace, an empty search field and no earlier results.
  const listens = count('plugin:event|listen');
  type($('input[name=pin]'), '123456');
  button('Unlock').click();
  await settle();
  assert.equal($('input.search').value, '');
  assert.equal(text('.content-title'), 'All files');
  await drop('dovecask://drag-drop', { paths: ['/x', '/y'] });
  assert.equal(count('import_paths'), 1);
  assert.deepEqual(toasts().filter(([t]) => t.startsWith('Adding')), [['Adding 2 files to Documents…', 'info']]);
  // The page still listens with the same four subscriptions: none let go, none added, so no drop falls between.
  assert.equal(count('plugin:event|listen'), listens);
  assert.equal(count('plugin:event|unlisten'), 0);
});

test('a drop just after an unlock adds its files while any subscription of the page is still unanswered', async () => {
  const locked = { stage: 'locked', unlock: { method: 'pin', deviceName: 'Desk' } };
  // Every subscription after the first four waits for an answer that does not come during the test.
  const listen = [...listenIds.slice(0, 4), { answer: 99, hold: true }];
  await openWith(vault({ files: [file('a')], app_status: [{ answer: OPEN }, { answer: locked }, { answer: OPEN }],
                         unlock: { answer: null }, 'plugin:event|listen': listen,
                         import_paths: { answer: [file('x')] } }));
  button('Lock').click();
  await settle();
  type($('input[name=pin]'), '123456');
  button('Unlock').click();
  await settle();
  assert.equal(text('.content-title'), 'All files');
  await drop('dovecask://drag-drop', { paths: ['/x'] });
  assert.equal(count('import_paths'), 1);
  assert.deepEqual(bridge.last('import_paths').args.paths, ['/x']);
  for (const resolve of bridge.pending.splice(0)) resolve();
  await settle();
});

test('a drop on the lock screen is handled by the last workspace: "Adding", then the locked sentence', async () => {
  const locked = { stage: 'locked', unlock: { method: 'pin', deviceName: 'Desk' } };
  const sentence = 'Your vault is locked. Unlock it first.';
  await openWith(vault({ files: [file('a')], app_status: [{ answer: OPEN }, { answer: locked }],
                         import_paths: { sentence } }));
  button('Lock').click();
  await settle();
  assert.equal(text('h1'), 'DoveCask is locked');
  await drop('dovecask://drag-drop', { paths: ['/x'] });
  assert.deepEqual(toasts(), [['Adding 1 file to Documents…', 'info'], [sentence, 'error']]);
  assert.equal(text('h1'), 'DoveCask is locked');
});

test('a refresh that lands after a lock leaves the emptied lists and the lock screen alone', async () => {
  const locked = { stage: 'locked', unlock: { method: 'pin', deviceName: 'Desk' } };
  await openWith(vault({ files: [{ answer: [] }, { answer: [file('late')], hold: true }],
                         app_status: [{ answer: OPEN }, { answer: locked }] }));
  const late = ws.refresh(true);
  button('Lock').click();
  await settle();
  bridge.pending.shift()();
  await late;
  await settle();
  assert.equal(text('h1'), 'DoveCask is locked');
  assert.equal(cards().length, 0);
  assert.equal(count('search_documents'), 1);
});

test('start-up with an open vault opens the workspace', async () => {
  bridge.set(vault({ files: [file('a')] }));
  await start();
  await settle();
  assert.deepEqual(cardNames(), ['a.pdf']);
});

// The drawer's module is fetched on the first "✦ Ask AI" (or while the workspace is idle); a press whose module comes
// only after the workspace has ended (here the old workspace's button, pressed behind the lock screen) opens nothing.
test('"✦ Ask AI" opens the drawer from its own module and lock closes it; an ended workspace opens none', async () => {
  const locked = { stage: 'locked', unlock: { method: 'pin', deviceName: 'Desk' } };
  const table = vault({ app_status: [{ answer: OPEN }, { answer: locked }], ai_status: { answer: { ready: false } } });
  await openWith(table);
  button('✦ Ask AI').click();
  await settle();
  assert.equal($('aside.ai-drawer')?.hidden, false);
  button('Lock').click();
  await settle();
  assert.equal(text('h1'), 'DoveCask is locked');
  assert.equal($('aside.ai-drawer'), null);

  await openWith(table);
  const ask = button('✦ Ask AI');
  button('Lock').click();
  await settle();
  assert.equal(text('h1'), 'DoveCask is locked');
  ask.click();
  await settle();
  assert.equal($('aside.ai-drawer'), null);
});
