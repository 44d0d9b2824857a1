// Regenerates url_vectors.json with Node's URL (new URL(input), no base) as the reference. For each input:
// whether it parses and, if so, href, username, password, hostname, port, pathname, search and hash.
// Hosts that are internationalised (Unicode, percent-encoded non-ASCII or "xn--" labels) are marked
// "idna": true; the parser here refuses them by design instead of mapping them.
// Run: node gen_url_vectors.mjs > url_vectors.json   (Node 18 or newer; no packages)
const inputs = [];
const add = (...xs) => inputs.push(...xs);

// Schemes, special and not, with a few shapes each.
for (const scheme of ['http', 'https', 'ws', 'wss', 'ftp', 'HTTP', 'hTtPs', 'foo', 'git+ssh', 'a.b-c', 'mailto']) {
  add(`${scheme}://example.com`, `${scheme}://example.com/`, `${scheme}://Example.COM/Path/../x`,
      `${scheme}://user:pass@example.com:8080/p?q=1#f`, `${scheme}:example.com/a`, `${scheme}:/a/b`,
      `${scheme}:///a`, `${scheme}://`, `${scheme}:`);
}
// Default ports and port edge cases.
add('http://a:80/', 'http://a:080/', 'https://a:443', 'ws://a:80', 'wss://a:443/', 'ws://a:443', 'wss://a:80',
    'https://a:8443/', 'http://a:0', 'http://a:65535', 'http://a:65536', 'http://a:99999999999', 'http://a:1x',
    'http://a:/', 'http://a:', 'foo://a:80/', 'foo://a:', 'ftp://a:21/', 'http://a:-1', 'http://:80',
    'http://a:8 0');
// IPv4 in every number form.
for (const h of ['127.0.0.1', '0x7f.0.0.1', '0177.0.0.1', '0x7f000001', '2130706433', '127.1', '127.0.1',
                 '0x7F.1', '1.2.3.4.', '1.2.3.4..', '1.2.3.4.5', '256.0.0.1', '1.256.0.1', '1.2.3.256',
                 '1.2.65536', '1.16777216', '4294967295', '4294967296', '0x100000000', '0', '0x', '0x.0x.0',
                 '09', '08.1', '0xg.1', '1.2.3.09', 'foo.09', '1.2.3.0x', '.1.2.3', '1..2.3', '999999999999',
                 '00000000000000000001', '0.0.0.0', '255.255.255.255', '1.2.3.4x', 'a.1', '1.a', '1.0x1g']) {
  add(`http://${h}/`, `foo://${h}/`);
}
// IPv6, with RFC 5952 output.
for (const h of ['::', '::1', '1::', '1:0:0:2::3', '1:0:0:2:0:0:0:3', '2001:db8::ff00:42:8329',
                 '2001:DB8:0:0:8:800:200C:417A', '0:0:0:0:0:0:0:1', '::ffff:192.0.2.128', '::ffff:c000:280',
                 '::127.0.0.1', '1:2:3:4:5:6:7:8', '1:2:3:4:5:6:7:8:9', '1:2:3:4:5:6:7', ':1', '1:', '1:::2',
                 '1::2::3', '12345::', 'g::', '::1.2.3', '::1.2.3.4.5', '::1.2.3.256', '::01.2.3.4',
                 '1:2:3:4:5:6:1.2.3.4', '1:2:3:4:5:6:7:1.2.3.4', '::ffff:1.2.3.4%25eth0', 'fe80::1%25eth0',
                 '0:0:1:0:0:0:0:0', '1:0:0:1:0:0:0:1', '::0:0:1', '1:0::', '[::1]']) {
  add(`http://[${h}]/`, `http://[${h}]:8080/p`, `foo://[${h}]/`);
}
add('http://[::1', 'http://::1]/', 'http://[::1]x/', 'http://[::1]:/', 'http://[]/');
// Domains: case, forbidden code points, percent-encoding, trailing dots.
for (const h of ['EXAMPLE.com', 'example.com.', 'example.com..', 'a..b', '.', '..', 'ex%41mple.com', 'ex%2fa',
                 'ex%25a', 'a%00b', 'a b', 'a<b', 'a>b', 'a^b', 'a|b', 'a%20b', 'a"b', 'a{b}', "a'b", 'a`b',
                 'a_b-c', 'a*b', 'a!b', 'a$b', 'a&b', 'a(b)', 'a+b', 'a,b', 'a;b', 'a=b', 'a~b', 'xn--bcher-kva.de',
                 'bücher.de', 'b%C3%BCcher.de', 'ＥＸＡＭＰＬＥ.com', 'a%', 'a%4', '%41%42', 'localhost',
                 'foo.bar.', 'a\\b']) {
  add(`http://${h}/x`, `foo://${h}/x`);
}
// Userinfo and the percent-encode sets.
add('http://us er:p@ss@h/', 'http://u:p:q@h/', 'http://@h/', 'http://:@h/', 'http://u@/', 'http://u:@h/',
    'http://:p@h/', 'http://a@b@c/', 'http://u%40:x@h/', 'http://ü:ß@h/', 'http://u;=[]^|{}"<>`@h/',
    'foo://u@/x', 'foo://u:p@h:1/x', 'http://h/p a t h', 'http://h/p"a<b>c`d{e}f^g|h', 'http://h/%zz/%41',
    'http://h/ü/€', "http://h/?q a'\"<>#`", "foo://h/?q a'\"<>#`", 'http://h/#f a"<>`{}', 'http://h/?#',
    'http://h/?', 'http://h/#', 'http://h?a', 'http://h#a', 'http://h/a?b#c?d#e', 'foo:opaque path?x y#z w',
    'foo:%zz ü', 'foo:a\tb\nc', ' http://h/ ', '\u0000http://h/\u001f', 'http://h/\t\na', 'http\n://h/',
    'http://h/a\\b\\..\\c', 'foo://h/a\\b', 'http:\\\\h\\p', 'http:/h/p', 'http:h/p', 'https:///h', 'http://///h/',
    'foo:///x', 'foo:////x', 'foo://h', 'foo://h?x', 'foo://h#x', 'foo:/.//x', 'foo:/..//x', 'foo:/a/..//x');
