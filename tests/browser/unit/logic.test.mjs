// Unit tests of the inspector page's pure functions, each a table of cases.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { loadLogic } from './load.mjs';

const L = await loadLogic();
const b64 = (s) => Buffer.from(s).toString('base64');

function summary(over) {
  return {
    id: over.id,
    tunnel: 'web',
    started: '2026-01-02T03:04:05Z',
    duration_ms: 10,
    done: true,
    method: 'GET',
    url: '/',
    status: 200,
    request_size: 0,
    size: 0,
    ...over,
  };
}

test('took', () => {
  const cases = [
    [0, false, '…'],
    [500, false, '…'],
    [0, true, '<1 ms'],
    [0.4, true, '<1 ms'],
    [1, true, '1 ms'],
    [12.6, true, '13 ms'],
    [999.4, true, '999 ms'],
    [1000, true, '1.00 s'],
    [1234, true, '1.23 s'],
    [9990, true, '9.99 s'],
    [12345, true, '12.3 s'],
    [125000, true, '125.0 s'],
  ];
  for (const [ms, done, want] of cases) assert.equal(L.took(ms, done), want, `took(${ms}, ${done})`);
});

test('bytes', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [524288, '512.0 KiB'],
    [1048575, '1024.0 KiB'],
    [1048576, '1.0 MiB'],
    [5 * 1048576 + 524288, '5.5 MiB'],
  ];
  for (const [n, want] of cases) assert.equal(L.bytes(n), want, `bytes(${n})`);
});

test('statusClass', () => {
  const cases = [
    [0, 'pending'],
    [101, 'pending'],
    [199, 'pending'],
    [200, 's2'],
    [304, 's3'],
    [404, 's4'],
    [599, 's5'],
    [600, 'pending'],
  ];
  for (const [code, want] of cases) assert.equal(L.statusClass(code), want, `statusClass(${code})`);
});

test('row status text, path and local address', () => {
  assert.equal(L.statusText(summary({ id: 'a', done: false, status: 0 })), '…');
  assert.equal(L.statusText(summary({ id: 'a', upgraded: true, status: 101 })), 'ws');
  assert.equal(L.statusText(summary({ id: 'a', status: 503 })), '503');
  const paths = [
    ['/a/b?x=1', '/a/b'],
    ['?x=1', '/'],
    ['', '/'],
    ['/only', '/only'],
    ['/q?a?b', '/q'],
  ];
  for (const [url, want] of paths) assert.equal(L.pathOf(url), want, `pathOf(${url})`);
  const ups = [
    ['http://localhost:3000', 'localhost:3000'],
    ['https://example.test/base', 'example.test/base'],
    ['HTTP://x:1', 'x:1'],
    ['ftp://x', 'ftp://x'],
  ];
  for (const [u, want] of ups) assert.equal(L.localAddress(u), want, `localAddress(${u})`);
  assert.equal(L.webLink('javascript:alert(1)'), null);
  assert.equal(L.webLink('https://a.localhost:8080'), 'https://a.localhost:8080');
});

test('clock uses the local 24-hour clock', () => {
  const d = new Date(2026, 0, 2, 21, 4, 9);
  assert.equal(L.clock(d.toISOString()), '21:04:09');
  assert.equal(L.clock('not a time'), '');
});

function stateWith(summaries) {
  const st = L.newState();
  for (const s of summaries) L.upsert(st, s, false);
  return st;
}

