// A loopback static server for the built page, as the shell serves it: the page's files under their keys, the
// HTML with the page's composed content security policy (the shell's configured policy plus every script's hash,
// the page's own first, then the modules it fetches later).
// Every request path is recorded. "/blank.html" and "/dot.html" (a blank page drawing one character) are the
// start-up benchmark's peers, as the shell harness serves them.
import http from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const POLICY_HEADER = new URL('../../../src/dovecask_ui/shell/policy.hpp', import.meta.url);
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
export const BLANK_PAGE = '<!doctype html><title>blank</title>';
export const DOT_PAGE = '<!doctype html><title>blank</title><p>.</p>';

// The configured policy, as the shell's header declares it.
export function configuredPolicy() {
  const source = readFileSync(POLICY_HEADER, 'utf8');
  const m = source.match(/kConfiguredPolicy\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/);
  if (!m) throw new Error('no configured policy in policy.hpp');
  return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => x[1]).join('');
}

// The shell's composition: directives split at ";" and single spaces; "script-src" gains "'self'" (unless it has it)
// and the script hashes; joined by "; ".
export function composePolicy(configured, ...scriptHashes) {
  const directives = [];
  for (const piece of configured.split(';').map((p) => p.trim()).filter(Boolean)) {
    const [name, ...sources] = piece.split(' ');
    const found = directives.find((d) => d[0] === name);
    if (found) found[1] = sources;
    else directives.push([name, sources]);
  }
  let script = directives.find((d) => d[0] === 'script-src');
  if (!script) directives.push((script = ['script-src', []]));
  if (!script[1].includes("'self'")) script[1].push("'self'");
  script[1].push(...scriptHashes);
  return directives.map(([name, sources]) => [name, ...sources].join(' ')).join('; ');
}

export function pageFiles(dist) {
  const files = new Map();
  files.set('/index.html', readFileSync(join(dist, 'index.html')));
  files.set('/icon.png', readFileSync(join(dist, 'icon.png')));
  for (const name of readdirSync(join(dist, 'assets'))) files.set(`/assets/${name}`, readFileSync(join(dist, 'assets', name)));
  return files;
}

export async function startServer(dist) {
  const files = pageFiles(dist);
  const page = files.get('/index.html').toString('utf8');
  const scripts = [...files].filter(([k]) => k.endsWith('.js')).sort(([a], [b]) => page.includes(`"${b}"`) - page.includes(`"${a}"`));
  const policy = composePolicy(configuredPolicy(),
                               ...scripts.map(([, body]) => `'sha256-${createHash('sha256').update(body).digest('base64')}'`));
  files.set('/blank.html', Buffer.from(BLANK_PAGE));
  files.set('/dot.html', Buffer.from(DOT_PAGE));
  const requests = [];
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://localhost').pathname;
    requests.push(path);
    const key = path === '/' ? '/index.html' : path;
    const body = files.get(key);
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('not found');
    }
    const headers = { 'Content-Type': TYPES[key.slice(key.lastIndexOf('.'))] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (key.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    // "localhost" rather than the address: a passkey's relying party is a host name.
    origin: `http://localhost:${port}`,
    policy,
    requests,
    files: [...files.keys()].filter((k) => k.startsWith('/assets/')),
    close: () => new Promise((r) => server.close(r)),
  };
}
