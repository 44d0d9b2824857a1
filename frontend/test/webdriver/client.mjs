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
  // Elements: the first match of a CSS selector, clicked or typed into as a user would.
  async find(selector) {
    const found = await this.command('POST', '/element', { using: 'css selector', value: selector });
    return Object.values(found)[0];
  }
  async click(selector) {
    return this.command('POST', `/element/${await this.find(selector)}/click`, {});
  }
  // Replaces the field's text. On a loaded machine a driver may give up on simulated input with an "unknown
  // error"; clearing and typing again is harmless, so that is tried twice more.
  async type(selector, text) {
    for (let attempt = 0; ; attempt++) {
      try {
        const id = await this.find(selector);
        await this.command('POST', `/element/${id}/clear`, {});
        if (text !== '') await this.command('POST', `/element/${id}/value`, { text });
        return;
      } catch (e) {
        if (!(e instanceof WebDriverError) || e.error !== 'unknown error' || attempt === 2) throw e;
      }
    }
  }
  async keys(selector, text) {
    return this.command('POST', `/element/${await this.find(selector)}/value`, { text });
  }
  // Runs `body` (as run() does) until it answers a true value; answers that value. Bounded by `attempts`.
  async until(body, args = [], attempts = 400) {
    let last;
    for (let i = 0; i < attempts; i++) {
      last = await this.run(body, args);
      if (last.value) return last.value;
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error(`never true: ${body} (last: ${JSON.stringify(last)})`);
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
