// The test server's page policy is composed as the shell composes it: the configured policy from the shell's
// header, with "script-src" gaining "'self'" and the scripts' hashes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { composePolicy, configuredPolicy } from '../page/server.mjs';

test('the configured policy, read from the shell, and the composed page policy', () => {
  assert.equal(configuredPolicy(),
               "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost");
  assert.equal(composePolicy(configuredPolicy(), "'sha256-AAAA'"),
               "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; " +
               "connect-src ipc: http://ipc.localhost; script-src 'self' 'sha256-AAAA'");
  const cases = [
    ["script-src 'self' https://x", "script-src 'self' https://x 'sha256-AAAA'"],
    ["script-src https://x;  ; img-src data:", "script-src https://x 'self' 'sha256-AAAA'; img-src data:"],
    ["default-src 'none'; default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-AAAA'"],
  ];
  for (const [configured, composed] of cases) assert.equal(composePolicy(configured, "'sha256-AAAA'"), composed, configured);
  // The page's script and the modules it fetches later: every hash, in order.
  assert.equal(composePolicy("script-src 'self'", "'sha256-AAAA'", "'sha256-BBBB'", "'sha256-CCCC'"),
               "script-src 'self' 'sha256-AAAA' 'sha256-BBBB' 'sha256-CCCC'");
});
