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

// `extraEnv` adds to the environment of the driver and so of the harness.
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
    if (process.getuid?.() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
    const bus = await startReading('dbus-daemon', ['--session', '--nofork', '--print-address=3'], env);
    children.push(bus.child);
    env.DBUS_SESSION_BUS_ADDRESS = bus.line;
    const port = await freePort();
    children.push(spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: 'ignore', env }));
    const base = `http://127.0.0.1:${port}`;
    await waitReady(base);
    const session = await newSession(base, {
      'webkitgtk:browserOptions': { binary: harness, args: ['--automation', ...harnessArgs] },
    });
    // stop(true) keeps the folder (its files are the caller's to read and remove).
    return { session, dir, stop: (keep = false) => stop(session, keep) };
  } catch (e) {
    await stop();
    throw e;
  }
}
