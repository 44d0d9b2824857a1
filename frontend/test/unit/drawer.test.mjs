// The AI drawer against a scripted bridge: its tables (badge, count line, citations, save payloads), the views
// drawn after ai_status, submitting with and without the preview, answers holding markup, the settings form with
// detection and saving, and what closing and locking forget.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { $, $$, bridge, button, clock, key, resetPage, settle, text, window } from './support/page.mjs';

const { useClock } = await import('../../src/clock.js');
const drawer = await import('../../src/ai/drawer.js');
const searchIndex = await import('../../src/search/index.mjs');
const ws = await import('../../src/workspace.js');

useClock(clock);
globalThis.addEventListener = window.addEventListener.bind(window);

const LOCAL = { mode: 'local', ready: true, answerer: 'Ollama · llama3.2', problem: null };
const EXTERNAL = { mode: 'external', ready: true, answerer: 'OpenAI · gpt-4o-mini', problem: null };
const NOT_READY = { mode: 'local', ready: false, answerer: '', problem: 'No AI app is running on this computer.' };
const SETTINGS = { provider: 'openai', localUrl: '', localModel: '', openaiModel: 'gpt-4o-mini',
                   anthropicModel: 'claude-sonnet-5-5', hasOpenaiKey: true, hasAnthropicKey: false };
const PLUMBER = 'Apex Plumbing invoice. Total paid: $340.00 for the kitchen sink repair on March 3, 2024.';
const DOCS = [
  { id: 'a1', name: 'Apex-Plumbing-Invoice.pdf', folder: 'Receipts', tags: ['home'], text: PLUMBER },
  { id: 'b2', name: 'Car insurance.pdf', folder: 'Documents', tags: [], text: 'Policy expires June 30, 2025.' },
];
const HOSTILE_IMG = '<img src=x onerror="document.title=\'pwned\'">';
const HOSTILE_SCRIPT = '<script>document.title="pwned"</script>';

const calls = (cmd) => bridge.calls.filter((c) => c.cmd === cmd);
const toasts = () => $$('.toast').map((t) => [t.textContent, t.className.replace('toast toast-', '')]);
const question = () => $('.ai-drawer textarea');
const entries = () => $$('.ai-entry');

async function open(commandsTable, view = 'chat') {
  bridge.set({ ai_forget: { answer: null }, ...commandsTable });
  drawer.openDrawer(view);
  await settle();
}

async function submit(textValue) {
  question().value = textValue;
  button('Ask').click();
  await settle();
}

beforeEach(() => {
  drawer.closeDrawer();
  searchIndex.reset();
  resetPage();
  clock.reset();
  bridge.set({});
  document.title = 'DoveCask';
  searchIndex.build(DOCS);
});

// --- the tables

test('badge: local and ready, external and ready, anything else', () => {
  const cases = [
    [LOCAL, 'Airtight · On This Computer', 'ok', 'Answers are written by an AI app on this computer. Nothing leaves it.'],
    [EXTERNAL, 'External AI · Excerpts Only', 'warn',
     'Only short excerpts of matching files are sent with each question, never whole files.'],
    [NOT_READY, 'Not connected', 'neutral', null],
    [{ mode: 'external', ready: false, answerer: '', problem: "Claude isn't set up yet." }, 'Not connected', 'neutral', null],
    [{ mode: 'off', ready: false }, 'Not connected', 'neutral', null],
    [null, 'Not connected', 'neutral', null],
  ];
  for (const [status, label, kind, tip] of cases) assert.deepEqual(drawer.statusBadge(status), { label, kind, tip });
});

test('count line: "file" for one, "files" otherwise, words always plural', () => {
  const cases = [
    [[{ name: 'a', text: 'one' }], 'Snippets sent to AI: 1 file, 1 words'],
    [[{ name: 'a', text: 'two  words\nhere' }, { name: 'b', text: ' x ' }], 'Snippets sent to AI: 2 files, 4 words'],
    [[], 'Snippets sent to AI: 0 files, 0 words'],
  ];
  for (const [excerpts, line] of cases) assert.equal(drawer.countLine(excerpts), line);
});

