// The AI drawer on the right edge of the workspace: the chat, the set-up view when no AI is connected, and the
// settings. The page never sends whole files: each question goes to the assistant with the few excerpts that the
// page's own search picks. Answers, excerpts, server and model names come from outside the page: they only ever go
// in as text (an answer is written by a model that read the user's documents, and documents can steer it).
import { after, beforeFrame } from '../clock.js';
import * as commands from '../commands.js';
import * as searchIndex from '../search/index.mjs';
import { drawerClosedBy } from '../later.js';
import { el } from '../ui/dom.js';
import { errorText } from '../ui/errors.js';
import { busy, toast } from '../ui/pieces.js';

export const FOCUS_MS = 30;
export const NOTHING_MATCHES =
  "Nothing in your vault matches that, so there's nothing to ask the AI about. Try other words, like a shop, a product or a year.";
export const EXAMPLES = ['How much did I pay the plumber?', 'When does my car insurance expire?', 'Summarize my warranties'];
export const MAKERS = [
  { name: 'Ollama', address: 'https://ollama.com/download' },
  { name: 'LM Studio', address: 'https://lmstudio.ai' },
];

export const PROVIDERS = [
  { value: 'local', label: 'An AI app on this computer', hint: 'Ollama or LM Studio. Most private: nothing leaves this computer.' },
  { value: 'openai', label: 'OpenAI (your API key)', hint: 'Short excerpts of matching files are sent to OpenAI with each question.' },
  { value: 'anthropic', label: 'Claude by Anthropic (your API key)',
    hint: 'Short excerpts of matching files are sent to Anthropic with each question.' },
  { value: 'off', label: 'Off', hint: 'Ask AI is turned off. Search keeps working.' },
];

const CLOUD = {
  openai: { keyLabel: 'OpenAI API key', paste: 'Paste your OpenAI API key', model: 'openaiModel', placeholder: 'gpt-4o-mini',
            key: 'openaiKey', saved: 'hasOpenaiKey' },
  anthropic: { keyLabel: 'Anthropic API key', paste: 'Paste your Anthropic API key', model: 'anthropicModel',
               placeholder: 'claude-sonnet-5-5', key: 'anthropicKey', saved: 'hasAnthropicKey' },
};

// --- the drawer's state: in the page's memory only

let drawer = null; // {aside, head, body} once created
let conversation = []; // [{question, answer: ai_ask's answer or null, note: text or null}]
let previewChoice = null; // the user's choice of the preview checkbox, null until changed
let drawing = 0; // the latest drawing: an older one that finishes later draws nothing
let chat = null; // the chat view on show: {list, ...}

// --- tables and texts

// The status badge: {label, kind, tip} (tip null for none).
export function statusBadge(status) {
  if (status?.ready && status.mode === 'local') {
    return { label: 'Airtight · On This Computer', kind: 'ok',
             tip: 'Answers are written by an AI app on this computer. Nothing leaves it.' };
  }
  if (status?.ready && status.mode === 'external') {
    return { label: 'External AI · Excerpts Only', kind: 'warn',
             tip: 'Only short excerpts of matching files are sent with each question, never whole files.' };
  }
  return { label: 'Not connected', kind: 'neutral', tip: null };
}

const words = (text) => text.split(/\s+/).filter(Boolean).length;

// "Snippets sent to AI: 1 file, 12 words".
export function countLine(excerpts) {
  const n = excerpts.length;
  const w = excerpts.reduce((sum, x) => sum + words(String(x.text ?? '')), 0);
  return `Snippets sent to AI: ${n} ${n === 1 ? 'file' : 'files'}, ${w} words`;
}

// An answer cut into plain texts and citations: [{text} | {cite}]. A citation is a run of 1 to 120 characters
// between brackets holding no bracket and no line break; the brackets are left out.
export function answerParts(answer) {
  const parts = [];
  const re = /\[([^[\]\n\r]{1,120})\]/g;
  let at = 0;
  for (let m = re.exec(answer); m; m = re.exec(answer)) {
    if (m.index > at) parts.push({ text: answer.slice(at, m.index) });
    parts.push({ cite: m[1] });
    at = m.index + m[0].length;
  }
  if (at < answer.length) parts.push({ text: answer.slice(at) });
  return parts;
}