test('visible: status classes and filter', () => {
  const rows = [
    summary({ id: 'ok', url: '/users?id=7', status: 200 }),
    summary({ id: 'moved', url: '/old', status: 301 }),
    summary({ id: 'missing', method: 'POST', url: '/Missing', status: 404 }),
    summary({ id: 'broken', url: '/api', status: 502 }),
    summary({ id: 'flight', url: '/slow', status: 0, done: false }),
    summary({ id: 'ws', url: '/socket', status: 101, upgraded: true }),
  ];
  const cases = [
    { classes: ['2', '3', '4', '5'], filter: '', want: ['ws', 'flight', 'broken', 'missing', 'moved', 'ok'] },
    { classes: ['2', '3', '5'], filter: '', want: ['ws', 'flight', 'broken', 'moved', 'ok'] },
    { classes: [], filter: '', want: ['ws', 'flight'] },
    { classes: ['2', '3', '4', '5'], filter: '  MISSING ', want: ['missing'] },
    { classes: ['2', '3', '4', '5'], filter: 'post /miss', want: ['missing'] },
    { classes: ['2', '3', '4', '5'], filter: '404', want: ['missing'] },
    { classes: ['2', '3', '4', '5'], filter: 'id=7 200', want: ['ok'] },
    { classes: ['2', '3', '5'], filter: '404', want: [] },
    { classes: ['2', '3', '4', '5'], filter: 'nothing-like-this', want: [] },
  ];
  for (const c of cases) {
    const st = stateWith(rows);
    st.classes = new Set(c.classes);
    st.filter = c.filter;
    assert.deepEqual(
      L.visible(st).map((s) => s.id),
      c.want,
      `classes ${c.classes} filter ${JSON.stringify(c.filter)}`,
    );
  }
});

test('upsert: order, fresh marks, replacement in place', () => {
  const st = L.newState();
  L.upsert(st, summary({ id: 'a', done: false, status: 0 }), false);
  L.upsert(st, summary({ id: 'b', done: false, status: 0 }), true);
  L.upsert(st, summary({ id: 'a', status: 201 }), true);
  assert.deepEqual(st.order, ['b', 'a']);
  assert.equal(st.byId.get('a').status, 201);
  assert.deepEqual([...st.fresh], ['b'], 'a known id is not fresh, a summary loaded at start is not either');
});

test('upsert: the 1001st summary drops the oldest', () => {
  const st = L.newState();
  for (let i = 0; i < 1001; i++) L.upsert(st, summary({ id: `id${i}` }), true);
  assert.equal(st.order.length, 1000);
  assert.equal(st.byId.size, 1000);
  assert.equal(st.order[0], 'id1000');
  assert.equal(st.order.at(-1), 'id1');
  assert.equal(st.byId.has('id0'), false);
  assert.equal(st.fresh.has('id0'), false);
});

test('upsert: what to select after a summary arrives', () => {
  const cases = [
    {
      name: 'awaited replay result',
      setup: (st) => {
        st.selected = 'orig';
        st.awaitingReplayOf = 'orig';
      },
      s: summary({ id: 'new', replay_of: 'orig', done: false, status: 0 }),
      want: 'new',
      awaiting: null,
    },
    {
      name: 'replay of another exchange',
      setup: (st) => {
        st.awaitingReplayOf = 'orig';
      },
      s: summary({ id: 'new', replay_of: 'other' }),
      want: null,
      awaiting: 'orig',
    },
    {
      name: 'selected exchange finished, detail still in flight',
      setup: (st) => {
        st.selected = 'x';
        st.detail = { id: 'x', done: false };
      },
      s: summary({ id: 'x' }),
      want: 'x',
      awaiting: null,
    },
    {
      name: 'selected exchange finished, detail not loaded yet',
      setup: (st) => {
        st.selected = 'x';
      },
      s: summary({ id: 'x' }),
      want: 'x',
      awaiting: null,
    },
    {
      name: 'selected exchange already shown done',
      setup: (st) => {
        st.selected = 'x';
        st.detail = { id: 'x', done: true };
      },
      s: summary({ id: 'x' }),
      want: null,
      awaiting: null,
    },
    {
      name: 'selected exchange still in flight',
      setup: (st) => {
        st.selected = 'x';
        st.detail = { id: 'x', done: false };
      },
      s: summary({ id: 'x', done: false, status: 0 }),
      want: null,
      awaiting: null,
    },
    {
      name: 'another exchange finished',
      setup: (st) => {
        st.selected = 'x';
        st.detail = { id: 'x', done: false };
      },
      s: summary({ id: 'y' }),
      want: null,
      awaiting: null,
    },
  ];
  for (const c of cases) {
    const st = L.newState();
    c.setup(st);
    assert.equal(L.upsert(st, c.s, true), c.want, c.name);
    assert.equal(st.awaitingReplayOf, c.awaiting, c.name);
  }
});

