#!/usr/bin/env bash
# The main job: index a realistic chain with qev and check its counts against
# the node's own.  On a fresh Debian 12 machine (as root, or with sudo):
#
#   bash scripts/demo.sh [DATADIR]
#
# 1. installs the Debian packages, builds the library and the qev tool
#    (release) and installs anvil, a local Ethereum node, with npm;
# 2. starts anvil on 127.0.0.1 and builds a chain of a few thousand blocks
#    holding more than 100,000 logs from five contracts, with one dominant
#    event signature and a long tail of rare ones;
# 3. runs `qev sync` on a new store, with its progress bar;
# 4. prints, for a handful of filters, `qev count` beside anvil's answer to
#    eth_getLogs for the same filter, and fails if any pair differs;
# 5. starts `qev sync --follow` on the store and mines more blocks with logs
#    meanwhile, while `qev count` (a reader beside the running sync) shows
#    the busiest contract's logs growing; fails unless it reaches every new
#    log; then stops the sync and compares every filter with anvil again.
#
# Every process it starts is stopped at the end, also on failure or ^C.  The
# store lives in a temporary directory, or in DATADIR (which must not hold a
# store yet) when one is given, and is then kept.
#
# Environment: JOBS (parallel build jobs, default: all cores), QEV_ANVIL (an
# anvil binary to use instead of installing one), DEMO_BLOCKS (blocks with
# logs, default 3000), DEMO_BUILD_DIR (default build/demo).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "not root and no sudo: cannot run $*" >&2
        return 1
    fi
}

datadir=${1:-}
if [ -n "$datadir" ] && [ -e "$datadir/toc.txt" ]; then
    echo "demo: $datadir already holds a store; the demo's chain is new on every run" >&2
    exit 2
fi

echo "==== Debian packages ===="
export DEBIAN_FRONTEND=noninteractive
packages=(build-essential cmake pkg-config ca-certificates libcurl4-openssl-dev libboost-json1.81-dev
    libboost1.81-dev libcli11-dev)
# A machine may already have Node.js from elsewhere, whose package conflicts
# with Debian's npm; Debian's pair is installed only when npm is missing.
command -v npm >/dev/null || packages+=(nodejs npm)
as_root apt-get update -q
as_root apt-get install -y -q --no-install-recommends "${packages[@]}"

echo "==== build (release) ===="
build=${DEMO_BUILD_DIR:-build/demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOGSVANDREL_BUILD_TESTS=OFF \
    -DLOGSVANDREL_BUILD_BENCH=OFF -DLOGSVANDREL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target qev -j "$jobs"
qev=$(cd "$build" && pwd)/tools/qev

echo "==== anvil ===="
if [ -n "${QEV_ANVIL:-}" ] && [ -x "$QEV_ANVIL" ]; then
    anvil=$QEV_ANVIL
else
    npm_prefix=$root/.ci/node
    anvil=$npm_prefix/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil
    if ! [ -x "$anvil" ]; then
        mkdir -p "$npm_prefix"
        npm install --prefix "$npm_prefix" --no-audit --no-fund --no-progress --no-save \
            "@foundry-rs/anvil-linux-amd64@1.7.1" </dev/null
    fi
fi
"$anvil" --version | head -1

work=$(mktemp -d)
anvil_pid=
follow_pid=
cleanup() {
    if [ -n "$follow_pid" ]; then
        kill "$follow_pid" 2>/dev/null || true
        wait "$follow_pid" 2>/dev/null || true
    fi
    if [ -n "$anvil_pid" ]; then
        kill "$anvil_pid" 2>/dev/null || true
        wait "$anvil_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
store=${datadir:-$work/store}

port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });')
url=http://127.0.0.1:$port/
"$anvil" --host 127.0.0.1 --port "$port" --gas-limit 100000000 --accounts 2 --silent \
    >"$work/anvil.log" 2>&1 &
anvil_pid=$!

