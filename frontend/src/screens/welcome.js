// The first screen on a computer without a vault.
import { brand, el, show } from '../ui/dom.js';
import { createScreen, joinScreen, restoreScreen } from './setup.js';

export function welcomeScreen() {
  const create = el('button.primary.wide', { type: 'button' }, 'Create Your DoveCask');
  const restore = el('button.secondary.wide', { type: 'button' }, 'Restore From Recovery Card');
  const join = el('button.link', { type: 'button' }, 'I already use DoveCask on another computer');
  create.addEventListener('click', createScreen);
  restore.addEventListener('click', restoreScreen);
  join.addEventListener('click', joinScreen);
  show(
    el('main.card.welcome', {},
       brand(),
       el('h1', {}, 'Your papers, safe at home.'),
       el('p.lead', {},
          'DoveCask keeps your important files encrypted on your own devices: IDs, receipts, warranties, letters. ' +
            "Nothing is stored on anyone else's computer."),
       el('div.stack', {}, create, restore, join)),
  );
}
