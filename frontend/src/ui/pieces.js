// The interface pieces every screen and dialog uses: toasts, busy buttons, dialogs, the name dialog and the copy
// button.
import { after } from '../clock.js';
import { el, root } from './dom.js';

export const TOAST_OUT_MS = 4200;
export const TOAST_GONE_MS = 4800;

// A toast of kind "info", "ok" or "error": it starts fading at 4,200 ms and is gone at 4,800 ms.
export function toast(text, kind = 'info') {
  const node = el(`div.toast.toast-${kind}`, { role: kind === 'error' ? 'alert' : 'status' }, String(text));
  root('toast-root').append(node);
  after(TOAST_OUT_MS, () => node.classList.add('toast-out'));
  after(TOAST_GONE_MS, () => node.remove());
  return node;
}

// Runs `work` with `button` disabled and showing `busyText`; afterwards the button has its label back and is
// enabled again, whatever the outcome. Answers what `work` answers (or rejects as it does).
export async function busy(button, busyText, work) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = busyText;
  try {
    return await work();
  } finally {
    button.textContent = label;
    button.disabled = false;
  }
}

let dialogCount = 0;

// A modal dialog with a title and a body. It closes on "✕", Escape (the topmost dialog only) and a click on the
// backdrop itself; `onClose` runs once when it closes. Answers {body, close}.
export function dialog(title, { onClose } = {}) {
  const id = `dialog-title-${++dialogCount}`;
  const closeButton = el('button.icon', { type: 'button', 'aria-label': 'Close' }, '✕');
  const body = el('div.dialog-body');
  const box = el('div.dialog', { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': id },
                 el('div.dialog-head', {}, el('h2', { id }, title), closeButton), body);
  const backdrop = el('div.backdrop', {}, box);
  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    document.removeEventListener('keydown', onKey);
    backdrop.remove();
    onClose?.();
  };
  function onKey(e) {
    if (e.key === 'Escape' && backdrop.parentNode?.lastElementChild === backdrop) close();
  }
  closeButton.addEventListener('click', close);
  backdrop.addEventListener('click', (e) => {
    if (e.target === backdrop) close();
  });
  document.addEventListener('keydown', onKey);
  root('modal-root').append(backdrop);
  return { body, close };
}

// A dialog asking for one name. `answer` is called at most once: with the trimmed text (action button or Enter),
// or with null when the text is empty or on "Cancel". Closing by "✕", Escape or the backdrop gives no answer.
export function nameDialog({ title, placeholder, action }, answer) {
  const { body, close } = dialog(title);
  const field = el('input', { type: 'text', placeholder, autocomplete: 'off' });
  const cancel = el('button.secondary', { type: 'button' }, 'Cancel');
  const confirm = el('button.primary', { type: 'button' }, action);
  let answered = false;
  const give = (value) => {
    if (answered) return;
    answered = true;
    close();
    answer(value);
  };
  const submit = () => give(field.value.trim() || null);
  confirm.addEventListener('click', submit);
  cancel.addEventListener('click', () => give(null));
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      submit();
    }
  });
  body.append(field, el('div.actions', {}, cancel, confirm));
  after(30, () => field.focus());
  return { field, close };
}

// A button that copies the text `text()` gives to the clipboard and shows "Copied" for 1,500 ms.
export function copyButton(text, label = 'Copy') {
  const button = el('button.secondary', { type: 'button' }, label);
  let restore = null;
  button.addEventListener('click', async () => {
    await navigator.clipboard.writeText(typeof text === 'function' ? text() : text);
    restore?.();
    button.textContent = 'Copied';
    restore = after(1500, () => {
      restore = null;
      button.textContent = label;
    });
  });
  return button;
}
