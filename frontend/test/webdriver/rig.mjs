// Starts Xvfb, a session bus and WebKitWebDriver on loopback, and a WebDriver session on tools/shell_harness.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { newSession, waitReady } from './client.mjs';

function startReading(cmd, args, env) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], env });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve({ child, line: text.split('\n')[0].trim() });
    });
    child.on('exit', (code) => reject(new Error(`${cmd} exited with ${code}`)));
  });
}

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// The tests draw through WebKit's plain software path (no compositing, no DMA-BUF renderer), which gives the same
// pixels on every machine. The program itself sets neither variable; benchmarks pass this as `extraEnv` to run the
// harness with the renderer the program gets. With either variable set, a page's script that runs after parsing (a
// module or a deferred script, inline or fetched) starts 20-50 ms after parsing ends, a delay the program's renderer
// does not have.
export const PROGRAM_RENDERING = { WEBKIT_DISABLE_COMPOSITING_MODE: null, WEBKIT_DISABLE_DMABUF_RENDERER: null };

// `extraEnv` adds to the environment of the driver and so of the harness; a null value removes that variable.
export async function startRig(harness, harnessArgs, extraEnv = {}) {
  const dir = extraEnv.DC_RIG_DIR ?? mkdtempSync(join(tmpdir(), 'dc-shell-rig-'));
  for (const sub of ['data', 'cache', 'config', 'runtime']) mkdirSync(join(dir, sub), { mode: 0o700, recursive: true });
  const children = [];
  const stop = async (session, keep = false) => {
    if (session) await session.delete();
    for (const c of children.reverse()) c.kill('SIGTERM');
    if (!keep) rmSync(dir, { recursive: true, force: true });
  };
  try {
    const xvfb = await startReading('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp']);
    children.push(xvfb.child);
    const env = {
      ...process.env,
      DISPLAY: `:${xvfb.line}`,
      XDG_DATA_HOME: join(dir, 'data'),
      XDG_CACHE_HOME: join(dir, 'cache'),
      XDG_CONFIG_HOME: join(dir, 'config'),
      XDG_RUNTIME_DIR: join(dir, 'runtime'),
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      ...extraEnv,
    };
    for (const [name, value] of Object.entries(env)) if (value === null) delete env[name];
    if (process.getuid?.() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
    const bus = await startReading('dbus-daemon', ['--session', '--nofork', '--print-address=3'], env);
    children.push(bus.child);
    env.DBUS_SESSION_BUS_ADDRESS = bus.line;
    const port = await freePort();
    children.push(spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: 'ignore', env }));
    const base = `http://127.0.0.1:${port}`;
    await waitReady(base);
    const open = (args) => newSession(base, { 'webkitgtk:browserOptions': { binary: harness, args: ['--automation', ...args] } });
    const rig = {
      session: await open(harnessArgs),
      dir,
      // stop(true) keeps the folder (its files are the caller's to read and remove).
      stop: (keep = false) => stop(rig.session, keep),
      // Ends the session (and with it the harness) and starts the harness again with other arguments.
      async restart(args) {
        await rig.session.delete();
        rig.session = await open(args);
        return rig.session;
      },
    };
    return rig;
  } catch (e) {
    await stop();
    throw e;
  }
}
