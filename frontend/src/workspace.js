// The workspace: the top bar with the search field, the badges and the buttons, the side bar of folders and tags,
// and the grid of file cards. It polls the back end every 5,000 ms and redraws the lists only when they changed.
// Names, tags, snippets, folder and device names come from outside the page: they only ever go in as text.
import { start } from './app.js';
import * as bridge from './bridge.js';
import { every } from './clock.js';
import * as commands from './commands.js';
import { closeDrawer, loadDrawer, preload } from './later.js';
import { devicesDialog, recoveryDialog } from './dialogs.js';
import * as searchIndex from './search/index.mjs';
import { brand, el, show } from './ui/dom.js';
import { errorText } from './ui/errors.js';
import { nameDialog, toast } from './ui/pieces.js';

export const POLL_MS = 5000;

// Kept between refreshes and across a lock (the folders, the current folder and tag); the file list, the search
// and the preview cache are emptied by lock.
const kept = {
  status: null,
  folders: [],
  files: [],
  health: null,
  folder: null,
  tag: null,
  searchText: '',
  result: null,
};
// File id -> {url} (null when the preview call failed); `generation` moves on at every lock, so that an answer
// asked for before a lock does not land in the emptied cache.
const previews = new Map();
let previewGeneration = 0;

let live = null; // the living workspace: its elements
let stopPoll = null;
let dropTarget = null; // the workspace that drops go to
const heardDrags = new Set(); // the shell's drag events the page listens for, or is about to

// "1 file", "2 files": the counted words of the workspace's lines.
export function counted(n, plural) {
  return `${n} ${n === 1 ? plural.replace(/s$/, '') : plural}`;
}

// 1023 B, 2 KB, 5.2 MB.
export function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// One formatter for every card: making one per date costs more than the rest of a card.
let dateFormat = null;
export function dateText(ms) {
  dateFormat ??= new Intl.DateTimeFormat(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
  return dateFormat.format(ms);
}

// The label of a card's thumbnail area.
export function kindLabel(file) {
  const mime = file.mime ?? '';
  if (mime === 'application/pdf') return 'PDF';
  if (mime.startsWith('image/')) return 'IMG';
  if (mime.startsWith('text/')) return 'TXT';
  const name = file.name ?? '';
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).slice(0, 4).toUpperCase() : '';
  return ext || 'FILE';
}

// Whether a refresh's answers differ from the kept lists: the number of files, a file's id or modification time at
// some position, or the number of folders. A renamed folder alone is no change.
export function listsChanged(keptFolders, keptFiles, folders, files) {
  if (files.length !== keptFiles.length || folders.length !== keptFolders.length) return true;
  return files.some((f, i) => f.id !== keptFiles[i].id || f.modifiedMs !== keptFiles[i].modifiedMs);
}

// The badges of a health answer: [{label, kind, tip, action}] with action null, "devices" or "recovery".
export function badgeRows(health) {
  const rows = [{ label: 'Locked & Local', kind: 'ok', tip: 'Your files are encrypted and stored on this computer.', action: null }];
  if (health.devices === 0) {
    rows.push({ label: 'Only this computer', kind: 'neutral',
                tip: 'Add your Barrowen or another device to keep a second copy.', action: 'devices' });
  } else if (health.connected > 0) {
    rows.push({ label: 'Barrowen Synced', kind: 'ok',
                tip: `${counted(health.connected, 'other devices')} connected right now.`, action: 'devices' });
  } else {
    rows.push({ label: 'Devices offline', kind: 'warn',
                tip: "Your other devices aren't reachable right now. Changes will sync when they are.", action: 'devices' });
  }
  if (health.recoveryReady) {
    rows.push({ label: 'Recovery Ready', kind: 'ok', tip: 'You have a recovery card and recovery email.',
                action: health.mainDevice ? 'recovery' : null });
  } else if (health.mainDevice) {
    rows.push({ label: 'Set up recovery', kind: 'action', tip: 'Make a recovery card so you can never lose your vault.',
                action: 'recovery' });
  } else {
    rows.push({ label: 'Recovery on main computer', kind: 'neutral', tip: 'Recovery cards are made on your main computer.',
                action: null });
  }
  return rows;
}

