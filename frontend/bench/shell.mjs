// The window shell's bridge and page load, in the harness under Xvfb through WebKitWebDriver:
//   a bridge round trip (a command answering at once) against fetching a 1-byte file from the app scheme;
//   the time to the page's load event against a blank page served by the same scheme.
// Usage: node bench/shell.mjs <path of shell_harness>
import { appendFileSync } from 'node:fs';
import { startRig, PROGRAM_RENDERING } from '../test/webdriver/rig.mjs';

const harness = process.argv[2] ?? process.env.DC_SHELL_HARNESS;
if (!harness) {
  console.error('usage: shell.mjs <shell_harness>');
  process.exit(2);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// The mean of the middle half: the page's timings come in whole milliseconds, so a median of them moves in steps of a
// millisecond (a quarter of the blank page's load); the mean of many rounds resolves finer, and leaving out the
// quarters at either end keeps a stall of the machine from counting.
const middleMean = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  const middle = sorted.slice(Math.floor(sorted.length / 4), sorted.length - Math.floor(sorted.length / 4));
  return middle.reduce((a, b) => a + b, 0) / middle.length;
};

// The harness draws with the renderer the program gets, not the tests' software path.
const { session, dir, stop } = await startRig(harness, ['--bench-assets'], PROGRAM_RENDERING);
try {
  const rounds = 15;
  const per = 200;
  const bridge = [];
  const fetches = [];
  for (let r = 0; r < rounds; r++) {
    const [b, f] = await session.run(`
      const n = args[0];
      let t = performance.now();
      for (let i = 0; i < n; i++) await window.webkit.messageHandlers.dovecask.postMessage({cmd: 'plugin:event|unlisten', args: {event: 'x', eventId: 0}});
      const bridge = (performance.now() - t) / n;
      t = performance.now();
      for (let i = 0; i < n; i++) await (await fetch('/one.txt', {cache: 'no-store'})).arrayBuffer();
      return [bridge, (performance.now() - t) / n];`, [per]).then((r) => { if (r.error) throw new Error(r.error); return r.value; });
    bridge.push(b);
    fetches.push(f);
  }
  const loads = { page: [], blank: [] };
  const loadRounds = 60;
  for (let r = 0; r < loadRounds; r++) {
    for (const [name, url] of [['page', 'dovecask://localhost/index.html'], ['blank', 'dovecask://localhost/blank.html']]) {
      await session.navigate(url);
      const ms = await session.execute("const e = performance.getEntriesByType('navigation')[0]; return e.loadEventStart - e.startTime;");
      loads[name].push(ms);
    }
  }
  const rows = [
    ['bridge round trip (answers at once)', median(bridge) * 1000, 'us'],
    ['fetch 1-byte file from the app scheme', median(fetches) * 1000, 'us'],
    ['page to load event', middleMean(loads.page), 'ms'],
    ['blank page to load event', middleMean(loads.blank), 'ms'],
  ];
  console.log(`shell bench (medians of ${rounds} rounds, ${per} calls a round, for the first two; the mean of the middle ` +
              `half of ${loadRounds} rounds for the loads)`);
  for (const [name, v, unit] of rows) console.log(`${name.padEnd(40)} ${v.toFixed(unit === 'ms' ? 2 : 1).padStart(9)} ${unit}`);
  // The comparison table of make bench (bench/run.sh): figure, unit, ours, peer, peer's value, peer / ours.
  if (process.env.DC_BENCH_OUT) {
    const line = (figure, unit, ours, peer, peerValue) =>
      `${figure}\t${unit}\t${ours.toPrecision(6)}\t${peer}\t${peerValue.toPrecision(6)}\t${(peerValue / ours).toFixed(3)}\n`;
    appendFileSync(process.env.DC_BENCH_OUT,
                   line('shell bridge round trip', 'us', median(bridge) * 1000, '1-byte app-scheme fetch', median(fetches) * 1000) +
                   line('shell page to load event', 'ms', middleMean(loads.page), 'blank page to load event', middleMean(loads.blank)));
  }
  console.log(`bridge / fetch ratio: ${(median(bridge) / median(fetches)).toFixed(2)} (goal <= 1.5)`);
  console.log(`page / blank load ratio: ${(middleMean(loads.page) / middleMean(loads.blank)).toFixed(2)} (goal <= 2)`);
} finally {
  await stop();
}