// The answer as elements: texts as text nodes, citations as chips made here (never parsed markup).
export function answerView(answer) {
  const node = el('div.ai-answer');
  for (const part of answerParts(String(answer ?? ''))) {
    if ('cite' in part) node.append(el('span.chip.ai-cite', { title: 'From this file' }, part.cite));
    else node.append(document.createTextNode(part.text));
  }
  return node;
}

// The settings form's payload. A key is "" when marked for removal (also with a new one typed), the typed key when
// one was typed, and left out otherwise, so that the saved one stays.
export function settingsPayload(fields, keys) {
  const out = { provider: fields.provider, localUrl: fields.localUrl, localModel: fields.localModel,
                openaiModel: fields.openaiModel, anthropicModel: fields.anthropicModel };
  for (const [name, key] of [['openaiKey', keys.openai], ['anthropicKey', keys.anthropic]]) {
    if (key.remove) out[name] = '';
    else if (key.typed !== '') out[name] = key.typed;
  }
  return out;
}

// --- opening and closing

// Opens the drawer (created on first use) and draws `view`: "chat" or "settings".
export function openDrawer(view = 'chat') {
  if (!drawer) {
    const aside = el('aside.ai-drawer', { 'aria-label': 'Ask AI' });
    const head = el('div.ai-head');
    const body = el('div.ai-body');
    aside.append(head, body);
    drawer = { aside, head, body };
  }
  if (!drawer.aside.isConnected) document.body.append(drawer.aside);
  drawer.aside.hidden = false;
  return drawView(view);
}

// Removes the drawer and forgets the page's conversation and the preview choice (start-up and lock).
export function closeDrawer() {
  drawing++;
  drawer?.aside.remove();
  drawer = null;
  chat = null;
  conversation = [];
  previewChoice = null;
}

drawerClosedBy(closeDrawer);

function hideDrawer() {
  if (drawer) drawer.aside.hidden = true;
}

// --- drawing a view

async function drawView(view) {
  const mine = ++drawing;
  let status = null;
  try {
    status = await commands.aiStatus();
  } catch (e) {
    toast(errorText(e), 'error');
  }
  if (mine !== drawing || !drawer) return;
  const settings = view === 'settings';
  const badge = statusBadge(status);
  const to = el('button.secondary.small', { type: 'button' }, settings ? 'Back' : 'Settings');
  to.addEventListener('click', () => drawView(settings ? 'chat' : 'settings'));
  const close = el('button.icon', { type: 'button', 'aria-label': 'Close' }, '✕');
  close.addEventListener('click', hideDrawer);
  drawer.head.replaceChildren(
    el('h2', {}, settings ? 'AI Assistant' : 'Ask AI'),
    el(`span.badge.badge-${badge.kind}`, { title: badge.tip }, el('span.dot', { 'aria-hidden': 'true' }), badge.label),
    el('div.ai-head-actions', {}, to, close));
  chat = null;
  if (settings) return drawSettings(mine);
  if (status?.ready) drawChat(status);
  else drawSetup(status);
}