test('move', () => {
  const ids = ['a', 'b', 'c'];
  const cases = [
    [ids, null, 1, 'a'],
    [ids, null, -1, 'a'],
    [ids, 'gone', -1, 'a'],
    [ids, 'a', 1, 'b'],
    [ids, 'b', -1, 'a'],
    [ids, 'c', 1, 'c'],
    [ids, 'a', -1, 'a'],
    [[], null, 1, null],
  ];
  for (const [list, sel, step, want] of cases) assert.equal(L.move(list, sel, step), want, `${sel} ${step}`);
});

test('figures', () => {
  const cases = [
    {
      name: 'no rows',
      rows: [],
      want: { count: '0', countLabel: 'requests', errorShare: '–', hasErrors: false, median: '–', p95: '–' },
      paths: [],
    },
    {
      name: 'one finished row',
      rows: [summary({ id: 'a', duration_ms: 40 })],
      want: { count: '1', countLabel: 'request', errorShare: '0%', hasErrors: false, median: '40 ms', p95: '40 ms' },
      paths: [['/', 1, 100]],
    },
    {
      name: 'two rows: both percentiles are the larger',
      rows: [summary({ id: 'a', duration_ms: 10 }), summary({ id: 'b', duration_ms: 2000, status: 500 })],
      want: { count: '2', countLabel: 'requests', errorShare: '50%', hasErrors: true, median: '2.00 s', p95: '2.00 s' },
      paths: [['/', 2, 100]],
    },
    {
      name: 'in flight and upgraded rows count, but not in share and times',
      rows: [
        summary({ id: 'f', url: '/slow', done: false, status: 0, duration_ms: 0 }),
        summary({ id: 'w', url: '/ws', upgraded: true, status: 101, duration_ms: 9000 }),
        summary({ id: 'e', url: '/x', status: 404, duration_ms: 5 }),
      ],
      want: { count: '3', countLabel: 'requests', errorShare: '100%', hasErrors: true, median: '5 ms', p95: '5 ms' },
      paths: [
        ['/slow', 1, 100],
        ['/ws', 1, 100],
        ['/x', 1, 100],
      ],
    },
    {
      name: 'only in-flight rows',
      rows: [summary({ id: 'f', done: false, status: 0 })],
      want: { count: '1', countLabel: 'request', errorShare: '–', hasErrors: false, median: '–', p95: '–' },
      paths: [['/', 1, 100]],
    },
  ];
  for (const c of cases) {
    const f = L.figures(c.rows);
    const { paths, ...rest } = f;
    assert.deepEqual(rest, c.want, c.name);
    assert.deepEqual(
      paths.map((p) => [p.path, p.count, p.width]),
      c.paths,
      c.name,
    );
  }
});

test('figures: percentiles, rounding and busiest paths', () => {
  // Durations 1..20 ms: the median is at index 10 (11 ms), the 95th percentile at index 19.
  const rows = [];
  for (let i = 1; i <= 20; i++) rows.push(summary({ id: `r${i}`, duration_ms: 21 - i, status: i <= 1 ? 500 : 200 }));
  const f = L.figures(rows);
  assert.equal(f.median, '11 ms');
  assert.equal(f.p95, '20 ms');
  assert.equal(f.errorShare, '5%');

  const third = [summary({ id: 'a', status: 500 }), summary({ id: 'b' }), summary({ id: 'c' })];
  assert.equal(L.figures(third).errorShare, '33%');

  // Newest first: /b appears before /a, both twice; /c once; /d once, later; /e is the fifth.
  const busy = ['/b?1', '/a', '/b', '/c', '/a?q', '/d', '', '/e'].map((url, i) => summary({ id: `p${i}`, url }));
  const top = L.figures(busy).paths.map((p) => [p.path, p.count]);
  assert.deepEqual(top, [
    ['/b', 2],
    ['/a', 2],
    ['/c', 1],
  ]);

  const widths = [];
  for (let i = 0; i < 100; i++) widths.push(summary({ id: `w${i}`, url: '/many' }));
  widths.push(summary({ id: 'one', url: '/one' }));
  const bars = L.figures(widths).paths;
  assert.equal(bars[0].width, 100);
  assert.equal(bars[1].width, 4, 'a bar is at least 4 per cent wide');
});

