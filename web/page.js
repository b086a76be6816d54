// The page of qev serve: a filter form, the total and a chart of the counts
// in buckets (uPlot), and where the store stands.
//
// The filter lives in the page's own query string, in the parameters of
// GET /v1/series (address, topic0 to topic3, from, to, every, limit), so a
// link to the page is a link to its count.  The page asks /v1/series for the counts and
// /v1/status once a second for the store's state; when the store has indexed
// more and the count reaches the newest block, it counts again.  A refusal
// of the server is shown, in the server's words, beside the field it names.
//
// window.qevPage holds what the page shows (the last answer, the chart) for
// whoever drives the page from outside, such as its browser test.
'use strict';

(() => {
  const LISTS = ['address', 'topic0', 'topic1', 'topic2', 'topic3'];  // several values, any of them
  const SINGLE = ['from', 'to', 'limit'];
  const FIELDS = [...LISTS, ...SINGLE, 'every'];
  const AUTO_BUCKETS = 100;  // an empty bucket field: about this many buckets over the range
  const POLL_MS = 1000;
  const number = new Intl.NumberFormat('en-US');

  const $ = (id) => document.getElementById(id);
  const page = {
    result: null,   // the last answer of /v1/series shown
    status: null,   // the last answer of /v1/status
    chart: null,    // the uPlot chart; chart.data is [first blocks, counts]
    runs: 0,        // counts asked and answered (or refused) so far
    busy: false,    // a count is under way
  };
  window.qevPage = page;
  let asked = 0;           // the sequence number of the newest count asked
  let shownParams = null;  // the filter of the shown result
  let shownEvery = '';     // and its bucket width, as asked

  // --- the filter, between the form, the page's URL and the API ---

  function formParams() {
    const p = new URLSearchParams();
    for (const name of LISTS) {
      for (const v of $('f-' + name).value.split(/[\s,]+/)) if (v) p.append(name, v);
    }
    for (const name of SINGLE) {
      const v = $('f-' + name).value.trim();
      if (v) p.set(name, v);
    }
    // A unit of time with no number is one of it; no number of blocks is
    // the automatic width.
    const every = $('f-every').value.trim();
    const unit = $('f-unit').value;
    if (every || unit) p.set('every', (every || '1') + unit);
    return p;
  }

  function restore(p) {
    for (const name of LISTS) $('f-' + name).value = p.getAll(name).join('\n');
    for (const name of SINGLE) $('f-' + name).value = p.get(name) || '';
    const every = p.get('every') || '';
    const unit = /^(.*\d)([hdw])$/.exec(every);
    $('f-every').value = unit ? unit[1] : every;
    $('f-unit').value = unit ? unit[2] : '';
  }

  // A bucket width that gives about AUTO_BUCKETS buckets over the range,
  // as far as the store's newest block is known.
  function autoEvery(p) {
    const parse = (t) => (/^0x[0-9a-f]+$/i.test(t) || /^\d+$/.test(t) ? Number(t) : NaN);
    const from = p.has('from') ? parse(p.get('from')) : 0;
    const newest = page.status && page.status.indexed_block !== null ? page.status.indexed_block : 0;
    let to = p.has('to') ? parse(p.get('to')) : newest;
    if (!(to <= newest)) to = newest;
    if (!Number.isFinite(from) || from > to) return 1;
    return Math.max(1, Math.ceil((to - from + 1) / AUTO_BUCKETS));
  }

  // --- errors ---

  function clearErrors() {
    for (const el of document.querySelectorAll('.error')) el.textContent = '';
    for (const el of document.querySelectorAll('.field.invalid')) el.classList.remove('invalid');
  }

  function showError(field, text) {
    const el = FIELDS.includes(field) ? $('e-' + field) : $('e-form');
    el.textContent = text;
    if (el.parentElement.classList.contains('field')) el.parentElement.classList.add('invalid');
  }

  // --- the result ---

  // "7 blocks", "1 day", "2 weeks".
  function widthText(every) {
    const units = { h: 'hour', d: 'day', w: 'week' };
    const m = /^(\d+)([hdw])$/.exec(every);
    const n = m ? Number(m[1]) : Number(every);
    const unit = m ? units[m[2]] : 'block';
    return `${number.format(n)} ${unit}${n === 1 ? '' : 's'}`;
  }

  function showResult(body, params, every) {
    page.result = body;
    $('result').hidden = false;
    $('total').textContent = number.format(body.count);
    $('total-text').textContent = body.partial ? 'logs or more: the limit stopped the count' : 'logs';
    $('range').textContent =
      body.from === null
        ? 'none of the range is indexed yet'
        : `in blocks ${number.format(body.from)} to ${number.format(body.to)}, ` +
          `${number.format(body.buckets.length)} buckets of ${widthText(every)}` +
          (params.has('every') ? '' : ' (chosen for the range)') +
          `, counted in ${body.elapsed_ms < 1 ? body.elapsed_ms.toFixed(3) : body.elapsed_ms.toFixed(1)} ms`;
    const share = params.toString();
    $('share').href = share ? '/?' + share : '/';
    const api = new URLSearchParams(params);
    api.set('every', every);
    $('api').href = '/v1/series?' + api.toString();
    drawChart(body.buckets, every);
    fillTable(body.buckets);
  }

  // Tick steps of whole numbers only: 1, 2, 5, 10, 20, 50, ...
  const WHOLE_STEPS = [];
  for (let m = 1; m <= 1e15; m *= 10) WHOLE_STEPS.push(m, 2 * m, 5 * m);

  // Buckets of time carry their start ("2027-01-04T00:00:00Z"): the chart's
  // x axis is then time (seconds, shown in UTC as the buckets are cut),
  // else the bucket's first block.
  const timed = (buckets) => buckets.length > 0 && typeof buckets[0].start === 'string';
  const startSeconds = (b) => Date.parse(b.start) / 1000;
  const startText = (b) => b.start.replace('T', ' ').replace(/:00Z$/, ' UTC');

  function chartOptions(log, time) {
    const width = Math.max(300, $('chart').clientWidth);
    const bucketText = (i) => {
      const b = page.result && page.result.buckets[i];
      if (!b) return '';
      const blocks = `${number.format(b.first)} – ${number.format(b.last)}`;
      return time ? `${startText(b)}, blocks ${blocks}` : blocks;
    };
    const whole = (u, ticks) => ticks.map((t) => number.format(t));
    return {
      width,
      height: 320,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), 'Etc/UTC'),
      scales: {
        x: { time, range: () => xRange },
        y: log ? { distr: 3 } : { range: (u, min, max) => [0, max > 0 ? max * 1.05 : 1] },
      },
      axes: [
        time
          ? { label: 'start of the bucket (UTC)' }
          : { label: 'first block of the bucket', incrs: WHOLE_STEPS, values: whole },
        { label: 'logs', size: 70, incrs: WHOLE_STEPS, values: whole },
      ],
      series: [
        { label: time ? 'bucket' : 'blocks', value: (u, v, s, i) => (i === null ? '' : bucketText(i)) },
        {
          label: 'logs',
          stroke: '#1f4e79',
          fill: 'rgba(31, 78, 121, 0.55)',
          paths: uPlot.paths.bars({ size: [0.9, 80], align: 1 }),
          points: { show: false },
          value: (u, v, s, i) => (i === null ? '' : number.format(v === null ? 0 : v)),
        },
      ],
      cursor: { points: { show: false } },
    };
  }

  // The x axis from the first bucket's start to where the last one would
  // end if whole (the bars are of one width), so that every bar, drawn from
  // its bucket's start, is whole.
  let xRange = [0, 1];
  const SECONDS = { h: 3600, d: 86400, w: 604800 };

  function drawChart(buckets, every) {
    const log = $('log-scale').checked;
    const time = timed(buckets);
    if (buckets.length > 0) {
      const unit = /^(\d+)([hdw])$/.exec(every);
      const last = buckets[buckets.length - 1];
      xRange = time
        ? [startSeconds(buckets[0]), startSeconds(last) + (unit ? Number(unit[1]) * SECONDS[unit[2]] : 0)]
        : [buckets[0].first, last.first + Number(every)];
    }
    // A log scale has no place for 0: such buckets are drawn as gaps.
    const data = [
      buckets.map((b) => (time ? startSeconds(b) : b.first)),
      buckets.map((b) => (log && b.count === 0 ? null : b.count)),
    ];
    if (page.chart && page.chart.qevLog === log && page.chart.qevTime === time) {
      page.chart.setData(data);
      return;
    }
    if (page.chart) page.chart.destroy();
    page.chart = new uPlot(chartOptions(log, time), data, $('chart'));
    page.chart.qevLog = log;
    page.chart.qevTime = time;
  }

  function fillTable(buckets) {
    const time = timed(buckets);
    const cell = (tag, text) => {
      const el = document.createElement(tag);
      el.textContent = text;
      return el;
    };
    const head = document.createElement('tr');
    if (time) head.append(cell('th', 'start (UTC)'));
    head.append(cell('th', 'first block'), cell('th', 'last block'), cell('th', 'logs'));
    $('buckets').tHead.replaceChildren(head);
    const rows = buckets.map((b) => {
      const tr = document.createElement('tr');
      if (time) tr.append(cell('td', startText(b)));
      for (const v of [b.first, b.last, b.count]) tr.append(cell('td', number.format(v)));
      return tr;
    });
    $('buckets').tBodies[0].replaceChildren(...rows);
  }

  // --- counting ---

  // Counts a filter, the form's unless given; `how` is 'push' for the
  // user's own count (a new entry in the history), 'replace' for a count of
  // the same link, 'none' to leave the history.
  async function count(how, params = formParams()) {
    const every = params.get('every') || String(autoEvery(params));
    const api = new URLSearchParams(params);
    api.set('every', every);
    const seq = ++asked;
    page.busy = true;
    $('count').disabled = true;
    $('result').classList.add('busy');
    const link = params.toString() ? '/?' + params.toString() : '/';
    if (how === 'push' && link !== location.pathname + location.search) history.pushState(null, '', link);
    else if (how === 'replace') history.replaceState(null, '', link);
    let answer = null;
    let failure = null;
    try {
      const res = await fetch('/v1/series?' + api.toString(), { cache: 'no-store' });
      const body = await res.json();
      if (res.ok) answer = body;
      else failure = { field: body.field, text: body.error || `HTTP ${res.status}` };
    } catch (e) {
      failure = { field: '', text: 'the server did not answer: ' + e.message };
    }
    if (seq !== asked) return;  // a newer count was asked meanwhile
    clearErrors();
    if (answer) {
      shownParams = params;
      shownEvery = every;
      showResult(answer, params, every);
    } else {
      shownParams = null;
      $('result').hidden = true;
      showError(failure.field, failure.text);
    }
    page.busy = false;
    page.runs++;
    $('count').disabled = false;
    $('result').classList.remove('busy');
  }

  // Whether the shown count would change with more blocks indexed.
  function followsHead() {
    if (!shownParams || !page.result) return false;
    if (!shownParams.has('to') || page.result.to === null) return true;
    return page.result.to < Number(shownParams.get('to'));
  }

  // --- the store's state ---

  function showStatus(s) {
    const known = (v) => (v === null ? 'none' : number.format(v));
    $('state-indexed').textContent = known(s.indexed_block);
    $('state-height').textContent = s.read_only ? 'no node (read-only)' : known(s.node_height);
    $('state-logs').textContent = number.format(s.logs);
    $('state-following').textContent = s.read_only
      ? 'read-only: as its writer publishes'
      : s.following
        ? (s.caught_up ? 'yes, at the head' : 'yes, catching up')
        : 'no';
    const health = $('state-health');
    health.textContent = s.health === 'ok' ? 'ok' : 'failing: ' + s.reason;
    health.classList.toggle('bad', s.health !== 'ok');
  }

  async function poll() {
    try {
      const res = await fetch('/v1/status', { cache: 'no-store' });
      const s = await res.json();
      const grew = page.status && page.status.indexed_block !== s.indexed_block;
      page.status = s;
      showStatus(s);
      // The shown filter, counted again: what is being typed into the form
      // meanwhile stays as it is.
      if (grew && !page.busy && followsHead()) count('none', shownParams);
    } catch (e) {
      $('state-health').textContent = 'the server does not answer';
      $('state-health').classList.add('bad');
    }
    setTimeout(poll, POLL_MS);
  }

  // --- start ---

  async function start() {
    restore(new URLSearchParams(location.search));
    $('filter').addEventListener('submit', (e) => {
      e.preventDefault();
      count('push');
    });
    $('log-scale').addEventListener('change', () => page.result && drawChart(page.result.buckets, shownEvery));
    window.addEventListener('popstate', () => {
      restore(new URLSearchParams(location.search));
      count('none');
    });
    window.addEventListener('resize', () => {
      if (page.chart) page.chart.setSize({ width: Math.max(300, $('chart').clientWidth), height: 320 });
    });
    await poll();
    count('replace');
  }

  start();
})();