cat >"$work/rpc.js" <<'END_OF_RPC_JS'
// One JSON-RPC POST (a call or a batch) over a keep-alive agent; resolves to
// the parsed answer.
const http = require('http');
exports.postJson = (url, agent, body) => new Promise((resolve, reject) => {
  const data = JSON.stringify(body);
  const req = http.request({ host: url.hostname, port: url.port, path: url.pathname, method: 'POST', agent,
    headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } }, res => {
    const chunks = [];
    res.on('data', c => chunks.push(c));
    res.on('end', () => {
      try { resolve(JSON.parse(Buffer.concat(chunks).toString())); } catch (e) { reject(e); }
    });
  });
  req.on('error', reject);
  req.end(data);
});
END_OF_RPC_JS
cat >"$work/chain.js" <<'END_OF_CHAIN_JS'
// Builds the demo chain on anvil: five copies of the log emitter of the
// fetcher's anvil suite (call data: records of one byte k, 0 to 4, then k
// 32-byte topics; each record becomes one LOGk), then blocks of one to three
// transactions with 5 to 29 logs each and runs of empty blocks.  The logs
// are skewed as on a real chain: 78% Transfer and 10% Approval events,
// whose topics 1 and 2 stand for holders picked with a Zipf law, and a tail
// of 40 rare event signatures, also Zipf-distributed; one contract emits
// most of them.  Writes what the queries need to PLAN.
//   node chain.js URL PLAN
const http = require('http');
const fs = require('fs');
const { postJson } = require('./rpc.js');
const url = new URL(process.argv[2]);
const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
let nextId = 1;

const post = body => postJson(url, agent, body);
async function rpc(method, params) {
  const a = await post({ jsonrpc: '2.0', id: nextId++, method, params });
  if (a.error) throw new Error(method + ': ' + a.error.message);
  return a.result;
}
async function batch(calls) {
  const answers = await post(calls.map(([method, params]) => ({ jsonrpc: '2.0', id: nextId++, method, params })));
  for (const a of answers) if (a.error) throw new Error(a.error.message);
  return answers.map(a => a.result);
}

// Deterministic random numbers and a Zipf pick among n values.
let seed = 0x9e3779b9;
function rand() { seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0; return seed / 4294967296; }
function zipf(n, s) {
  const w = []; let t = 0;
  for (let i = 1; i <= n; i++) { t += 1 / Math.pow(i, s); w.push(t); }
  return () => { const r = rand() * t; let i = 0; while (w[i] < r) i++; return i; };
}
const word = v => v.toString(16).padStart(64, '0');
const EMITTER = '608b80600b6000396000f360005b36811015608957803560f81c816061013582604101358360210135846001013584600014604757846001146054578460021460605784600314606b5784600414607557005b60006000a050505050607e565b60006000a1505050607e565b60006000a25050607e565b60006000a350607e565b60006000a4607e565b602002600101016002565b00';
const TRANSFER = 'ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef';
const APPROVAL = '8c5be1e5ebec7d5bd14f71427d1e84f3dd0314c0f7b2291e5b200ac8c7c3b925';
const rare = i => 'e7' + word(i + 1).slice(2);  // the tail of rare event signatures
const holder = i => word(0x100000 + i * 7919);   // topics that stand for holder addresses