test('empty message', () => {
  const tunnel = { name: 'web', url: 'http://abc.localhost:8080', upstream: 'http://localhost:3000' };
  const st = L.newState();
  assert.deepEqual(L.emptyMessage(st, 0), {
    heading: 'No requests yet',
    parts: ['Requests through your tunnels appear here as they happen.'],
  });
  st.tunnels = [tunnel];
  assert.deepEqual(L.emptyMessage(st, 0), {
    heading: 'No requests yet',
    parts: ['Open ', { code: tunnel.url }, ' and every request appears here as it happens.'],
  });
  L.upsert(st, summary({ id: 'a' }), true);
  assert.equal(L.emptyMessage(st, 0).heading, 'Nothing matches');
  assert.equal(L.emptyMessage(st, 1), null);
});

test('replay availability', () => {
  const body = (truncated) => ({ data: null, size: truncated ? 600000 : 0, truncated });
  const cases = [
    [{ done: true, request_body: body(false) }, null],
    [{ done: false, request_body: body(false) }, 'Wait until the request has finished.'],
    [{ done: true, upgraded: true, request_body: body(false) }, 'WebSocket connections cannot be replayed.'],
    [{ done: false, upgraded: true, request_body: body(true) }, 'WebSocket connections cannot be replayed.'],
    [
      { done: true, request_body: body(true) },
      'The body was larger than what is kept, so it cannot be replayed exactly.',
    ],
  ];
  for (const [ex, want] of cases) assert.equal(L.replayBlock(ex), want, JSON.stringify(ex));
});

test('header helpers', () => {
  const h = { 'Content-Type': ['Application/JSON; charset=UTF-8', 'text/plain'], 'X-B': ['2', '1'], Accept: ['*/*'] };
  assert.equal(L.contentType(h), 'application/json; charset=utf-8');
  assert.equal(L.contentType({ 'content-type': ['IMAGE/PNG'] }), 'image/png');
  assert.equal(L.contentType(null), '');
  assert.equal(L.contentType({}), '');
  assert.deepEqual(L.headerRows(h), {
    names: 3,
    rows: [
      ['Accept', '*/*'],
      ['Content-Type', 'Application/JSON; charset=UTF-8'],
      ['Content-Type', 'text/plain'],
      ['X-B', '2'],
      ['X-B', '1'],
    ],
  });
  assert.deepEqual(L.headerRows(null), { names: 0, rows: [] });
});

test('body heading', () => {
  const cases = [
    [{ size: 0, truncated: false, data: null }, 'empty'],
    [{ size: 1536, truncated: false, data: b64('x'.repeat(1536)) }, '1.5 KiB'],
    [{ size: 600000, truncated: true, data: b64('x'.repeat(524288)) }, '585.9 KiB, first 512.0 KiB kept'],
  ];
  for (const [body, want] of cases) assert.equal(L.bodyHeading(body), want);
});

