// The three set-up screens: create a vault, join one from another computer, restore one from recovery pieces.
// Each has "← Back", the device name and the protection chooser, whose submit step is the screen's command.
import { start } from '../app.js';
import * as commands from '../commands.js';
import { brand, el, show } from '../ui/dom.js';
import { toast } from '../ui/pieces.js';
import { openWorkspace } from '../later.js';
import { protectionChooser } from './chooser.js';

export const DEFAULT_DEVICE_NAME = 'My computer';

// The name sent for this computer: the field's trimmed text, or the default when that is empty.
export const deviceNameOf = (text) => text.trim() || DEFAULT_DEVICE_NAME;

// The restore input: both card entries always (a blank one as ""), the e-mail text, its PIN and the Barrowen line
// only when their field is not empty; every text as typed.
export function restoreInput({ card, secondCard, guardian, pin, barrowen }) {
  const input = { cards: [card, secondCard] };
  if (guardian !== '') input.guardian = guardian;
  if (pin !== '') input.pin = pin;
  if (barrowen !== '') input.barrowen = barrowen;
  return input;
}

function field(label, control) {
  return el('label.field', {}, el('span', {}, label), control);
}

const monoArea = (rows, placeholder) => el('textarea.mono', { rows, placeholder, spellcheck: 'false' });

// Lays out a set-up screen; `fields` come between the device name and the chooser. `run(deviceName, unlock)` is
// the screen's command; on success `done` shows its toast and the workspace opens.
function setupScreen({ heading, lead, fields = [], run, done }) {
  const back = el('button.link.back', { type: 'button' }, '← Back');
  back.addEventListener('click', () => start());
  const name = el('input', { type: 'text', value: DEFAULT_DEVICE_NAME, maxLength: 60, autocomplete: 'off',
                             name: 'device-name' });
  const deviceName = () => deviceNameOf(name.value);
  const chooser = protectionChooser({
    deviceName,
    submit: async (unlock) => {
      await run(deviceName(), unlock);
      toast(done, 'ok');
      openWorkspace();
    },
  });
  show(
    el('main.card.setup', {}, back, brand(), el('h1', {}, heading), lead && el('p.lead', {}, lead),
       field('What do you call this computer?', name), ...fields, chooser.node),
  );
  return chooser;
}

export function createScreen() {
  return setupScreen({
    heading: 'Create Your DoveCask',
    run: (deviceName, unlock) => commands.createVault(deviceName, unlock),
    done: 'Your DoveCask is ready.',
  });
}

export function joinScreen() {
  const invite = monoArea(3, 'On your main computer, open Devices → Add a device, then paste the text shown there.');
  return setupScreen({
    heading: 'Add this computer',
    fields: [field('Pairing text from your main computer', invite)],
    run: (deviceName, unlock) => commands.joinVault(deviceName, invite.value, unlock),
    done: 'This computer is now part of your DoveCask.',
  });
}

export function restoreScreen() {
  const card = monoArea(3, 'DC-XXXX-XXXX-…');
  const guardian = monoArea(3, 'DCC-…');
  const pin = el('input', { type: 'password', inputmode: 'numeric', placeholder: 'Recovery PIN', autocomplete: 'off',
                            name: 'recovery-pin' });
  const secondCard = monoArea(3, 'DC-XXXX-XXXX-…');
  const barrowen = monoArea(2, 'Optional: shown on your Barrowen under “Show recovery card”');
  return setupScreen({
    heading: 'Restore From Recovery Card',
    lead: 'Any two of your three recovery pieces bring your vault back: your recovery card, your recovery email ' +
          '(with its PIN), or the piece on your old computer.',
    fields: [
      field('Recovery card', card),
      field('Recovery email text', guardian),
      pin,
      el('details', {}, el('summary', {}, 'I have a second recovery card instead of the email'), secondCard),
      el('details', {}, el('summary', {}, 'Restore from my Barrowen'), barrowen),
    ],
    run: (deviceName, unlock) =>
      commands.restoreVault(deviceName, restoreInput({ card: card.value, secondCard: secondCard.value,
                                                       guardian: guardian.value, pin: pin.value,
                                                       barrowen: barrowen.value }), unlock),
    done: 'Welcome back. Your vault is restored on this computer.',
  });
}