function drawSetup(status) {
  const again = el('button.primary', { type: 'button' }, 'Check again');
  again.addEventListener('click', () => drawView('chat'));
  const toSettings = el('button.secondary', { type: 'button' }, 'Open AI Assistant settings');
  toSettings.addEventListener('click', () => drawView('settings'));
  drawer.body.replaceChildren(el('div.ai-setup', {},
    el('h3', {}, 'Connect an AI assistant'),
    el('p.hint', {}, 'Ask AI writes answers from a few excerpts of your files, like “Summarize my warranties” or “What did I spend on home repairs?”. The answer lines under each search result keep working without it.'),
    status?.problem ? el('p.ai-warning', { role: 'note' }, String(status.problem)) : null,
    el('section.ai-option', {},
       el('h4', {}, 'Most private: an AI app on this computer'),
       el('ol', {},
          el('li', {}, 'Install one of the two desktop model servers, Ollama or LM Studio, from its maker’s site: ',
             ...MAKERS.flatMap((m, i) => [i ? ' or ' : '', `${m.name} at `, el('code', {}, m.address)]), '.'),
          el('li', {}, 'Download a model. For Ollama, open a terminal and run: ollama pull llama3.2'),
          el('li', {}, 'Come back and choose “Check again”. DoveCask finds it by itself.')),
       el('p.hint', {}, 'Your questions and files never leave this computer, and it works offline.'),
       again),
    el('section.ai-option', {},
       el('h4', {}, 'Or: your own OpenAI or Claude account'),
       el('p.hint', {}, 'Paste an API key from your OpenAI or Anthropic account. Each question sends only short excerpts of the best-matching files (at most 4 files, 600 words), never whole files. Your API key is stored encrypted in your vault on this computer.'),
       toSettings)));
}

// --- the chat

function drawChat(status) {
  const answerer = String(status.answerer ?? '');
  const list = el('div.ai-list', { 'aria-live': 'polite' });
  const preview = el('div.ai-preview', { hidden: true });
  const field = el('textarea.ai-question', { rows: 2, 'aria-label': 'Your question',
                                            placeholder: 'Ask about your files, e.g. “What did I spend on home repairs this fall?”' });
  const check = el('input', { type: 'checkbox', name: 'ai-preview' });
  check.checked = previewChoice ?? status.mode === 'external';
  check.addEventListener('change', () => (previewChoice = check.checked));
  const fresh = el('button.link', { type: 'button' }, 'New conversation');
  const askButton = el('button.primary', { type: 'button' }, 'Ask');
  const view = { list, preview, field, check, askButton, answerer, scrollPending: false };
  chat = view;
  fresh.addEventListener('click', () => {
    conversation = [];
    commands.aiForget().catch(() => {});
    drawList();
  });
  askButton.addEventListener('click', () => submit(view));
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      submit(view);
    }
  });
  drawer.body.replaceChildren(el('div.ai-chat', {}, list, preview,
    el('div.ai-compose', {}, field,
       el('div.ai-compose-row', {}, el('label.ai-check', {}, check, ' Preview snippets sent to AI'), fresh, askButton))));
  drawList();
  after(FOCUS_MS, () => field.focus());
}

function excerptList(excerpts) {
  return el('div.ai-excerpts', {}, excerpts.map((x) =>
    el('div.ai-excerpt', {}, el('strong.ai-excerpt-name', {}, String(x.name ?? '')),
       el('p.ai-excerpt-text', {}, String(x.text ?? '')))));
}

function entryView(entry) {
  const parts = [el('div.ai-q', {}, entry.question)];
  if (entry.answer) {
    const sent = Array.isArray(entry.answer.sent) ? entry.answer.sent : [];
    parts.push(answerView(entry.answer.answer),
               el('div.ai-answerer', {}, String(entry.answer.answerer ?? '')),
               el('details.ai-sent', {}, el('summary', {}, countLine(sent)), excerptList(sent)));
  } else {
    parts.push(el('p.ai-note', {}, el('em', {}, entry.note ?? 'Thinking…')));
  }
  return el('div.ai-entry', {}, parts);
}

