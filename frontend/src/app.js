// Start-up: what the page shows first, and again after lock, after "← Back" and when the vault turns out locked.
import * as commands from './commands.js';
import { closeDrawer } from './ai/drawer.js';
import { el, show } from './ui/dom.js';
import { errorText } from './ui/errors.js';
import { welcomeScreen } from './screens/welcome.js';
import { lockScreen } from './screens/lock.js';
import { openWorkspace } from './workspace.js';

export async function start() {
  closeDrawer();
  let status;
  try {
    status = await commands.appStatus();
  } catch (e) {
    show(el('p.startup-error', {}, errorText(e)));
    return;
  }
  if (status?.stage === 'welcome') welcomeScreen();
  else if (status?.stage === 'locked') lockScreen(status.unlock ?? {});
  else openWorkspace();
}
