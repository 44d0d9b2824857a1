// Headless Chromium through chromedriver on loopback. Every request that is not to loopback goes to a proxy
// port that nothing serves; background services are off.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { newSession, waitReady } from '../webdriver/client.mjs';

export const CHROMIUM = process.env.DC_CHROMIUM ?? '/usr/bin/chromium';

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

export async function startChromium() {
  const dir = mkdtempSync(join(tmpdir(), 'dc-chromium-'));
  const port = await freePort();
  const driver = spawn('chromedriver', [`--port=${port}`], { stdio: 'ignore' });
  const stop = async (session) => {
    if (session) await session.delete();
    driver.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 200));
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const base = `http://127.0.0.1:${port}`;
    await waitReady(base);
    const args = [
      '--headless=new', '--disable-gpu', '--window-size=1200,800', `--user-data-dir=${join(dir, 'profile')}`,
      '--no-first-run', '--no-default-browser-check', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-extensions', '--disable-default-apps', '--no-pings', '--disable-domain-reliability',
      '--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication',
      '--proxy-server=http://127.0.0.1:9', '--password-store=basic',
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    const session = await newSession(base, { browserName: 'chrome', 'goog:chromeOptions': { binary: CHROMIUM, args } });
    // Chrome DevTools commands through the driver.
    session.cdp = (cmd, params = {}) => session.command('POST', '/goog/cdp/execute', { cmd, params });
    return { session, stop: () => stop(session) };
  } catch (e) {
    await stop();
    throw e;
  }
}
