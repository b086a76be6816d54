// Drives qev serve's page in a headless Chromium through playwright-core, as
// serve_page_test asks, and prints what the page showed as one JSON object
// on stdout; the test compares it with qev count and the node's own logs.
//
//   node drive_page.cjs '{"url":..., "chromium":..., "modules":..., ...}'
//
// The steps: load the page; count a filter typed into the form; load the
// page's shareable link afresh; send a transaction to the node and wait
// until the page, following the head, shows the count with it; ask for
// buckets of a day; type a bad topic and read the error beside its field;
// then report every console
// message, page error, failed request and request to another origin (which
// are refused before they leave the browser).
'use strict';

const path = require('path');

const args = JSON.parse(process.argv[2]);
const { chromium } = require(path.join(args.modules, 'playwright-core'));
const TIMEOUT = 15000;

// What the page shows: the total, the answer it drew, the chart's own data,
// the form, the links and the store's state.
function shown(page) {
  return page.evaluate(() => {
    const p = window.qevPage;
    const text = (id) => document.getElementById(id).textContent;
    const value = (id) => document.getElementById(id).value;
    return {
      total: text('total'),
      result: p.result,
      chart: p.chart ? p.chart.data.map((a) => Array.from(a)) : null,
      table: [...document.querySelectorAll('#buckets tbody tr')].map((tr) =>
        [...tr.children].map((td) => td.textContent)),
      form: {
        address: value('f-address'), topic0: value('f-topic0'), topic1: value('f-topic1'),
        from: value('f-from'), to: value('f-to'), every: value('f-every'), unit: value('f-unit'),
      },
      href: location.href,
      share: document.getElementById('share').href,
      state: {
        indexed: text('state-indexed'), height: text('state-height'), following: text('state-following'),
        health: text('state-health'),
      },
      runs: p.runs,
    };
  });
}

// Waits until the page has answered `runs` counts and is not counting.
function settled(page, runs) {
  return page.waitForFunction((n) => window.qevPage && window.qevPage.runs >= n && !window.qevPage.busy, runs,
                              { timeout: TIMEOUT });
}

async function rpc(method, params) {
  const res = await fetch(args.node, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const body = await res.json();
  if (body.error) throw new Error(method + ': ' + JSON.stringify(body.error));
  return body.result;
}

async function main() {
  const report = { console: [], pageErrors: [], failed: [], foreign: [], requests: [] };
  const origin = new URL(args.url).origin;
  const browser = await chromium.launch({
    executablePath: args.chromium,
    // As root (CI) Chromium's sandbox cannot start.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1200, height: 860 } });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(origin + '/')) return route.continue();
      report.foreign.push(url);
      return route.abort();
    });
    const watch = (page) => {
      page.on('console', (m) => report.console.push({ type: m.type(), text: m.text(), url: m.location().url }));
      page.on('pageerror', (e) => report.pageErrors.push(String(e)));
      page.on('requestfailed', (r) => report.failed.push(r.url() + ': ' + (r.failure() || {}).errorText));
      page.on('request', (r) => report.requests.push(r.url()));
    };

    // The page with no filter counts everything.
    const page = await context.newPage();
    watch(page);
    await page.goto(args.url + '/', { waitUntil: 'load' });
    await settled(page, 1);
    report.first = await shown(page);

    // The filter typed into the form.
    const f = args.filter;
    await page.fill('#f-address', f.addresses.join('\n'));
    await page.fill('#f-topic0', f.topic0.join('\n'));
    await page.fill('#f-from', String(f.from));
    await page.fill('#f-every', String(f.every));
    await page.click('#count');
    await settled(page, 2);
    report.typed = await shown(page);

    // Its link, loaded in a page of its own.
    const shared = await context.newPage();
    watch(shared);
    await shared.goto(report.typed.share, { waitUntil: 'load' });
    await settled(shared, 1);
    report.shared = await shown(shared);
    await shared.close();

    // More logs on the node: the page follows.
    const before = await page.evaluate(() => window.qevPage.runs);
    await rpc('eth_sendTransaction', [args.tx]);
    const height = parseInt(await rpc('eth_blockNumber', []), 16);
    await page.waitForFunction(
      (h) => {
        const p = window.qevPage;
        return p.status && p.status.indexed_block >= h && p.result && p.result.to >= h && !p.busy;
      },
      height, { timeout: TIMEOUT });
    report.height = height;
    report.followed = await shown(page);
    report.followedRuns = report.followed.runs - before;
    if (args.screenshot) await page.screenshot({ path: args.screenshot, fullPage: true });

    // Buckets of a day: counted, or refused beside the bucket field where the
    // store lacks the blocks' timestamps.
    await page.selectOption('#f-unit', 'd');
    await page.fill('#f-every', '1');
    await page.click('#count');
    await settled(page, report.followed.runs + 1);
    report.daily = await shown(page);
    report.daily.error = await page.evaluate(() => document.getElementById('e-every').textContent);
    await page.selectOption('#f-unit', '');
    await page.fill('#f-every', String(f.every));

    // A bad topic: the server's refusal beside the field.
    const runs = report.daily.runs;
    await page.fill('#f-topic1', args.badTopic);
    await page.click('#count');
    await settled(page, runs + 1);
    report.bad = await page.evaluate(() => ({
      topic1: document.getElementById('e-topic1').textContent,
      form: document.getElementById('e-form').textContent,
      others: [...document.querySelectorAll('.error')].filter((e) => e.id !== 'e-topic1' && e.textContent)
        .map((e) => e.id),
      invalid: document.getElementById('f-topic1').parentElement.classList.contains('invalid'),
      resultHidden: document.getElementById('result').hidden,
    }));
    await page.close();
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(report) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