test('citations: runs of 1 to 120 characters without brackets or line breaks, brackets dropped', () => {
  const r120 = 'x'.repeat(120);
  const r121 = 'y'.repeat(121);
  const cases = [
    ['You paid $340 [Apex-Plumbing-Invoice.pdf] in March.',
     [{ text: 'You paid $340 ' }, { cite: 'Apex-Plumbing-Invoice.pdf' }, { text: ' in March.' }]],
    [`[${r120}]`, [{ cite: r120 }]],
    [`[${r121}]`, [{ text: `[${r121}]` }]],
    ['[]', [{ text: '[]' }]],
    ['[a\nb] and [c]', [{ text: '[a\nb] and ' }, { cite: 'c' }]],
    ['[a[b]]', [{ text: '[a' }, { cite: 'b' }, { text: ']' }]],
    ['no citation\nat all', [{ text: 'no citation\nat all' }]],
    ['[a][b]', [{ cite: 'a' }, { cite: 'b' }]],
  ];
  for (const [answer, parts] of cases) assert.deepEqual(drawer.answerParts(answer), parts, answer);
});

test('save payloads: removal gives "", a typed key is sent, an untouched one is left out', () => {
  const fields = { provider: 'openai', localUrl: 'http://127.0.0.1:9', localModel: 'm', openaiModel: 'o', anthropicModel: 'a' };
  const none = { typed: '', remove: false };
  const cases = [
    [{ openai: none, anthropic: none }, {}],
    [{ openai: { typed: '', remove: true }, anthropic: none }, { openaiKey: '' }],
    [{ openai: { typed: 'sk-new', remove: true }, anthropic: none }, { openaiKey: '' }],
    [{ openai: { typed: 'sk-new', remove: false }, anthropic: { typed: 'ant', remove: false } },
     { openaiKey: 'sk-new', anthropicKey: 'ant' }],
    [{ openai: none, anthropic: { typed: '', remove: true } }, { anthropicKey: '' }],
  ];
  for (const [keys, extra] of cases) assert.deepEqual(drawer.settingsPayload(fields, keys), { ...fields, ...extra });
});

test('nothing in the drawer parses markup', () => {
  const source = readFileSync(new URL('../../src/ai/drawer.js', import.meta.url), 'utf8');
  assert.doesNotMatch(source, /innerHTML|outerHTML|insertAdjacentHTML|DOMParser|createContextualFragment|document\.write/);
});

// --- views

test('drawing a view: the set-up view or the chat by "ready", the badge, and the head of each view', async () => {
  await open({ ai_status: { answer: NOT_READY } });
  const aside = $('aside.ai-drawer');
  assert.equal(aside.getAttribute('aria-label'), 'Ask AI');
  assert.equal(text('.ai-head h2'), 'Ask AI');
  assert.equal(text('.ai-head .badge'), 'Not connected');
  assert.equal($('.ai-head .badge').getAttribute('title'), null);
  assert.equal(text('.ai-setup h3'), 'Connect an AI assistant');
  assert.equal(text('.ai-warning'), 'No AI app is running on this computer.');
  assert.match(text('.ai-setup'), /Ollama at https:\/\/ollama\.com\/download or LM Studio at https:\/\/lmstudio\.ai/);
  assert.equal($$('.ai-setup a').length, 0);
  assert.ok(button('Settings') && button('✕'));
  assert.equal(button('✕').getAttribute('aria-label'), 'Close');

  // "Check again" asks ai_status again and now draws the chat.
  bridge.set({ ai_status: { answer: LOCAL } });
  button('Check again').click();
  await settle();
  assert.equal(calls('ai_status').length, 1);
  assert.equal(text('.ai-head .badge'), 'Airtight · On This Computer');
  assert.equal($('.ai-head .badge').className, 'badge badge-ok');
  assert.equal($('.ai-list').getAttribute('aria-live'), 'polite');
  assert.equal(question().getAttribute('aria-label'), 'Your question');
  assert.equal(question().getAttribute('rows'), '2');
  assert.equal(text('.ai-empty .hint'), 'Answers come from Ollama · llama3.2, using excerpts that local search picks from your files.');
  assert.deepEqual($$('.ai-example').map((b) => b.textContent), drawer.EXAMPLES);
  assert.equal($$('aside.ai-drawer').length, 1);

  // The settings view has its own heading and "Back".
  bridge.set({ ai_status: { answer: EXTERNAL }, ai_settings: { answer: SETTINGS } });
  button('Settings').click();
  await settle();
  assert.equal(text('.ai-head h2'), 'AI Assistant');
  assert.equal(text('.ai-head .badge'), 'External AI · Excerpts Only');
  assert.ok(button('Back'));
  assert.deepEqual(bridge.calls.map((c) => c.cmd), ['ai_status', 'ai_settings']);
});