// Dot segments.
for (const p of ['/a/./b', '/a/../b', '/a/b/..', '/a/b/.', '/..', '/../..', '/a/%2e/b', '/a/%2E%2e/b',
                 '/a/.%2e', '/a/%2e.', '/a/..x/b', '/a/...', '/a/b/../../..', '/./', '/a//b', '/a/.?q',
                 '/a/..#f', '/%2e', '/.%2E/x']) {
  add(`http://h${p}`, `foo://h${p}`, `foo:${p}`);
}
// Not absolute, or broken.
add('', ' ', '//h/p', '/p', 'p', '?q', '#f', '1http://h/', '+a:b', 'ht tp://h/', 'http', 'http:', 'a:', 'a:b',
    'c:\\x', 'http://', 'https://?q', 'http://#f', 'http://h:80:80/', 'ws://h/?x#y', 'wss://[::1]:443/r',
    'https://relay.example.net', 'https://relay.example.net.', 'https://relay.example.net../',
    'wss://relay.example.net:8443?x=1#frag', 'http://user:secret@relay.example.net:80/a/b');

const rows = [];
for (const input of inputs) {
  let u = null;
  try { u = new URL(input); } catch {}
  if (u === null) { rows.push({ input, ok: false }); continue; }
  if (u.protocol === 'file:') continue;
  const special = ['http:', 'https:', 'ws:', 'wss:', 'ftp:'].includes(u.protocol);
  const raw = (input.trim().match(/^[^:]*:[\/\\]*([^\/\\?#]*)/) || ['', ''])[1].replace(/^.*@/, '');
  const idna = special && (/(^|\.)xn--/.test(u.hostname) || /[^\x00-\x7f]|%[89a-fA-F]/.test(raw));
  rows.push({ input, ok: true, idna, href: u.href, username: u.username, password: u.password,
              hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash });
}
console.log(JSON.stringify({ node: process.version, rows }, null, 1));
