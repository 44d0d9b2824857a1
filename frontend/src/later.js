// The parts of the page that the first screens do not need come as modules of their own, fetched when first
// needed: the workspace (with its dialogs and the search) and the AI drawer. The start-up script stays small, so
// that the welcome and lock screens are drawn sooner; the workspace's modules are fetched while the first screen
// waits for the user, so that unlocking does not wait for them.
import { whenIdle } from './clock.js';
import { el, show } from './ui/dom.js';
import { errorText } from './ui/errors.js';

let workspace = null; // the workspace module's promise, once asked for
let drawer = null; // the drawer module's promise, once asked for
let closeLoadedDrawer = null; // the drawer module's closeDrawer, once the module has run

// A failed fetch is forgotten, so that the next call tries again.
export function loadWorkspace() {
  workspace ??= import('./workspace.js').catch((e) => {
    workspace = null;
    throw e;
  });
  return workspace;
}

export function loadDrawer() {
  drawer ??= import('./ai/drawer.js').catch((e) => {
    drawer = null;
    throw e;
  });
  return drawer;
}

// Opens the workspace; a module that cannot be fetched leaves its error text in place of the screen.
export async function openWorkspace() {
  let module;
  try {
    module = await loadWorkspace();
  } catch (e) {
    show(el('p.startup-error', {}, errorText(e)));
    return;
  }
  return module.openWorkspace();
}

// Start-up and lock close the drawer: before its module has run, no drawer is open.
export function closeDrawer() {
  closeLoadedDrawer?.();
}

// The drawer's module hands over its closeDrawer when it runs.
export function drawerClosedBy(close) {
  closeLoadedDrawer = close;
}

// Fetches a module once the page has drawn its screen and has nothing else to do; a failure is left to the call
// that needs the module.
export function preload(load) {
  whenIdle(() => load().catch(() => {}));
}
