// The pinned npm packages resolve (from the build's npm folder under ctest) and are the versions the lock names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const lock = JSON.parse(readFileSync(new URL('../../package-lock.json', import.meta.url), 'utf8'));

test('the stemmer resolves and stems as a Porter stemmer', async () => {
  const { stemmer } = await import('stemmer');
  assert.equal(stemmer('plumbing'), 'plumb');
  assert.equal(stemmer('pay'), 'pai');
  assert.equal(lock.packages['node_modules/stemmer'].version, '2.0.1');
  assert.equal(lock.packages['node_modules/stemmer'].dev, undefined);
});

test('package.json pins exact versions', () => {
  const pkg = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8'));
  for (const deps of [pkg.dependencies, pkg.devDependencies]) {
    for (const [name, version] of Object.entries(deps)) {
      assert.match(version, /^\d+\.\d+\.\d+$/, name);
      assert.equal(lock.packages[`node_modules/${name}`].version, version, name);
    }
  }
});
