// Start-up: what the page shows first, and again after lock, after "← Back" and when the vault turns out locked.
import { replyValue, servedStatus } from './bridge.js';
import * as commands from './commands.js';
import { el, show } from './ui/dom.js';
import { errorText } from './ui/errors.js';
import { welcomeScreen } from './screens/welcome.js';
import { lockScreen } from './screens/lock.js';
import { closeDrawer, loadWorkspace, openWorkspace, preload } from './later.js';

export async function start() {
  closeDrawer();
  let status;
  try {
    // The status the shell served with the page draws the first screen as the script runs, before the page's first
    // paint.
    const served = servedStatus();
    status = served ? replyValue(served.reply) : await commands.appStatus();
  } catch (e) {
    show(el('p.startup-error', {}, errorText(e)));
    return;
  }
  if (status?.stage === 'welcome' || status?.stage === 'locked') {
    if (status.stage === 'welcome') welcomeScreen();
    else lockScreen(status.unlock ?? {});
    preload(loadWorkspace);
  } else {
    openWorkspace();
  }
}