// The side bar's tags: the distinct tags of all files in code-unit order.
export function allTags(files) {
  return [...new Set(files.flatMap((f) => f.tags ?? []))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

// The files the content shows: the search's order, or the listed files filtered by the current folder and tag.
export function shownFiles({ files, folder, tag, result }) {
  if (result) {
    const byId = new Map(files.map((f) => [f.id, f]));
    return result.ids.map((id) => byId.get(id)).filter(Boolean);
  }
  return files.filter((f) => (folder === null || f.folderId === folder) && (tag === null || (f.tags ?? []).includes(tag)));
}

// The health answer the dialogs read.
export const health = () => kept.health;

// --- opening and refreshing

export async function openWorkspace() {
  try {
    kept.status = await commands.appStatus();
  } catch {
    kept.status = null;
  }
  build();
  const mine = live;
  refresh(true);
  preload(loadDrawer);
  stopPoll?.();
  stopPoll = every(POLL_MS, () => {
    if (live === mine) refresh(false);
  });
}

function ended() {
  stopPoll?.();
  stopPoll = null;
  live = null;
}

// Refreshes the lists. A refresh started by a workspace that has ended since leaves everything as it is.
export async function refresh(force = false) {
  const mine = live;
  if (!mine) return;
  try {
    const [folders, files, answer] = await Promise.all([commands.listFolders(), commands.listFiles(), commands.health()]);
    if (live !== mine) return;
    const changed = force || listsChanged(kept.folders, kept.files, folders, files);
    kept.folders = folders;
    kept.files = files;
    kept.health = answer;
    drawBadges();
    if (!changed) return;
    drawSidebar();
    drawContent();
    const documents = await commands.searchDocuments();
    if (live !== mine) return;
    searchIndex.build(documents);
    if (kept.searchText.trim() !== '') {
      kept.result = searchIndex.search(kept.searchText);
      drawContent();
    }
  } catch (e) {
    if (live !== mine) return;
    if (errorText(e).includes('locked')) {
      ended();
      start();
    }
  }
}

// --- building

function build() {
  const search = el('input.search', { type: 'search', placeholder: 'Search receipts, warranties, IDs…',
                                      'aria-label': 'Search your files', autocomplete: 'off' });
  search.value = kept.searchText;
  search.addEventListener('input', () => {
    kept.searchText = search.value;
    kept.result = search.value.trim() === '' ? null : searchIndex.search(search.value);
    drawContent();
  });
  const ask = el('button.secondary', { type: 'button', title: 'Ask questions across your files' }, '✦ Ask AI');
  ask.addEventListener('click', () => openAssistant());
  const devices = el('button.secondary', { type: 'button' }, 'Devices');
  devices.addEventListener('click', () => openDevices());
  const lockButton = el('button.secondary', { type: 'button', title: 'Lock DoveCask' }, 'Lock');
  lockButton.addEventListener('click', lockWorkspace);
  const badges = el('div.badges');
  const tagsField = el('input.tags-field', { type: 'text', placeholder: 'Tags for new files, e.g. receipt, warranty',
                                             'aria-label': 'Tags for new files', autocomplete: 'off' });
  const addButton = el('button.primary', { type: 'button' }, 'Add files');
  addButton.addEventListener('click', chooseFiles);
  const title = el('h1.content-title');
  const meta = el('p.content-meta');
  const grid = el('div.grid');
  const sidebar = el('nav.sidebar', { 'aria-label': 'Folders and tags' });
  const overlay = el('div.drop-overlay', { hidden: true },
                     el('div', {}, el('strong', {}, 'Drop to add to DoveCask'), el('p', {}, "Files are encrypted before they're stored.")));
  show(el('div.workspace', {},
          el('header.topbar', {}, brand(),
             el('div.search-box', {}, search, el('kbd.key-hint', {}, 'Ctrl K')),
             badges, el('div.top-actions', {}, ask, devices, lockButton)),
          sidebar,
          el('main.content', {},
             el('div.content-head', {}, el('div', {}, title, meta), el('div.add', {}, tagsField, addButton)), grid),
          overlay));
  live = { search, badges, sidebar, title, meta, grid, overlay, tagsField };
  subscribeDrops(live);
}

// Ctrl+K or Cmd+K: the search field of the living workspace.
document.addEventListener('keydown', (e) => {
  if (!live || !(e.ctrlKey || e.metaKey) || (e.key !== 'k' && e.key !== 'K')) return;
  e.preventDefault();
  live.search.focus();
});

// Drops go to the newest workspace; until the next one is drawn, the last one's still take them (also behind the
// lock screen). The page listens once, for its whole life, so that no drop falls between one workspace's listeners
// and the next one's (a drop just after an unlock was lost so).
function subscribeDrops(ws) {
  dropTarget = ws;
  const on = (event, fn) => {
    if (heardDrags.has(event)) return;
    heardDrags.add(event);
    bridge.listen(event, fn).catch(() => heardDrags.delete(event)); // the next workspace tries again
  };
  const overlay = (hidden) => () => {
    if (dropTarget) dropTarget.overlay.hidden = hidden;
  };
  on(bridge.DRAG_ENTER, overlay(false));
  on(bridge.DRAG_OVER, overlay(false));
  on(bridge.DRAG_LEAVE, overlay(true));
  on(bridge.DRAG_DROP, ({ payload }) => {
    const ws = dropTarget;
    if (!ws) return;
    ws.overlay.hidden = true;
    addPaths(payload?.paths ?? [], ws);
  });
}

// --- drawing

function drawBadges() {
  if (!live || !kept.health) return;
  live.badges.replaceChildren(...badgeRows(kept.health).map(({ label, kind, tip, action }) => {
    const parts = [el('span.dot', { 'aria-hidden': 'true' }), label];
    if (!action) return el(`span.badge.badge-${kind}`, { title: tip }, ...parts);
    const b = el(`button.badge.badge-${kind}`, { type: 'button', title: tip }, ...parts);
    b.addEventListener('click', action === 'devices' ? openDevices : openRecovery);
    return b;
  }));
}

function clearSearch() {
  kept.searchText = '';
  kept.result = null;
  if (live) live.search.value = '';
}

function choose(folder, tag) {
  kept.folder = folder;
  kept.tag = tag;
  clearSearch();
  drawSidebar();
  drawContent();
}

function sideItem(label, count, active, onChoose) {
  const item = el(`button.side-item${active ? '.active' : ''}`, { type: 'button' },
                  el('span.side-name', {}, label), el('span.side-count', {}, String(count)));
  if (active) item.setAttribute('aria-current', 'true');
  item.addEventListener('click', onChoose);
  return item;
}

function drawSidebar() {
  if (!live) return;
  const { files, folders, folder, tag } = kept;
  const items = [el('h2', {}, 'Folders'),
                 sideItem('All files', files.length, folder === null && tag === null, () => choose(null, null))];
  for (const f of folders) {
    items.push(sideItem(f.name, files.filter((x) => x.folderId === f.id).length, folder === f.id && tag === null,
                        () => choose(f.id, null)));
  }
  const add = el('button.side-item.new-folder', { type: 'button' }, '+ New folder');
  add.addEventListener('click', newFolder);
  items.push(add);
  const tags = allTags(files);
  if (tags.length) {
    items.push(el('h2', {}, 'Tags'));
    for (const t of tags) {
      items.push(sideItem(`#${t}`, files.filter((x) => (x.tags ?? []).includes(t)).length, tag === t, () => choose(null, t)));
    }
  }
  live.sidebar.replaceChildren(...items);
}

function newFolder() {
  nameDialog({ title: 'New folder', placeholder: 'Folder name', action: 'Create' }, async (name) => {
    if (name === null) return;
    try {
      const created = await commands.createFolder(name);
      kept.folder = created.id;
      kept.tag = null;
      await refresh(true);
    } catch (e) {
      toast(errorText(e), 'error');
    }
  });
}

function drawContent() {
  if (!live) return;
  const shown = shownFiles(kept);
  const { title, meta, grid } = live;
  if (kept.result) {
    title.textContent = `Results for “${kept.searchText.trim()}”`;
    meta.textContent = `${counted(shown.length, 'files')} · found in ${Math.max(1, Math.round(kept.result.elapsedMs))} ms on this computer`;
  } else {
    title.textContent = kept.tag !== null ? `#${kept.tag}`
                                          : kept.folders.find((f) => f.id === kept.folder)?.name ?? 'All files';
    meta.textContent = counted(shown.length, 'files');
  }
  if (!shown.length) {
    grid.replaceChildren(kept.result
      ? el('div.empty', {}, el('strong', {}, 'Nothing matches that yet.'), el('p', {}, 'Try another word: a shop, a brand, a name, a year.'))
      : el('div.empty', {}, el('strong', {}, 'Drop files here'),
           el('p', {}, 'Passports, receipts, warranties, letters: drag them into this window, or use “Add files”.')));
    return;
  }
  grid.replaceChildren(...shown.map((f) => card(f, kept.result?.snippets.get(f.id))));
}

// A snippet: the sentence as tooltip, its marked ranges in mark elements, clamped to three lines by the style.
export function snippetView(snippet) {
  const p = el('p.snippet', { title: snippet.text });
  let at = 0;
  for (const [from, to] of snippet.marks) {
    if (from > at) p.append(snippet.text.slice(at, from));
    p.append(el('mark', {}, snippet.text.slice(from, to)));
    at = to;
  }
  if (at < snippet.text.length) p.append(snippet.text.slice(at));
  return p;
}

function card(file, snippet) {
  const thumb = el('div.thumb', {}, el('span.kind', {}, kindLabel(file)));
  if (file.hasPreview) withPreview(file.id, (url) => thumb.replaceChildren(el('img', { src: url, alt: '', loading: 'lazy' })));
  const open = el('button.secondary.small', { type: 'button' }, 'Open');
  const save = el('button.secondary.small', { type: 'button' }, 'Save a copy');
  open.addEventListener('click', () => openFile(file));
  save.addEventListener('click', () => saveCopy(file));
  const node = el('article.file-card', { tabindex: 0, 'data-id': file.id }, thumb,
                  el('div.file-name', { title: file.name }, file.name),
                  el('div.file-meta', {}, [file.folder, sizeText(file.size), dateText(file.modifiedMs)].join(' · ')),
                  snippet ? snippetView(snippet) : null,
                  (file.tags ?? []).length ? el('div.chips', {}, (file.tags ?? []).map((t) => el('span.chip', {}, t))) : null,
                  el('div.card-actions', {}, open, save));
  node.addEventListener('dblclick', () => openFile(file));
  return node;
}

// The thumbnail of `id`: from the cache, or asked for once it is not there (again while an earlier ask is still
// out; the answer that arrives last stays).
function withPreview(id, use) {
  const hit = previews.get(id);
  if (hit) {
    if (hit.url) use(hit.url);
    return;
  }
  const generation = previewGeneration;
  commands.preview(id).then((url) => (typeof url === 'string' && url ? url : null), () => null).then((url) => {
    if (generation !== previewGeneration) return;
    previews.set(id, { url });
    if (url) use(url);
  });
}

// --- file actions

async function openFile(file) {
  try {
    await commands.openFile(file.id);
  } catch (e) {
    toast(errorText(e), 'error');
  }
}

async function saveCopy(file) {
  try {
    const path = await bridge.dialog.save({ defaultPath: file.name, title: 'Save a copy' });
    if (!path) return;
    await commands.exportFile(file.id, path);
    toast(`Saved a copy of ${file.name}.`, 'ok');
  } catch (e) {
    toast(errorText(e), 'error');
  }
}

async function chooseFiles() {
  const ws = live;
  let chosen;
  try {
    chosen = await bridge.dialog.open({ multiple: true, title: 'Add files to DoveCask' });
  } catch (e) {
    return toast(errorText(e), 'error');
  }
  if (chosen === null || chosen === undefined) return;
  addPaths(Array.isArray(chosen) ? chosen : [chosen], ws);
}

// The folder new files go to: the current one, else "Documents", else the first.
export function targetFolder(folders, current) {
  return folders.find((f) => f.id === current) ?? folders.find((f) => f.name === 'Documents') ?? folders[0] ?? null;
}

export function tagsOf(text) {
  return text.split(',').map((t) => t.trim()).filter(Boolean);
}

async function addPaths(paths, ws) {
  const folder = targetFolder(kept.folders, kept.folder);
  if (!folder || !paths.length) return;
  const tags = tagsOf(ws.tagsField.value);
  toast(`Adding ${counted(paths.length, 'files')} to ${folder.name}…`, 'info');
  try {
    const added = await commands.importPaths(paths, folder.id, tags);
    toast(`${counted(Array.isArray(added) ? added.length : 0, 'files')} added and encrypted.`, 'ok');
    refresh(true);
  } catch (e) {
    toast(errorText(e), 'error');
  }
}

// --- the dialogs and locking

function openDevices() {
  devicesDialog({ health, refresh: () => refresh(false) });
}

// The drawer's module may still be on its way: a workspace that has ended meanwhile (locked) opens no drawer.
async function openAssistant() {
  const mine = live;
  let drawer;
  try {
    drawer = await loadDrawer();
  } catch (e) {
    toast(errorText(e), 'error');
    return;
  }
  if (mine && live === mine) drawer.openDrawer('chat');
}

function openRecovery() {
  recoveryDialog({ refresh: () => refresh(false) });
}

// Locking forgets what the open vault showed: the poll, the index, the thumbnails, the file list and the search
// (the next workspace starts with an empty search). The current folder and tag stay.
export async function lockWorkspace() {
  closeDrawer();
  ended();
  searchIndex.reset();
  previews.clear();
  previewGeneration++;
  kept.files = [];
  kept.searchText = '';
  kept.result = null;
  try {
    await commands.lock();
  } catch (e) {
    toast(errorText(e), 'error');
  }
  start();
}