test('ai_status failing: an error toast, "Not connected" and the set-up view', async () => {
  await open({ ai_status: { sentence: 'Your vault is locked. Unlock it first.' } });
  assert.deepEqual(toasts(), [['Your vault is locked. Unlock it first.', 'error']]);
  assert.equal(text('.ai-head .badge'), 'Not connected');
  assert.ok($('.ai-setup'));
  assert.equal($('.ai-warning'), null);
});

test('the question field takes the focus 30 ms after drawing; an example chip fills it', async () => {
  await open({ ai_status: { answer: LOCAL } });
  assert.notEqual(document.activeElement, question());
  await clock.advance(29);
  assert.notEqual(document.activeElement, question());
  await clock.advance(1);
  assert.equal(document.activeElement, question());
  $$('.ai-example')[1].click();
  assert.equal(question().value, 'When does my car insurance expire?');
});

test('the preview checkbox: ticked by mode until the user changes it, then the choice holds until lock', async () => {
  const ticked = () => $('.ai-drawer input[type=checkbox]').checked;
  await open({ ai_status: { answer: EXTERNAL } });
  assert.equal(ticked(), true);
  drawer.closeDrawer();
  await open({ ai_status: { answer: LOCAL } });
  assert.equal(ticked(), false);
  // The user ticks it: it stays ticked through other views, "✕" and a local status.
  const box = $('.ai-drawer input[type=checkbox]');
  box.checked = true;
  box.dispatchEvent(new window.Event('change', { bubbles: true }));
  button('✕').click();
  assert.equal($('aside.ai-drawer').hidden, true);
  await open({ ai_status: { answer: LOCAL } });
  assert.equal($('aside.ai-drawer').hidden, false);
  assert.equal(ticked(), true);
  // Unticked under an external status: stays unticked.
  const again = $('.ai-drawer input[type=checkbox]');
  again.checked = false;
  again.dispatchEvent(new window.Event('change', { bubbles: true }));
  await open({ ai_status: { answer: EXTERNAL } });
  assert.equal(ticked(), false);
  // Lock forgets the choice.
  bridge.set({ lock: { answer: null }, app_status: { answer: { stage: 'locked', unlock: {} } } });
  await ws.lockWorkspace();
  await settle();
  assert.equal($('aside.ai-drawer'), null);
  await open({ ai_status: { answer: EXTERNAL } });
  assert.equal(ticked(), true);
});

test('a question that matches nothing never reaches ai_ask: the note, and the field emptied', async () => {
  await open({ ai_status: { answer: LOCAL }, ai_ask: { answer: { answer: 'x', answerer: 'y', sent: [] } } });
  await submit('  zebra xylophone quartz  ');
  assert.equal(calls('ai_ask').length, 0);
  assert.equal(question().value, '');
  assert.equal(text('.ai-entry .ai-q'), 'zebra xylophone quartz');
  assert.equal(text('.ai-entry .ai-note'), drawer.NOTHING_MATCHES);
  // A blank question does nothing at all.
  await submit('   ');
  assert.equal(entries().length, 1);
});

