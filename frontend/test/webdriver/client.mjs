// A small W3C WebDriver client over fetch: sessions, navigation, scripts, alerts, screenshots. It speaks to any
// conforming driver (WebKitWebDriver, chromedriver) on a loopback port.

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ''}`);
    this.status = status;
    this.error = value?.error;
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  async command(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  url() {
    return this.command('GET', '/url');
  }
  navigate(url) {
    return this.command('POST', '/url', { url });
  }
  title() {
    return this.command('GET', '/title');
  }
  windowHandles() {
    return this.command('GET', '/window/handles');
  }
  windowRect() {
    return this.command('GET', '/window/rect');
  }
  // A synchronous script: its return value.
  execute(script, args = []) {
    return this.command('POST', '/execute/sync', { script, args });
  }
  // An asynchronous script: the value it passes to the callback given as its last argument.
  executeAsync(script, args = []) {
    return this.command('POST', '/execute/async', { script, args });
  }
  // Runs an async function body and answers {value} or {error} (a thrown value as text).
  async run(body, args = []) {
    const script =
      'const done = arguments[arguments.length - 1];' +
      `(async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))` +
      '.then((value) => done({ value }), (e) => done({ error: typeof e === "string" ? e : String(e?.message ?? e) }));';
    return this.executeAsync(script, args);
  }
  alertText() {
    return this.command('GET', '/alert/text');
  }
  acceptAlert() {
    return this.command('POST', '/alert/accept', {});
  }
  dismissAlert() {
    return this.command('POST', '/alert/dismiss', {});
  }
  // The page as a PNG; with a CSS selector, that element's box.
  async screenshot(selector) {
    if (!selector) return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
    const found = await this.command('POST', '/element', { using: 'css selector', value: selector });
    const id = Object.values(found)[0];
    return Buffer.from(await this.command('GET', `/element/${id}/screenshot`), 'base64');
  }
  async delete() {
    try {
      await request(this.base, 'DELETE', `/session/${this.id}`);
    } catch (e) {
      // The browser may already be gone when the driver closes its last window.
      if (!(e instanceof WebDriverError)) throw e;
    }
  }
}

async function request(base, method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json; charset=utf-8';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(base + path, init);
  const text = await response.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new WebDriverError(response.status, { error: 'bad response', message: text.slice(0, 200) });
  }
  if (!response.ok) {
    throw new WebDriverError(response.status, parsed?.value);
  }
  return parsed.value;
}

// Waits until the driver answers /status as ready.
export async function waitReady(base, attempts = 200) {
  for (let i = 0; i < attempts; i++) {
    try {
      const status = await request(base, 'GET', '/status');
      if (status?.ready !== false) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no WebDriver at ${base}`);
}

export async function newSession(base, capabilities) {
  const value = await request(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
  return new Session(base, value.sessionId, value.capabilities);
}
