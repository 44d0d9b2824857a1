// The window shell driven through WebKitWebDriver: the test starts Xvfb, a session bus, the driver and (through the
// driver) tools/shell_harness, whose path comes in DC_SHELL_HARNESS. Skips with a message when any is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readdirSync, readFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { startRig } from './rig.mjs';

const harness = process.env.DC_SHELL_HARNESS;

function have(cmd) {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const missing = [!harness && 'DC_SHELL_HARNESS', ...['Xvfb', 'dbus-daemon', 'WebKitWebDriver'].filter((c) => !have(c))].filter(Boolean);

test('the shell through WebKitWebDriver', { skip: missing.length ? `missing: ${missing.join(', ')}` : false }, async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'dc-shell-wd-'));
  mkdirSync(join(dir, 'asan'));
  // A loopback listener that must see no connection from the page.
  let connections = 0;
  const outside = net.createServer((c) => {
    connections++;
    c.destroy();
  });
  await new Promise((r) => outside.listen(0, '127.0.0.1', r));
  const outsideUrl = `http://127.0.0.1:${outside.address().port}/`;
  let rig;
  try {
    const script = join(dir, 'script.json');
    const calls = join(dir, 'calls.jsonl');
    writeFileSync(
      script,
      JSON.stringify({
        commands: {
          list_files: { answer: [{ id: 'f1', name: 'a.pdf' }] },
          unlock: { sentence: 'Wrong PIN.', delay_ms: 20 },
          drop_now: { drop: ['/tmp/a b.pdf'], answer: null },
        },
        dialog_answers: [['/home/u/a.pdf', '/home/u/b.pdf'], null],
      }),
    );
    // ASan writes its report (and LSan its leak table) into the asan folder when the harness exits.
    rig = await startRig(harness, ['--script', script, '--calls', calls],
                         { DC_RIG_DIR: dir, ASAN_OPTIONS: `log_path=${join(dir, 'asan', 'harness')}` });
    const session = rig.session;
    const call = (cmd, args = {}) =>
      session.run('const t = await window.webkit.messageHandlers.dovecask.postMessage({cmd: args[0], args: args[1]});' +
                  'const r = JSON.parse(t); if ("ok" in r) return r.ok; throw r.err;', [cmd, args]);

    await t.test('the page loads from the app scheme', async () => {
      assert.equal(await session.url(), 'dovecask://localhost/index.html');
      assert.equal(await session.title(), 'DoveCask');
    });
    await t.test('a fetch to a loopback listener fails; a data: image shows and a loopback image does not', async () => {
      const r = await session.run(
        'try { await fetch(args[0]); return "fetched"; } catch { return "failed"; }', [outsideUrl]);
      assert.deepEqual(r, { value: 'failed' });
      const load = 'const load = (src) => new Promise((ok) => { const i = new Image(); i.onload = () => ok("shown");' +
                   ' i.onerror = () => ok("blocked"); i.src = src; });';
      const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
      assert.deepEqual(await session.run(`${load} return [await load(args[0]), await load(args[1] + "x.png")];`, [png, outsideUrl]),
                       { value: ['shown', 'blocked'] });
    });
    await t.test('invoke answers the scripted value and rejects with the scripted sentence', async () => {
      assert.deepEqual(await call('list_files', { q: 'x' }), { value: [{ id: 'f1', name: 'a.pdf' }] });
      assert.deepEqual(await call('unlock', { pin: '1234' }), { error: 'Wrong PIN.' });
      assert.deepEqual(await call('plugin:webview|set_webview_zoom', { value: 2 }),
                       { error: 'Command plugin:webview|set_webview_zoom not allowed by ACL' });
      const lines = readFileSync(calls, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      assert.deepEqual(lines, [{ cmd: 'list_files', args: { q: 'x' } }, { cmd: 'unlock', args: { pin: '1234' } }]);
    });
    await t.test('the open dialog answers from the queue: paths, then null for a cancel', async () => {
      const options = { options: { multiple: true, title: 'Add files to DoveCask' } };
      assert.deepEqual(await call('plugin:dialog|open', options), { value: ['/home/u/a.pdf', '/home/u/b.pdf'] });
      assert.deepEqual(await call('plugin:dialog|open', options), { value: null });
    });
    await t.test('a simulated drop reaches the page listener once', async () => {
      await session.run('window.drops = []; addEventListener("dovecask:event", (e) => window.drops.push(e.detail)); return null;');
      await call('plugin:event|listen', { event: 'dovecask://drag-drop' });
      await call('drop_now');
      assert.deepEqual(await session.run('return window.drops;'),
                       { value: [{ event: 'dovecask://drag-drop', payload: { paths: ['/tmp/a b.pdf'], position: { x: 1, y: 1 } } }] });
    });
    await t.test('the page confirm is answered through WebDriver alert commands', async () => {
      await session.execute('setTimeout(() => { window.answer = confirm("Remove this device?"); }, 0); return null;');
      let text;
      for (let i = 0; i < 100 && text === undefined; i++) {
        try {
          text = await session.alertText();
        } catch {
          await new Promise((r) => setTimeout(r, 20));
        }
      }
      assert.equal(text, 'Remove this device?');
      await session.acceptAlert();
      assert.equal(await session.execute('return window.answer;'), true);
    });
    await t.test('window.open and a navigation to file:// go nowhere', async () => {
      assert.equal(await session.execute('return window.open("dovecask://localhost/index.html") === null;'), true);
      await session.execute('location.href = "file:///etc/hostname"; return null;');
      await session.run('const a = document.createElement("a"); a.href = args[0]; document.body.append(a); a.click(); return null;', [outsideUrl]);
      assert.equal(await session.url(), 'dovecask://localhost/index.html');
      assert.equal((await session.windowHandles()).length, 1);
      assert.equal(connections, 0);
    });
  } finally {
    if (rig) await rig.stop(true);
    await new Promise((r) => outside.close(r));
  }
  // ASan writes a report file only when it finds something.
  await new Promise((r) => setTimeout(r, 500));
  const reports = readdirSync(join(dir, 'asan')).map((f) => readFileSync(join(dir, 'asan', f), 'utf8'));
  rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(reports.filter((r) => r.includes('ERROR: AddressSanitizer') || r.includes('ERROR: LeakSanitizer')), []);
});
