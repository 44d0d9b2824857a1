// The lock screen, by the unlock method stored on this computer: a passkey (with both its credential id and its
// PRF salt) or a PIN.
import { after } from '../clock.js';
import * as commands from '../commands.js';
import { unlockWithPasskey } from '../passkey.js';
import { brand, el, show } from '../ui/dom.js';
import { errorText } from '../ui/errors.js';
import { busy } from '../ui/pieces.js';
import { openWorkspace } from '../later.js';
import { restoreScreen } from './setup.js';

export function lockScreen(settings) {
  const error = el('p.error', { role: 'alert' });
  const say = (text) => {
    error.textContent = text;
  };
  const usesPasskey = settings.method === 'passkey' && !!settings.credentialId && !!settings.prfSalt;
  let controls;
  let onShown;
  if (usesPasskey) {
    const button = el('button.primary.wide', { type: 'button' }, 'Unlock with Passkey');
    button.addEventListener('click', async () => {
      say('');
      try {
        await busy(button, 'Waiting for your passkey…', async () => {
          const input = await unlockWithPasskey(settings.credentialId, settings.prfSalt);
          await commands.unlock(input);
        });
      } catch (e) {
        return say(e?.kind === 'cancelled' ? "That was cancelled. Try again when you're ready." : errorText(e));
      }
      openWorkspace();
    });
    controls = [button];
    onShown = () => after(300, () => {
      if (button.isConnected && !button.disabled) button.click();
    });
  } else {
    const pin = el('input', { type: 'password', inputmode: 'numeric', placeholder: 'Your PIN',
                              autocomplete: 'current-password', name: 'pin' });
    const button = el('button.primary.wide', { type: 'button' }, 'Unlock');
    const go = async () => {
      if (button.disabled) return;
      say('');
      try {
        await busy(button, 'Unlocking…', () => commands.unlock({ method: 'pin', secret: pin.value }));
      } catch (e) {
        say(errorText(e));
        pin.select();
        return;
      }
      openWorkspace();
    };
    button.addEventListener('click', go);
    pin.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        go();
      }
    });
    controls = [pin, button];
    onShown = () => after(50, () => pin.focus());
  }
  const restore = el('button.link', { type: 'button' }, 'Restore From Recovery Card');
  restore.addEventListener('click', restoreScreen);
  show(
    el('main.card.lock', {}, brand(), el('div.lock-mark', { 'aria-hidden': 'true' }, '🔒'),
       el('h1', {}, 'DoveCask is locked'),
       el('p.lead', {}, `${settings.deviceName ?? ''} · Your files are encrypted on this computer.`), ...controls, error,
       restore),
  );
  onShown();
}