async function main() {
  const t0 = Date.now();
  for (let i = 0; ; i++) {  // anvil takes a moment to listen
    try { await rpc('eth_blockNumber', []); break; } catch (e) { if (i === 200) throw e; }
    await new Promise(r => setTimeout(r, 100));
  }
  const [from] = await rpc('eth_accounts', []);
  const contracts = [];
  for (let i = 0; i < 5; i++) {
    const hash = await rpc('eth_sendTransaction', [{ from, data: '0x' + EMITTER, gas: '0x100000' }]);
    let receipt = null;
    for (let tries = 0; !receipt; tries++) {  // mined at once, but the receipt may lag a moment
      if (tries === 100) throw new Error('no receipt for the deployment ' + hash);
      if (tries > 0) await new Promise(r => setTimeout(r, 50));
      receipt = await rpc('eth_getTransactionReceipt', [hash]);
    }
    contracts.push(receipt.contractAddress);
  }
  await rpc('evm_setAutomine', [false]);
  let nonce = parseInt(await rpc('eth_getTransactionCount', [from, 'pending']), 16);
  const pickContract = zipf(contracts.length, 1.2), pickRare = zipf(40, 1.1), pickHolder = zipf(300, 1.0);
  const blocks = Number(process.env.DEMO_BLOCKS || 3000);
  let logs = 0;
  for (let b = 0; b < blocks; b++) {
    const calls = [];
    const txs = 1 + Math.floor(rand() * 3);
    for (let t = 0; t < txs; t++) {
      let data = '0x';
      const n = 5 + Math.floor(rand() * 25);
      for (let l = 0; l < n; l++) {
        const r = rand();
        let topics;
        if (r < 0.78) topics = [TRANSFER, holder(pickHolder()), holder(pickHolder())];
        else if (r < 0.88) topics = [APPROVAL, holder(pickHolder()), holder(pickHolder())];
        else if (r < 0.97) topics = [rare(pickRare()), holder(pickHolder())].slice(0, 1 + Math.floor(rand() * 2));
        else topics = rand() < 0.5 ? [] : [rare(pickRare()), holder(pickHolder()), holder(pickHolder()), word(b)];
        data += topics.length.toString(16).padStart(2, '0') + topics.join('');
        logs++;
      }
      calls.push(['eth_sendTransaction', [{ from, to: contracts[pickContract()], data, gas: '0x400000',
        nonce: '0x' + (nonce++).toString(16) }]]);
    }
    await batch(calls);
    await rpc('evm_mine', []);
    if (rand() < 0.15) await rpc('anvil_mine', ['0x' + (1 + Math.floor(rand() * 6)).toString(16)]);
    if (b % 500 === 499) process.stderr.write(`  ${b + 1} blocks with logs, ${logs} logs\n`);
  }
  await rpc('anvil_mine', ['0x14']);
  const height = parseInt(await rpc('eth_blockNumber', []), 16);
  fs.writeFileSync(process.argv[3], JSON.stringify({ contracts, height, logs, TRANSFER, APPROVAL,
    rare: [0, 1, 35].map(rare), holders: [0, 5, 7].map(holder) }));
  process.stderr.write(`  chain: ${height + 1} blocks, ${logs} logs from ${contracts.length} contracts in ${((Date.now() - t0) / 1000).toFixed(1)} s\n`);
  agent.destroy();
}
main().catch(e => { console.error('chain: ' + e.message); process.exit(1); });
END_OF_CHAIN_JS
cat >"$work/compare.js" <<'END_OF_COMPARE_JS'
// Runs `qev count --json` for a set of filters and asks anvil the same with
// eth_getLogs, then prints both side by side; fails if any pair differs.
//   node compare.js URL PLAN QEV DATADIR
const http = require('http');
const fs = require('fs');
const { execFileSync } = require('child_process');
const { postJson } = require('./rpc.js');
const url = new URL(process.argv[2]);
const plan = JSON.parse(fs.readFileSync(process.argv[3]));
const qev = process.argv[4], datadir = process.argv[5];
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

const post = body => postJson(url, agent, body);
// anvil's count: eth_getLogs over the range, in slices so that no answer gets huge.
async function nodeCount(f) {
  let n = 0;
  for (let b = f.from; b <= f.to; b += 500) {
    const filter = { fromBlock: '0x' + b.toString(16), toBlock: '0x' + Math.min(f.to, b + 499).toString(16) };
    if (f.address) filter.address = f.address;
    if (f.topics) filter.topics = f.topics;
    const a = await post({ jsonrpc: '2.0', id: 1, method: 'eth_getLogs', params: [filter] });
    if (a.error) throw new Error('eth_getLogs: ' + a.error.message);
    n += a.result.length;
  }
  return n;
}
function qevCount(f) {
  const args = ['count', datadir, '--json', '--from', String(f.from), '--to', String(f.to)];
  for (const a of [].concat(f.address || [])) args.push('--address', a);
  (f.topics || []).forEach((t, k) => { for (const v of [].concat(t || [])) args.push('--topic' + k, v); });
  return JSON.parse(execFileSync(qev, args, { encoding: 'utf8' }));
}

async function main() {
  const h = plan.height, c = plan.contracts, x = v => '0x' + v;
  const filters = [
    { name: 'every log', from: 0, to: h },
    { name: 'Transfer events (the dominant topic0)', from: 0, to: h, topics: [x(plan.TRANSFER)] },
    { name: 'logs of the busiest contract', from: 0, to: h, address: c[0] },
    { name: 'Approval events of the quietest contract', from: 0, to: h, address: c[4], topics: [x(plan.APPROVAL)] },
    { name: 'the commonest rare event', from: 0, to: h, topics: [x(plan.rare[0])] },
    { name: 'a rare event from the tail', from: 0, to: h, topics: [x(plan.rare[2])] },
    { name: 'Transfers from the top holder', from: 0, to: h, topics: [x(plan.TRANSFER), x(plan.holders[0])] },
    { name: 'to holder 5 or 7, last 1000 blocks, 2 contracts', from: Math.max(0, h - 999), to: h, address: [c[1], c[2]],
      topics: [null, null, [x(plan.holders[1]), x(plan.holders[2])]] },
    { name: 'an event nobody emitted', from: 0, to: h, topics: [x('ee'.repeat(32))] },
  ];
  const rows = [['filter', 'qev count', 'qev ms', 'anvil eth_getLogs', 'anvil ms', 'same']];
  let all = true;
  for (const f of filters) {
    const q = qevCount(f);
    const t = Date.now();
    const n = await nodeCount(f);
    const ms = Date.now() - t;
    all = all && q.count === n && !q.partial;
    rows.push([f.name, String(q.count), q.elapsed_ms.toFixed(1), String(n), String(ms), q.count === n ? 'yes' : 'NO']);
  }
  const widths = rows[0].map((_, i) => Math.max(...rows.map(r => r[i].length)));
  for (const [i, r] of rows.entries()) {
    console.log(r.map((v, j) => j === 0 ? v.padEnd(widths[j]) : v.padStart(widths[j])).join('  '));
    if (i === 0) console.log(widths.map(w => '-'.repeat(w)).join('  '));
  }
  agent.destroy();
  if (!all) { console.error('demo: qev and anvil disagree'); process.exit(1); }
}
main().catch(e => { console.error('compare: ' + e.message); process.exit(1); });
END_OF_COMPARE_JS