function drawList() {
  const view = chat;
  if (!view) return;
  if (!conversation.length) {
    const chips = EXAMPLES.map((text) => {
      const b = el('button.chip.ai-example', { type: 'button' }, text);
      b.addEventListener('click', () => {
        view.field.value = text;
        view.field.focus();
      });
      return b;
    });
    view.list.replaceChildren(el('div.ai-empty', {},
      el('p.hint', {}, `Answers come from ${view.answerer}, using excerpts that local search picks from your files.`),
      el('div.chips', {}, chips)));
  } else {
    view.list.replaceChildren(...conversation.map(entryView));
  }
  // The newest entry in view. Reading the list's height now would lay the page out at once, and a question would
  // wait for that layout before it is sent; read just before the next frame, it costs nothing that frame does not
  // do anyway, and the frame shows the list already scrolled.
  if (!view.scrollPending) {
    view.scrollPending = true;
    beforeFrame(() => {
      view.scrollPending = false;
      view.list.scrollTop = view.list.scrollHeight;
    });
  }
}

function submit(view) {
  const question = view.field.value.trim();
  if (!question || view.askButton.disabled) return;
  const excerpts = searchIndex.excerpts(question);
  view.field.value = '';
  if (!excerpts.length) {
    conversation.push({ question, answer: null, note: NOTHING_MATCHES });
    drawList();
    return;
  }
  if (!view.check.checked) {
    ask(view, question, excerpts);
    return;
  }
  const send = el('button.primary', { type: 'button' }, 'Send to AI');
  const cancel = el('button.secondary', { type: 'button' }, 'Cancel');
  const hide = () => {
    view.preview.hidden = true;
    view.preview.replaceChildren();
  };
  send.addEventListener('click', () => {
    hide();
    ask(view, question, excerpts);
  });
  cancel.addEventListener('click', () => {
    hide();
    view.field.value = question;
    view.field.focus();
  });
  view.preview.replaceChildren(
    el('p', {}, `These snippets will be sent to ${view.answerer} with your question:`),
    el('p.ai-preview-question', {}, el('em', {}, question)),
    excerptList(excerpts),
    el('p.hint', {}, `${countLine(excerpts)}. Nothing else from your vault is sent.`),
    el('div.actions', {}, cancel, send));
  view.preview.hidden = false;
}

async function ask(view, question, excerpts) {
  const entry = { question, answer: null, note: null };
  conversation.push(entry);
  drawList();
  await busy(view.askButton, 'Asking…', async () => {
    try {
      entry.answer = await commands.aiAsk(question, excerpts);
    } catch (e) {
      entry.note = errorText(e);
    }
  });
  drawList();
}

// --- the settings

function field(label, attrs) {
  const input = el('input', { type: 'text', autocomplete: 'off', ...attrs });
  return { input, node: el('label.field', {}, el('span', {}, label), input) };
}