test('asking at once: "Thinking…" and the busy button, then the answer with its chip, answerer and sent excerpts', async () => {
  const sent = [{ name: 'Apex-Plumbing-Invoice.pdf', text: 'Total paid: $340.00 for the kitchen sink repair on March 3, 2024.' }];
  await open({ ai_status: { answer: LOCAL },
               ai_ask: { hold: true, answer: { answer: 'You paid $340.00 [Apex-Plumbing-Invoice.pdf] for the sink.\nThat was in March.',
                                               answerer: 'Ollama · llama3.2', mode: 'local', sent } } });
  question().value = ' How much did I pay the plumber? ';
  key(question(), 'Enter');
  await settle();
  const call = calls('ai_ask')[0];
  assert.equal(call.args.question, 'How much did I pay the plumber?');
  assert.equal(call.args.excerpts[0].name, 'Apex-Plumbing-Invoice.pdf');
  assert.ok(call.args.excerpts.length <= 4);
  assert.equal(text('.ai-entry .ai-note'), 'Thinking…');
  assert.equal(button('Asking…').disabled, true);
  // A second submit while busy does nothing.
  question().value = 'plumber again';
  key(question(), 'Enter');
  await settle();
  assert.equal(calls('ai_ask').length, 1);
  bridge.pending.shift()();
  await settle();
  assert.equal(button('Ask').disabled, false);
  const answer = $('.ai-entry .ai-answer');
  assert.deepEqual([...answer.childNodes].map((n) => [n.nodeName, n.textContent]),
                   [['#text', 'You paid $340.00 '], ['SPAN', 'Apex-Plumbing-Invoice.pdf'],
                    ['#text', ' for the sink.\nThat was in March.']]);
  assert.equal(answer.querySelector('.ai-cite').getAttribute('title'), 'From this file');
  assert.equal(text('.ai-entry .ai-answerer'), 'Ollama · llama3.2');
  assert.equal(text('.ai-entry details summary'), 'Snippets sent to AI: 1 file, 12 words');
  assert.equal($('.ai-entry details').open, false);
  assert.deepEqual($$('.ai-entry details .ai-excerpt-name').map((n) => n.textContent), ['Apex-Plumbing-Invoice.pdf']);
  // Shift+Enter does not submit.
  question().value = 'plumber';
  question().dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true }));
  await settle();
  assert.equal(calls('ai_ask').length, 1);
});

// Reading the list's height lays the page out at once: the question must not wait for that. The list is scrolled
// to its newest entry when the next frame comes (the test clock's after(0)), for the entry and for the answer.
test('the question is sent before the page reads the list\'s layout; the list scrolls to the newest entry by the next frame', async () => {
  await open({ ai_status: { answer: LOCAL },
               ai_ask: { hold: true, answer: { answer: 'About $340.', answerer: 'Ollama · llama3.2', mode: 'local', sent: [] } } });
  const list = $('.ai-list');
  const reads = []; // the number of ai_ask calls made when the height was read
  let height = 480;
  Object.defineProperty(list, 'scrollHeight', { configurable: true, get: () => (reads.push(calls('ai_ask').length), height) });
  await clock.advance(0);
  reads.length = 0;
  list.scrollTop = 0;
  question().value = 'plumber';
  button('Ask').click();
  assert.equal(calls('ai_ask').length, 1);
  assert.deepEqual(reads, []);
  await settle();
  assert.deepEqual(reads, []);
  assert.equal(text('.ai-entry .ai-note'), 'Thinking…');
  await clock.advance(0);
  assert.deepEqual(reads, [1]);
  assert.equal(list.scrollTop, 480);
  // The answer: drawn, then scrolled once by the next frame.
  height = 900;
  bridge.pending.shift()();
  await settle();
  assert.equal(text('.ai-entry .ai-answer'), 'About $340.');
  assert.equal(list.scrollTop, 480);
  await clock.advance(0);
  assert.deepEqual(reads, [1, 1]);
  assert.equal(list.scrollTop, 900);
});