test('body classification', () => {
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 0x49, 0x48, 0x44, 0x52]);
  const body = (bytes, truncated = false) => ({
    data: Buffer.from(bytes).toString('base64'),
    size: truncated ? bytes.length * 2 : bytes.length,
    truncated,
  });
  const cases = [
    { name: 'png image', body: body(png), type: 'image/png', kind: 'image' },
    { name: 'truncated png is binary', body: body(png, true), type: 'image/png', kind: 'binary' },
    { name: 'svg is never an image', body: body(Buffer.from('<svg/>')), type: 'image/svg+xml', kind: 'text' },
    { name: 'json by type', body: body(Buffer.from('"text"')), type: 'application/json', kind: 'json' },
    { name: 'json by its first character', body: body(Buffer.from('  {"a":1}')), type: 'text/plain', kind: 'json' },
    { name: 'json cut short is text', body: body(Buffer.from('{"a": [1, 2'), true), type: 'application/json', kind: 'text' },
    { name: 'not json after all', body: body(Buffer.from('[link]')), type: '', kind: 'text' },
    { name: 'form', body: body(Buffer.from('a=1&b=x+y%21')), type: 'application/x-www-form-urlencoded', kind: 'form' },
    { name: 'control character', body: body(Buffer.from('abc\u0001def')), type: 'text/plain', kind: 'binary' },
    { name: 'tab, newline, CR are text', body: body(Buffer.from('a\tb\r\nc\u000b\u000c')), type: '', kind: 'text' },
    { name: 'nine invalid sequences', body: body(Buffer.alloc(9, 0xff)), type: '', kind: 'binary' },
    { name: 'eight invalid sequences', body: body(Buffer.alloc(8, 0xff)), type: '', kind: 'text' },
    {
      name: 'control character after 2048 characters',
      body: body(Buffer.from('a'.repeat(2048) + '\u0001')),
      type: '',
      kind: 'text',
    },
  ];
  for (const c of cases) assert.equal(L.classifyBody(c.body, c.type).kind, c.kind, c.name);

  const img = L.classifyBody(body(png), 'image/png; foo=bar');
  assert.equal(img.src, `data:image/png;base64,${png.toString('base64')}`);

  const form = L.classifyBody(body(Buffer.from('a=1&b=x+y%21&a=2')), 'application/x-www-form-urlencoded');
  assert.deepEqual(form.pairs, [
    ['a', '1'],
    ['b', 'x y!'],
    ['a', '2'],
  ]);

  const bytes = Buffer.alloc(300);
  for (let i = 0; i < 300; i++) bytes[i] = i % 256;
  const hex = L.classifyBody(body(bytes), 'application/octet-stream');
  assert.equal(hex.kind, 'binary');
  assert.equal(hex.count, 256);
  assert.equal(hex.hex.split(' ').length, 256);
  assert.ok(hex.hex.startsWith('00 01 02 '));
  assert.ok(hex.hex.endsWith(' fe ff'));
  const short = L.classifyBody(body(Buffer.from([0, 1, 0xab])), '');
  assert.deepEqual([short.count, short.hex], [3, '00 01 ab']);
});

test('json tokens keep the text of numbers and strings, re-indented', () => {
  const text = '{"big":12345678901234567890,"s":"a\\"b","e":[],"o":{},"l":[true,null,-1.5e3]}';
  const tokens = L.jsonTokens(text);
  assert.equal(
    tokens.map((t) => t.text).join(''),
    '{\n  "big": 12345678901234567890,\n  "s": "a\\"b",\n  "e": [],\n  "o": {},\n  "l": [\n    true,\n    null,\n    -1.5e3\n  ]\n}',
  );
  const kinds = (k) => tokens.filter((t) => t.kind === k).map((t) => t.text);
  assert.deepEqual(kinds('key'), ['"big"', '"s"', '"e"', '"o"', '"l"']);
  assert.deepEqual(kinds('str'), ['"a\\"b"']);
  assert.deepEqual(kinds('num'), ['12345678901234567890', '-1.5e3']);
  assert.deepEqual(kinds('lit'), ['true', 'null']);
  assert.ok(kinds('punct').every((p) => /^[{}[\]:,]$/.test(p)));
  assert.deepEqual(
    L.jsonTokens(' "x" ').map((t) => [t.kind, t.text]),
    [['str', '"x"']],
  );
});

function exchange(over) {
  return {
    id: '0123456789abcdef',
    method: 'POST',
    url: '/api/items?x=[1]',
    host: 'abc.localhost:8080',
    request_header: {},
    request_body: { data: null, size: 0, truncated: false },
    done: true,
    ...over,
  };
}