cat >"$work/more.js" <<'END_OF_MORE_JS'
// Mines more blocks on the demo chain, a fifth of a second apart, each with
// one transaction of 20 Transfer logs from the busiest contract: a chain
// that goes on while qev sync --follow keeps the store in step.
//   node more.js URL PLAN BLOCKS
const http = require('http');
const fs = require('fs');
const { postJson } = require('./rpc.js');
const url = new URL(process.argv[2]);
const plan = JSON.parse(fs.readFileSync(process.argv[3]));
const blocks = Number(process.argv[4]);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
let nextId = 1;
async function rpc(method, params) {
  const a = await postJson(url, agent, { jsonrpc: '2.0', id: nextId++, method, params });
  if (a.error) throw new Error(method + ': ' + a.error.message);
  return a.result;
}
async function main() {
  const [from] = await rpc('eth_accounts', []);
  let nonce = parseInt(await rpc('eth_getTransactionCount', [from, 'pending']), 16);
  const word = v => v.toString(16).padStart(64, '0');
  for (let b = 0; b < blocks; b++) {
    let data = '0x';
    for (let l = 0; l < 20; l++) data += '03' + plan.TRANSFER + word(0x200000 + b) + word(0x300000 + l);
    await rpc('eth_sendTransaction', [{ from, to: plan.contracts[0], data, gas: '0x400000',
      nonce: '0x' + (nonce++).toString(16) }]);
    await rpc('evm_mine', []);
    await new Promise(r => setTimeout(r, 200));
  }
  // The comparisons after the follow reach the new blocks.
  plan.height = parseInt(await rpc('eth_blockNumber', []), 16);
  fs.writeFileSync(process.argv[3], JSON.stringify(plan));
  agent.destroy();
}
main().catch(e => { console.error('more: ' + e.message); process.exit(1); });
END_OF_MORE_JS

echo "==== chain on anvil at $url ===="
node "$work/chain.js" "$url" "$work/plan.json"

echo "==== qev sync ===="
"$qev" sync "$store" --rpc "$url"
"$qev" stats "$store"

echo "==== qev count beside anvil's eth_getLogs ===="
node "$work/compare.js" "$url" "$work/plan.json" "$qev" "$store"

echo "==== qev count while qev sync --follow keeps the store in step ===="
"$qev" sync "$store" --rpc "$url" --follow --interval 0.5 >"$work/follow.out" 2>"$work/follow.err" &
follow_pid=$!
busiest=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).contracts[0])' "$work/plan.json")
before=$("$qev" count "$store" --address "$busiest")
more_blocks=30
want=$((before + 20 * more_blocks))
echo "qev sync --follow runs (pid $follow_pid); $more_blocks more blocks are mined with 20 logs each of the busiest contract"
node "$work/more.js" "$url" "$work/plan.json" "$more_blocks" &
more_pid=$!
now=$before
for _ in $(seq 1 120); do
    now=$("$qev" count "$store" --address "$busiest")
    echo "$(date +%T)  qev count DATADIR --address $busiest (beside the running sync): $now"
    if [ "$now" -eq "$want" ] && ! kill -0 "$more_pid" 2>/dev/null; then break; fi
    sleep 0.5
done
wait "$more_pid"
if [ "$now" -ne "$want" ]; then
    echo "demo: qev count beside the running sync reached $now, not $want" >&2
    exit 1
fi
kill -TERM "$follow_pid"
wait "$follow_pid" || true
follow_pid=
"$qev" stats "$store"
echo "==== qev count beside anvil's eth_getLogs, after the follow ===="
node "$work/compare.js" "$url" "$work/plan.json" "$qev" "$store"