test('answers holding markup show as plain text; nothing they hold becomes an element', async () => {
  const answers = [`${HOSTILE_IMG} total [${HOSTILE_SCRIPT}]`, HOSTILE_SCRIPT, `<b>bold</b> [<i>x</i>]`];
  await open({ ai_status: { answer: LOCAL },
               ai_ask: answers.map((answer) => ({ answer: { answer, answerer: '<b>Ollama</b>', mode: 'local',
                                                            sent: [{ name: HOSTILE_IMG, text: HOSTILE_SCRIPT }] } })) });
  for (let i = 0; i < answers.length; i++) await submit('plumber');
  const shown = $$('.ai-answer').map((a) => a.textContent);
  assert.deepEqual(shown, [`${HOSTILE_IMG} total ${HOSTILE_SCRIPT}`, HOSTILE_SCRIPT, '<b>bold</b> <i>x</i>']);
  assert.equal($$('.ai-drawer img, .ai-drawer script, .ai-drawer b, .ai-drawer i').length, 0);
  assert.equal($$('.ai-answerer')[0].textContent, '<b>Ollama</b>');
  assert.equal($$('.ai-excerpt-name')[0].textContent, HOSTILE_IMG);
  assert.equal(document.title, 'DoveCask');
});

test('ai_ask failing: its sentence becomes the entry\'s note', async () => {
  await open({ ai_status: { answer: LOCAL }, ai_ask: { sentence: 'Ask AI is turned off.' } });
  await submit('plumber');
  assert.equal(text('.ai-entry .ai-note'), 'Ask AI is turned off.');
  assert.equal(button('Ask').disabled, false);
});

test('preview then send, preview then cancel', async () => {
  await open({ ai_status: { answer: EXTERNAL },
               ai_ask: { answer: { answer: 'About $340.', answerer: 'OpenAI · gpt-4o-mini', mode: 'external', sent: [] } } });
  await submit('How much did I pay the plumber?');
  const preview = $('.ai-preview');
  assert.equal(preview.hidden, false);
  assert.equal(calls('ai_ask').length, 0);
  assert.equal(question().value, '');
  assert.equal(preview.querySelector('p').textContent, 'These snippets will be sent to OpenAI · gpt-4o-mini with your question:');
  assert.equal(preview.querySelector('.ai-preview-question em').textContent, 'How much did I pay the plumber?');
  const names = [...preview.querySelectorAll('.ai-excerpt-name')].map((n) => n.textContent);
  assert.deepEqual(names, ['Apex-Plumbing-Invoice.pdf']);
  const excerpts = searchIndex.excerpts('How much did I pay the plumber?');
  assert.equal(preview.querySelector('.hint').textContent, `${drawer.countLine(excerpts)}. Nothing else from your vault is sent.`);
  assert.match(preview.querySelector('.hint').textContent, /^Snippets sent to AI: 1 file, \d+ words\. /);
  button('Send to AI').click();
  await settle();
  assert.equal(preview.hidden, true);
  assert.deepEqual(calls('ai_ask').map((c) => c.args), [{ question: 'How much did I pay the plumber?', excerpts }]);
  assert.equal(text('.ai-entry .ai-answer'), 'About $340.');

  await submit('When does my car insurance expire?');
  assert.equal(preview.hidden, false);
  button('Cancel').click();
  await settle();
  assert.equal(preview.hidden, true);
  assert.equal(question().value, 'When does my car insurance expire?');
  assert.equal(calls('ai_ask').length, 1);
  assert.equal(entries().length, 1);
});

test('"New conversation" empties the list and calls ai_forget, whose failure is ignored', async () => {
  await open({ ai_status: { answer: LOCAL }, ai_forget: { sentence: 'broken' },
               ai_ask: { answer: { answer: 'A', answerer: 'B', mode: 'local', sent: [] } } });
  await submit('plumber');
  assert.equal(entries().length, 1);
  button('New conversation').click();
  await settle();
  assert.equal(calls('ai_forget').length, 1);
  assert.equal(entries().length, 0);
  assert.ok($('.ai-empty'));
  assert.deepEqual(toasts(), []);
});