async function drawSettings(mine) {
  let s;
  try {
    s = await commands.aiSettings();
  } catch (e) {
    if (mine === drawing && drawer) drawer.body.replaceChildren(el('p.error', {}, errorText(e)));
    return;
  }
  if (mine !== drawing || !drawer) return;
  const radios = PROVIDERS.map((p) => {
    const input = el('input', { type: 'radio', name: 'ai-provider', value: p.value });
    input.checked = s.provider === p.value;
    return { input, node: el('label.ai-choice', {}, input,
                             el('span', {}, el('strong', {}, p.label), el('span.hint', {}, p.hint))) };
  });
  const chosen = () => radios.find((r) => r.input.checked)?.input.value ?? 'off';
  const error = el('p.error', { role: 'alert' });

  // local
  const localUrl = field('Address', { name: 'localUrl', value: String(s.localUrl ?? ''),
                                      placeholder: 'Automatic (finds Ollama or LM Studio)' });
  const localModel = field('Model', { name: 'localModel', value: String(s.localModel ?? ''),
                                      placeholder: 'Automatic (the first model it has)' });
  const find = el('button.secondary', { type: 'button' }, 'Find AI apps on this computer');
  const found = el('div.ai-found');
  find.addEventListener('click', () => busy(find, 'Looking…', async () => {
    let servers = [];
    try {
      servers = await commands.aiDetectLocal();
    } catch (e) {
      error.textContent = errorText(e);
    }
    showFound(found, Array.isArray(servers) ? servers : [], localUrl.input, localModel.input);
  }));
  const sections = {
    local: el('section.ai-section', {}, localUrl.node, localModel.node, find, found,
              el('p.hint', {}, 'Only addresses on this computer are accepted, so answers stay airtight.')),
    off: el('section.ai-section'),
  };

  // openai and anthropic
  const keys = {};
  const models = {};
  for (const [name, c] of Object.entries(CLOUD)) {
    const saved = !!s[c.saved];
    const key = el('input', { type: 'password', name: c.key, autocomplete: 'new-password', spellcheck: 'false',
                              placeholder: saved ? 'Saved. Paste a new one to replace it.' : c.paste });
    keys[name] = { input: key, remove: false };
    let removeLink = null;
    if (saved) {
      removeLink = el('button.link', { type: 'button' }, 'Remove saved key');
      removeLink.addEventListener('click', () => {
        keys[name].remove = true;
        removeLink.textContent = 'Will be removed when you save';
      });
    }
    const model = field('Model', { name: c.model, value: String(s[c.model] ?? ''), placeholder: c.placeholder });
    models[name] = model.input;
    sections[name] = el('section.ai-section', {}, el('label.field', {}, el('span', {}, c.keyLabel), key), removeLink,
                        model.node);
  }
  const notice = el('p.ai-notice', {}, 'With an external AI, each question sends only the excerpts DoveCask picks with search on this computer (at most 4 files, 600 words), never whole files. Your API key is stored encrypted inside your vault, never in plain files. The conversation is forgotten when DoveCask locks.');
  const showChosen = () => {
    const value = chosen();
    for (const [name, node] of Object.entries(sections)) node.hidden = name !== value;
    notice.hidden = value !== 'openai' && value !== 'anthropic';
  };
  for (const r of radios) r.input.addEventListener('change', showChosen);
  showChosen();

  const save = el('button.primary', { type: 'button' }, 'Save');
  save.addEventListener('click', async () => {
    error.textContent = '';
    const settings = settingsPayload(
      { provider: chosen(), localUrl: localUrl.input.value, localModel: localModel.input.value,
        openaiModel: models.openai.value, anthropicModel: models.anthropic.value },
      { openai: { typed: keys.openai.input.value, remove: keys.openai.remove },
        anthropic: { typed: keys.anthropic.input.value, remove: keys.anthropic.remove } });
    let saved = false;
    await busy(save, 'Saving…', async () => {
      try {
        await commands.aiSaveSettings(settings);
        saved = true;
      } catch (e) {
        error.textContent = errorText(e);
      }
    });
    if (!saved) return;
    keys.openai.input.value = '';
    keys.anthropic.input.value = '';
    toast('AI Assistant settings saved.', 'ok');
    drawView('chat');
  });

  drawer.body.replaceChildren(el('div.ai-settings', {},
    el('p.hint', {}, 'Choose who writes Ask AI answers. Search on this computer always picks what the AI gets to see.'),
    el('div.ai-providers', { role: 'radiogroup', 'aria-label': 'Who writes the answers' }, radios.map((r) => r.node)),
    sections.local, sections.openai, sections.anthropic, sections.off, notice, error,
    el('div.actions', {}, save)));
}

function showFound(area, servers, urlField, modelField) {
  if (!servers.length) {
    area.replaceChildren(el('p.hint', {}, 'No AI app found. Start Ollama or LM Studio, then try again.'));
    return;
  }
  area.replaceChildren(...servers.map((server) => {
    const models = Array.isArray(server.models) ? server.models : [];
    const url = String(server.url ?? '');
    return el('div.ai-server', {},
      el('div.ai-server-name', {}, `${String(server.name ?? '')} · ${url}`),
      models.length
        ? el('div.chips', {}, models.map((m) => {
          const chip = el('button.chip.ai-model', { type: 'button' }, String(m));
          chip.addEventListener('click', () => {
            urlField.value = url;
            modelField.value = String(m);
          });
          return chip;
        }))
        : el('p.hint', {}, 'No models downloaded yet.'));
  }));
}