test('curl command', () => {
  const cases = [
    {
      name: 'https by default, left-out fields',
      ex: exchange({
        request_header: {
          Accept: ['*/*'],
          'Accept-Encoding': ['gzip'],
          Connection: ['keep-alive'],
          'Content-Length': ['0'],
          Host: ['abc.localhost:8080'],
          'X-Forwarded-For': ['1.2.3.4'],
          'X-Forwarded-Host': ['abc.localhost'],
          'X-Forwarded-Proto': ['https'],
        },
      }),
      want: "curl --globoff -X 'POST' 'https://abc.localhost:8080/api/items?x=[1]' -H 'Accept: */*'",
      omitted: [],
    },
    {
      name: 'http when forwarded as http, every value, body',
      ex: exchange({
        request_header: { 'X-Forwarded-Proto': ['http'], 'X-Multi': ['a', 'b'] },
        request_body: { data: b64('@file'), size: 5, truncated: false },
      }),
      want: "curl --globoff -X 'POST' 'http://abc.localhost:8080/api/items?x=[1]' -H 'X-Multi: a' -H 'X-Multi: b' --data-raw '@file'",
      omitted: [],
    },
    {
      name: 'only exactly "http" gives http',
      ex: exchange({ request_header: { 'X-Forwarded-Proto': ['HTTP'] } }),
      want: "curl --globoff -X 'POST' 'https://abc.localhost:8080/api/items?x=[1]'",
      omitted: [],
    },
    {
      name: 'single quotes',
      ex: exchange({
        method: 'GET',
        url: "/it's",
        request_header: { 'X-Q': ["it's"] },
      }),
      want: "curl --globoff -X 'GET' 'https://abc.localhost:8080/it'\\''s' -H 'X-Q: it'\\''s'",
      omitted: [],
    },
    {
      name: 'control characters in a header and a binary body',
      ex: exchange({
        request_header: { 'X-Bad': ['a\u0007b'], 'X-Ok': ['tab\there'] },
        request_body: { data: Buffer.from([0, 1, 2]).toString('base64'), size: 3, truncated: false },
      }),
      want: "curl --globoff -X 'POST' 'https://abc.localhost:8080/api/items?x=[1]' -H 'X-Ok: tab\there'",
      omitted: ['headers with control characters', 'the body, which is binary or was cut short'],
    },
    {
      name: 'a truncated body',
      ex: exchange({ request_body: { data: b64('abc'), size: 900000, truncated: true } }),
      want: "curl --globoff -X 'POST' 'https://abc.localhost:8080/api/items?x=[1]'",
      omitted: ['the body, which is binary or was cut short'],
    },
    {
      name: 'a body that is not UTF-8',
      ex: exchange({ request_body: { data: Buffer.from([0xc3, 0x28]).toString('base64'), size: 2, truncated: false } }),
      want: "curl --globoff -X 'POST' 'https://abc.localhost:8080/api/items?x=[1]'",
      omitted: ['the body, which is binary or was cut short'],
    },
    {
      name: 'a C1 control character in the body',
      ex: exchange({ request_body: { data: b64('a\u0085b'), size: 4, truncated: false } }),
      want: "curl --globoff -X 'POST' 'https://abc.localhost:8080/api/items?x=[1]'",
      omitted: ['the body, which is binary or was cut short'],
    },
  ];
  for (const c of cases) {
    const got = L.curlCommand(c.ex);
    assert.equal(got.command, c.want, c.name);
    assert.deepEqual(got.omitted, c.omitted, c.name);
  }
  assert.equal(L.copiedNote([]), 'Copied.');
  assert.equal(L.copiedNote(['a']), 'Copied without a.');
  assert.equal(
    L.copiedNote(['headers with control characters', 'the body, which is binary or was cut short']),
    'Copied without headers with control characters and the body, which is binary or was cut short.',
  );
});

test('curl quoting survives a real shell', () => {
  const nasty = `it's $(echo no) \`echo no\` "q" \\ ; | & * ?`;
  const ex = exchange({
    request_header: { 'X-Nasty': [nasty] },
    request_body: { data: b64(`${nasty}\nline 2`), size: 1, truncated: false },
  });
  const { command } = L.curlCommand(ex);
  // Replace curl by printf so the shell shows the words it would pass.
  const words = execFileSync('sh', ['-c', `printf '%s\\0' ${command.slice('curl '.length)}`]).toString().split('\0');
  words.pop();
  assert.deepEqual(words, [
    '--globoff',
    '-X',
    'POST',
    'https://abc.localhost:8080/api/items?x=[1]',
    '-H',
    `X-Nasty: ${nasty}`,
    '--data-raw',
    `${nasty}\nline 2`,
  ]);
});

test('api error text', () => {
  const cases = [
    ['  no such request; it may have been dropped to make room\n', 'Not Found', 'no such request; it may have been dropped to make room'],
    ['', 'Conflict', 'Conflict'],
    [' \n', 'Forbidden', 'Forbidden'],
  ];
  for (const [body, statusText, want] of cases) assert.equal(L.apiErrorText(body, statusText), want);
});