test('"✕" keeps the conversation; lock empties it', async () => {
  await open({ ai_status: { answer: LOCAL }, ai_ask: { answer: { answer: 'A', answerer: 'B', mode: 'local', sent: [] } } });
  await submit('plumber');
  button('✕').click();
  await open({ ai_status: { answer: LOCAL } });
  assert.deepEqual($$('.ai-q').map((q) => q.textContent), ['plumber']);
  bridge.set({ lock: { answer: null }, app_status: { answer: { stage: 'locked', unlock: {} } } });
  await ws.lockWorkspace();
  await settle();
  assert.equal($('aside.ai-drawer'), null);
  searchIndex.build(DOCS);
  await open({ ai_status: { answer: LOCAL } });
  assert.equal(entries().length, 0);
});

test('an answer arriving after lock does not come back into the new conversation', async () => {
  await open({ ai_status: { answer: LOCAL },
               ai_ask: { hold: true, answer: { answer: 'late', answerer: 'B', mode: 'local', sent: [] } } });
  await submit('plumber');
  drawer.closeDrawer();
  bridge.pending.shift()();
  await settle();
  await open({ ai_status: { answer: LOCAL } });
  assert.equal(entries().length, 0);
});

// --- settings

const radioValue = () => $$('input[name=ai-provider]').find((r) => r.checked)?.value;
const shownSections = () => $$('.ai-section').filter((s) => !s.hidden).length;
function choose(value) {
  const r = $(`input[name=ai-provider][value=${value}]`);
  r.checked = true;
  r.dispatchEvent(new window.Event('change', { bubbles: true }));
}

test('settings: four choices preselected by provider, one section shown, key placeholders by saved key', async () => {
  await open({ ai_status: { answer: EXTERNAL }, ai_settings: { answer: SETTINGS } }, 'settings');
  assert.deepEqual($$('.ai-choice').map((c) => [c.querySelector('strong').textContent, c.querySelector('.hint').textContent]),
                   drawer.PROVIDERS.map((p) => [p.label, p.hint]));
  assert.equal(radioValue(), 'openai');
  assert.equal(shownSections(), 1);
  assert.equal($('.ai-notice').hidden, false);
  const openaiKey = $('input[name=openaiKey]');
  assert.equal(openaiKey.type, 'password');
  assert.equal(openaiKey.getAttribute('placeholder'), 'Saved. Paste a new one to replace it.');
  assert.equal($('input[name=anthropicKey]').getAttribute('placeholder'), 'Paste your Anthropic API key');
  assert.equal($('input[name=openaiModel]').value, 'gpt-4o-mini');
  assert.equal($('input[name=anthropicModel]').getAttribute('placeholder'), 'claude-sonnet-5-5');
  // Only the section with a saved key has "Remove saved key".
  assert.equal($$('.ai-section button.link').length, 1);
  choose('local');
  assert.equal(shownSections(), 1);
  assert.equal($('.ai-notice').hidden, true);
  assert.equal($('input[name=localUrl]').getAttribute('placeholder'), 'Automatic (finds Ollama or LM Studio)');
  assert.equal($('input[name=localModel]').getAttribute('placeholder'), 'Automatic (the first model it has)');
  choose('off');
  assert.equal(shownSections(), 1);
  assert.equal($$('.ai-section').find((s) => !s.hidden).childNodes.length, 0);
  choose('anthropic');
  assert.equal($('.ai-notice').hidden, false);
});

