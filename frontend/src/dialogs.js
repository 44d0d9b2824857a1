// The workspace's two dialogs: the devices (list, removal, pairing a new device) and the recovery pieces. What a
// device calls itself is outside text: it only ever goes in as text.
import * as commands from './commands.js';
import { el } from './ui/dom.js';
import { errorText } from './ui/errors.js';
import { busy, copyButton, dialog, toast } from './ui/pieces.js';

// The pairing code as the user compares it: a space after its third character.
export const groupedCode = (code) => `${code.slice(0, 3)} ${code.slice(3)}`;

function deviceState(d) {
  if (d.thisDevice) return 'This computer';
  if (d.removed) return 'Removed';
  return d.connected ? 'Connected' : 'Not connected';
}

// `health()` gives the workspace's kept health answer; `refresh()` refreshes the workspace without force. Answers
// {body, close, load}.
export function devicesDialog({ health, refresh }) {
  const { body, close } = dialog('Devices');
  const list = el('ul.device-list');
  const foot = el('div.actions');
  body.append(list, foot);
  const main = () => !!health()?.mainDevice;

  function row(d) {
    const remove = !d.thisDevice && !d.removed && main()
      ? el('button.danger.small', { type: 'button' }, 'Remove') : null;
    remove?.addEventListener('click', () => removeDevice(d));
    return el(`li.device${d.removed ? '.removed' : ''}`, {},
              el(`span.dot${d.connected || d.thisDevice ? '.on' : ''}`, { 'aria-hidden': 'true' }),
              el('span.device-name', {}, d.name), el('span.device-state', {}, deviceState(d)), remove);
  }

  let loaded = false;
  async function load() {
    try {
      const rows = await commands.listDevices();
      list.replaceChildren(...rows.map(row));
    } catch (e) {
      list.replaceChildren(el('li.device-error', {}, errorText(e)));
    }
    if (!loaded) {
      loaded = true;
      if (main()) {
        const add = el('button.primary', { type: 'button' }, 'Add a device');
        add.addEventListener('click', () => pair(add));
        foot.append(add);
      }
    }
  }

  async function removeDevice(d) {
    if (!globalThis.confirm(`Remove “${d.name}” from your DoveCask? Use this if it was lost or sold. It won't be able to sync any more.`)) return;
    try {
      await commands.removeDevice(d.id);
      toast(`${d.name} was removed.`, 'ok');
      await load();
    } catch (e) {
      toast(errorText(e), 'error');
    }
  }

  // Shows a code and waits for the other device. The wait goes on when the dialog is closed: its answer still
  // shows its toast and refreshes the workspace.
  async function pair(button) {
    button.disabled = true;
    try {
      const { code, invite, minutes } = await commands.startPairing();
      const status = el('p.pair-status', {}, 'Waiting for your other device…');
      const text = el('textarea.mono', { readonly: true, rows: 3 });
      text.value = invite;
      body.append(el('section.pairing', {},
                     el('p', {}, 'On your other device, choose “I already use DoveCask on another computer” and paste this:'),
                     text, copyButton(invite, 'Copy pairing text'),
                     el('p', {}, 'Check that it shows this code:'),
                     el('div.pair-code', {}, groupedCode(String(code))),
                     el('p.hint', {}, `Valid for ${minutes} minutes.`),
                     status));
      const name = await commands.waitForPairing();
      status.textContent = `${name} was added.`;
      status.classList.add('success');
      toast(`${name} was added to your DoveCask.`, 'ok');
      load();
      refresh();
    } catch (e) {
      toast(errorText(e), 'error');
    } finally {
      button.disabled = false;
    }
  }

  load();
  return { body, close, load };
}

// Recovery PINs: six or more ASCII digits.
export const goodPin = (pin) => /^[0-9]{6,}$/.test(pin);

export function recoveryDialog({ refresh }) {
  const { body, close } = dialog('Recovery');
  const first = el('input', { type: 'password', inputmode: 'numeric', placeholder: 'Recovery PIN (6+ digits)',
                              autocomplete: 'new-password', name: 'recovery-pin' });
  const second = el('input', { type: 'password', inputmode: 'numeric', placeholder: 'Type it again',
                               autocomplete: 'new-password', name: 'recovery-pin-again' });
  const error = el('p.error', { role: 'alert' });
  const make = el('button.primary', { type: 'button' }, 'Make my recovery card');
  body.append(
    el('p.lead', {}, 'If this computer is lost, any two of these three pieces bring your vault back:'),
    el('ol.pieces', {},
       el('li', {}, el('strong', {}, 'This computer'), ' keeps one piece.'),
       el('li', {}, el('strong', {}, 'A recovery card'), ' to print and keep at home, or on your Barrowen.'),
       el('li', {}, el('strong', {}, 'A recovery email'), ' to send to yourself. It only opens with a PIN you choose now.')),
    first, second, error, make);
  make.addEventListener('click', async () => {
    error.textContent = '';
    if (!goodPin(first.value)) return (error.textContent = 'Choose a PIN with at least 6 digits.');
    if (first.value !== second.value) return (error.textContent = 'The two PINs are different.');
    let kit;
    try {
      kit = await busy(make, 'Making your card…', () => commands.makeRecoveryKit(first.value));
    } catch (e) {
      error.textContent = errorText(e);
      return;
    }
    first.value = '';
    second.value = '';
    body.replaceChildren(...resultView(kit));
    refresh();
  });
  return { body, close };
}

// The recovery pieces once made. A new set leaves the vault's root unchanged, so the older card and e-mail still
// restore the vault together: the lead says so rather than calling them void.
function resultView({ card, email }) {
  const print = el('button.secondary', { type: 'button' }, 'Print');
  print.addEventListener('click', () => globalThis.print());
  const mail = el('textarea.mono', { readonly: true, rows: 4 });
  mail.value = email;
  return [
    el('p.lead', {}, 'Your recovery pieces are ready. Destroy your older recovery card and delete your older recovery ' +
                     'email: together they can still restore your vault.'),
    el('h3', {}, '1 · Recovery card'),
    el('div.recovery-card', {},
       el('div.recovery-title', {}, 'DoveCask Recovery Card'),
       el('div.card-groups', {}, card.split('-').map((g) => el('span.mono.group', {}, g))),
       el('p.card-note', {}, 'Keep this card somewhere safe at home. With your recovery email and PIN, it restores your vault.')),
    el('div.actions.left', {}, copyButton(card, 'Copy'), print),
    el('h3', {}, '2 · Recovery email'),
    el('p.hint', {}, "Send this text to your own email address. It's locked with your PIN, so it's useless to anyone else."),
    mail,
    el('div.actions.left', {}, copyButton(email, 'Copy')),
    el('p.hint', {}, "Remember your PIN. DoveCask can't remind you of it."),
  ];
}
