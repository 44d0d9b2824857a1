// The protection chooser under every set-up screen: a passkey where this computer has a platform authenticator,
// otherwise (or on request) a PIN. `submit(unlock)` runs the screen's command with the unlock input.
import { createPasskey, available } from '../passkey.js';
import { el } from '../ui/dom.js';
import { errorText } from '../ui/errors.js';
import { busy } from '../ui/pieces.js';

export const PIN_RULE = 'Choose a PIN with at least 6 digits.';
const isPin = (text) => /^[0-9]{6,}$/.test(text);

export function protectionChooser({ deviceName, submit }) {
  const error = el('p.error', { role: 'alert' });
  const say = (text) => {
    error.textContent = text;
  };

  const passkeyButton = el('button.primary.wide', { type: 'button' }, 'Protect with Passkey');
  const usePin = el('button.link', { type: 'button' }, 'Use a PIN instead');
  const passkeyBlock = el('div.passkey', { hidden: true },
                          el('p.hint', {}, 'Unlock with your face, fingerprint or device PIN. Nothing to remember.'),
                          passkeyButton, usePin);

  const pin = el('input', { type: 'password', inputmode: 'numeric', placeholder: 'At least 6 digits',
                            autocomplete: 'new-password', name: 'pin' });
  const again = el('input', { type: 'password', inputmode: 'numeric', placeholder: 'Type it again',
                              autocomplete: 'new-password', name: 'pin-again' });
  const pinButton = el('button.primary.wide', { type: 'button' }, 'Use this PIN');
  const pinForm = el('div.pin-form', { hidden: true },
                     el('label', {}, el('span', {}, 'Choose a PIN for this computer'), pin), again, pinButton);

  const showPinForm = () => {
    passkeyBlock.hidden = true;
    pinForm.hidden = false;
  };
  usePin.addEventListener('click', showPinForm);

  pinButton.addEventListener('click', async () => {
    say('');
    if (!isPin(pin.value)) return say(PIN_RULE);
    if (pin.value !== again.value) return say('The two PINs are different.');
    try {
      await busy(pinButton, 'Setting up…', () => submit({ method: 'pin', secret: pin.value }));
    } catch (e) {
      say(errorText(e));
    }
  });

  passkeyButton.addEventListener('click', async () => {
    say('');
    await busy(passkeyButton, 'Waiting for your passkey…', async () => {
      let unlock;
      try {
        unlock = await createPasskey(deviceName());
      } catch (e) {
        if (e?.kind === 'unsupported') {
          say("This computer can't use a passkey for DoveCask. Choose a PIN instead.");
          showPinForm();
        } else if (e?.kind === 'cancelled') {
          say('That was cancelled. Try again, or use a PIN.');
        } else {
          say(errorText(e));
        }
        return;
      }
      try {
        await submit(unlock);
      } catch (e) {
        say(errorText(e));
      }
    });
  });

  // The passkey block appears only once the platform says it has an authenticator.
  const ready = available().then((yes) => {
    if (yes) passkeyBlock.hidden = false;
    else pinForm.hidden = false;
    return yes;
  });

  const node = el('section.chooser', {}, el('h2', {}, 'How should this computer unlock DoveCask?'), passkeyBlock, pinForm,
                  error);
  return { node, ready };
}