test('saving: the payloads of removal, an untouched key and a typed one; success empties the keys and draws the chat', async () => {
  const cases = [
    [(f) => button('Remove saved key').click(), { openaiKey: '' }],
    [() => {}, {}],
    [() => ($('input[name=openaiKey]').value = 'sk-typed'), { openaiKey: 'sk-typed' }],
    [() => {
      $('input[name=openaiKey]').value = 'sk-typed';
      button('Remove saved key').click();
    }, { openaiKey: '' }],
  ];
  for (const [act, keys] of cases) {
    drawer.closeDrawer();
    resetPage();
    await open({ ai_status: { answer: LOCAL }, ai_settings: { answer: SETTINGS }, ai_save_settings: { answer: SETTINGS } },
               'settings');
    act();
    if ('openaiKey' in keys && keys.openaiKey === '') assert.ok(button('Will be removed when you save'));
    const keyField = $('input[name=openaiKey]');
    button('Save').click();
    await settle();
    assert.deepEqual(calls('ai_save_settings').map((c) => c.args.settings),
                     [{ provider: 'openai', localUrl: '', localModel: '', openaiModel: 'gpt-4o-mini',
                        anthropicModel: 'claude-sonnet-5-5', ...keys }]);
    assert.equal(keyField.value, '');
    assert.deepEqual(toasts(), [['AI Assistant settings saved.', 'ok']]);
    assert.equal(text('.ai-head h2'), 'Ask AI');
    assert.ok($('.ai-chat'));
  }
});

test('saving fails: the sentence on the error line, nothing cleared, the settings stay', async () => {
  await open({ ai_status: { answer: LOCAL }, ai_settings: { answer: SETTINGS },
               ai_save_settings: { sentence: 'That address is not on this computer.' } }, 'settings');
  choose('local');
  $('input[name=localUrl]').value = 'http://example.com';
  $('input[name=openaiKey]').value = 'sk-typed';
  button('Save').click();
  await settle();
  assert.equal(calls('ai_save_settings')[0].args.settings.provider, 'local');
  assert.equal(text('.ai-settings .error'), 'That address is not on this computer.');
  assert.equal($('input[name=openaiKey]').value, 'sk-typed');
  assert.equal(button('Save').disabled, false);
  assert.ok($('.ai-settings'));
  // The next save clears the line first.
  bridge.set({ ai_status: { answer: LOCAL }, ai_save_settings: { hold: true, answer: SETTINGS } });
  button('Save').click();
  await settle();
  assert.equal(text('.ai-settings .error'), '');
  assert.equal(button('Saving…').disabled, true);
  bridge.pending.shift()();
  await settle();
});

test('ai_settings failing: the view is only its sentence', async () => {
  await open({ ai_status: { answer: LOCAL }, ai_settings: { sentence: 'Your AI Assistant settings are damaged. Save them again.' } },
             'settings');
  assert.equal($('.ai-body').textContent, 'Your AI Assistant settings are damaged. Save them again.');
  assert.equal($('.ai-settings'), null);
});

test('finding AI apps: one chip per model filling address and model; none; no models; a failure', async () => {
  const servers = [{ name: 'Your AI app', url: 'http://127.0.0.1:8080', models: ['m1', 'm2'] },
                   { name: 'LM Studio', url: 'http://127.0.0.1:1234', models: [] }];
  await open({ ai_status: { answer: LOCAL }, ai_settings: { answer: { ...SETTINGS, provider: 'local' } },
               ai_detect_local: [{ hold: true, answer: servers }, { answer: [] }, { sentence: 'Your vault is locked. Unlock it first.' }] },
             'settings');
  button('Find AI apps on this computer').click();
  await settle();
  assert.equal(button('Looking…').disabled, true);
  bridge.pending.shift()();
  await settle();
  assert.deepEqual($$('.ai-server-name').map((n) => n.textContent), ['Your AI app · http://127.0.0.1:8080', 'LM Studio · http://127.0.0.1:1234']);
  assert.equal($$('.ai-server')[1].querySelector('.hint').textContent, 'No models downloaded yet.');
  $$('.ai-model')[1].click();
  assert.equal($('input[name=localUrl]').value, 'http://127.0.0.1:8080');
  assert.equal($('input[name=localModel]').value, 'm2');
  const none = 'No AI app found. Start Ollama or LM Studio, then try again.';
  button('Find AI apps on this computer').click();
  await settle();
  assert.equal(text('.ai-found'), none);
  assert.equal(text('.ai-settings .error'), '');
  button('Find AI apps on this computer').click();
  await settle();
  assert.equal(text('.ai-found'), none);
  assert.equal(text('.ai-settings .error'), 'Your vault is locked. Unlock it first.');
});
