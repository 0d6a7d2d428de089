// The inspector page in Chromium against a real run: stand-in server, agent, local service.
// The tests run in order on one page, as a user would work with it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  BINARY,
  SHOTS,
  launch,
  startRun,
  startService,
  until,
  visit,
  watch,
} from './harness.mjs';

const STEP = { timeout: 20000 };

let service;
let run;
let browser;
let context;
let page;
let log;
let web; // public URL of the tunnel to the service

const rows = () => page.locator('#rows .row');
const rowTexts = () => rows().evaluateAll((els) => els.map((e) => e.querySelector('.url-text').textContent));
const liveText = () => page.locator('#live-text').textContent();

async function rowFor(url) {
  const row = rows().filter({ has: page.locator('.url-text', { hasText: new RegExp(`^${url.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }) });
  await row.first().waitFor({ timeout: 10000 });
  return row.first();
}

async function selectedId() {
  return page.evaluate(() => document.querySelector('#rows .row[aria-selected="true"]')?.dataset.id ?? null);
}

async function openDetailTab(name) {
  await page.locator(`#tab-${name}`).click();
  await page.locator(`#tab-${name}[aria-selected="true"]`).waitFor();
}

// Waits until the row for url shows the status text, i.e. the exchange is done on the page.
async function doneRow(url, status) {
  const row = await rowFor(url);
  await until(`${url} done`, async () => (await row.locator('.status').textContent()) === status);
  return row;
}

describe('inspector page', () => {
  before(async () => {
    service = await startService();
    run = await startRun(service.port);
    web = run.tunnel('web').url;
    browser = await launch();
    context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: run.inspector.slice(0, -1) });
    page = await context.newPage();
    log = await watch(page);
  });

  after(async () => {
    await browser?.close();
    await run?.stop();
    await service?.close();
  });

  it('opens empty, with the tunnels and the live indicator', STEP, async () => {
    await page.goto(run.inspector);
    assert.equal(await page.title(), 'ironwharf inspector');
    await until('live', async () => (await liveText()) === 'live');
    await page.locator('#tunnels .tunnel').nth(1).waitFor();
    const strip = await page.locator('#tunnels .tunnel').evaluateAll((els) =>
      els.map((e) => [e.querySelector('a').textContent, e.querySelector('a').rel, e.querySelector('.local').textContent]),
    );
    assert.deepEqual(
      strip.map((s) => s[0]).sort(),
      run.tunnels.map((t) => t.url).sort(),
    );
    assert.ok(strip.every((s) => s[1].includes('noopener')));
    assert.ok(strip.some((s) => s[2] === `localhost:${service.port}` || s[2] === `127.0.0.1:${service.port}`), String(strip));
    const empty = page.locator('#empty');
    await until('the empty message with a tunnel', async () => (await empty.textContent()).includes(run.tunnels[0].url));
    assert.equal(await empty.locator('h2').textContent(), 'No requests yet');
    assert.equal(
      await empty.locator('p').textContent(),
      `Open ${run.tunnels[0].url} and every request appears here as it happens.`,
    );
    assert.equal((await page.locator('#detail').textContent()).trim(), 'Select a request to see what was sent and what came back.');
  });

  it('shows requests live as they are made, with the figures', STEP, async () => {
    // Notes every row that enters the list with the flash of a new arrival.
    await page.evaluate(() => {
      window.__flashed = new Set();
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) if (n.classList?.contains('new')) window.__flashed.add(n.dataset.id);
        }
      }).observe(document.getElementById('rows'), { childList: true });
    });
    await visit(web, 'GET', '/json');
    await doneRow('/json', '200');
    assert.equal(await page.locator('#empty').isHidden(), true);
    await visit(web, 'GET', '/image.png');
    await visit(web, 'GET', '/bin');
    await visit(web, 'GET', '/status/404?x=1');
    await visit(web, 'GET', '/status/503');
    await visit(web, 'POST', '/echo?q=1', {
      headers: { 'Content-Type': 'application/json', 'X-Note': "it's here" },
      body: '{"posted":true}',
    });
    await doneRow('/echo?q=1', '200');
    assert.deepEqual(await rowTexts(), ['/echo?q=1', '/status/503', '/status/404?x=1', '/bin', '/image.png', '/json']);
    await doneRow('/status/404?x=1', '404');
    const classes = await rows().evaluateAll((els) => els.map((e) => e.querySelector('.status').className));
    assert.deepEqual(classes, ['status s2', 'status s5', 'status s4', 'status s2', 'status s2', 'status s2']);
    assert.equal(await page.locator('#fig-count').textContent(), '6');
    assert.equal(await page.locator('#fig-count-label').textContent(), 'requests');
    assert.equal(await page.locator('#fig-errors').textContent(), '33%');
    assert.ok(await page.locator('#fig-errors.fault').isVisible());
    assert.match(await page.locator('#fig-median').textContent(), /^(<1|\d+) ms$|^\d+\.\d+ s$/);
    const paths = await page.locator('#paths li .path').allTextContents();
    assert.equal(paths.length, 3);
    assert.deepEqual(paths, ['/echo', '/status/503', '/status/404']);
    const ids = await rows().evaluateAll((els) => els.map((e) => e.dataset.id));
    assert.deepEqual(await page.evaluate(() => [...window.__flashed].sort()), ids.slice().sort());
  });

  it('loads the list at start without flashing it, and flashes only without reduced motion', STEP, async () => {
    const ids = await rows().evaluateAll((els) => els.map((e) => e.dataset.id));
    await page.reload();
    await until('the list loaded', async () => (await rows().count()) === ids.length);
    assert.deepEqual(await rows().evaluateAll((els) => els.map((e) => e.dataset.id)), ids, 'newest first');
    assert.equal(await page.locator('#rows .row.new').count(), 0);
    const flash = () =>
      page.evaluate(() => {
        const row = document.createElement('div');
        row.className = 'row new';
        document.getElementById('rows').append(row);
        const name = getComputedStyle(row).animationName;
        row.remove();
        return name;
      });
    assert.equal(await flash(), 'flash');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await flash(), 'none');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await until('live', async () => (await liveText()) === 'live');
  });

  it('filters by text and by status class, and says when nothing matches', STEP, async () => {
    await page.locator('#fig-count').click();
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');
    assert.equal(await page.locator('#filter').inputValue(), '', 'the slash is not typed');
    await page.keyboard.type('STATUS');
    await until('filtered rows', async () => (await rowTexts()).length === 2);
    assert.equal(await page.locator('#fig-count').textContent(), '2');

    await page.locator('#toggles button', { hasText: '4xx' }).click();
    assert.equal(await page.locator('#toggles button[data-class="4"]').getAttribute('aria-pressed'), 'false');
    await until('4xx hidden', async () => JSON.stringify(await rowTexts()) === '["/status/503"]');
    assert.equal(await page.locator('#fig-errors').textContent(), '100%');

    await page.locator('#filter').fill('no-such-thing');
    await page.locator('#empty h2', { hasText: 'Nothing matches' }).waitFor();
    assert.equal(
      await page.locator('#empty p').textContent(),
      'No request matches the filter and the statuses selected above.',
    );
    assert.equal(await page.locator('#fig-errors').textContent(), '–');

    await page.locator('#filter').focus();
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#filter').inputValue(), '');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'filter');
    await until('all but 4xx', async () => (await rowTexts()).length === 5);
    await page.locator('#toggles button', { hasText: '4xx' }).click();
    await until('all rows', async () => (await rowTexts()).length === 6);
  });

  it('moves the selection with j, k and the arrow keys', STEP, async () => {
    const ids = await rows().evaluateAll((els) => els.map((e) => e.dataset.id));
    await page.keyboard.press('k');
    assert.equal(await selectedId(), ids[0], 'with nothing selected, up selects the first row');
    await page.keyboard.press('j');
    assert.equal(await selectedId(), ids[1]);
    await page.keyboard.press('ArrowDown');
    assert.equal(await selectedId(), ids[2]);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('k');
    await page.keyboard.press('k');
    assert.equal(await selectedId(), ids[0], 'the first row is where up stops');
    await page.locator('#detail h2.url', { hasText: '/echo?q=1' }).waitFor();
    // Typing j into the filter types it and moves nothing.
    await page.locator('#filter').focus();
    await page.keyboard.press('j');
    const typed = await page.locator('#filter').inputValue();
    await page.keyboard.press('Escape');
    assert.equal(typed, 'j');
    await until('the rows back', async () => (await rowTexts()).length === 6);
    assert.equal(await selectedId(), ids[0]);
    assert.equal(await page.locator('#detail h2.url').textContent(), '/echo?q=1');
  });

  it('shows a JSON body coloured, an image and a binary body in hexadecimal', STEP, async () => {
    await (await rowFor('/json')).click();
    await page.locator('#detail h2.url', { hasText: '/json' }).waitFor();
    assert.equal(await page.locator('#tab-request').getAttribute('aria-selected'), 'true');
    await openDetailTab('response');
    const json = page.locator('#section pre.json');
    await json.waitFor();
    assert.equal(await json.textContent(), JSON.stringify(JSON.parse('{"name":"wharf","count":42,"ok":true,"none":null,"list":[1.5,"two"]}'), null, 2));
    const colour = (sel) => json.locator(sel).first().evaluate((e) => getComputedStyle(e).color);
    assert.equal(await colour('.j-num'), 'rgb(255, 197, 49)');
    assert.equal(await colour('.j-str'), 'rgb(20, 184, 176)');
    assert.equal(await colour('.j-lit'), 'rgb(240, 106, 110)');
    assert.equal(await colour('.j-key'), 'rgb(235, 237, 242)');
    assert.deepEqual(await json.locator('.j-key').allTextContents(), ['"name"', '"count"', '"ok"', '"none"', '"list"']);

    await (await rowFor('/image.png')).click();
    await page.locator('#detail h2.url', { hasText: '/image.png' }).waitFor();
    assert.equal(await page.locator('#tab-response').getAttribute('aria-selected'), 'true', 'the tab is kept');
    const img = page.locator('#section img');
    await img.waitFor();
    assert.equal(await img.getAttribute('alt'), 'Image body');
    await until('the image decoded', () => img.evaluate((e) => e.complete && e.naturalWidth === 1));

    await (await rowFor('/bin')).click();
    await page.locator('#detail h2.url', { hasText: '/bin' }).waitFor();
    const hex = page.locator('#section pre.binary');
    await hex.waitFor();
    const want = Array.from(BINARY.subarray(0, 256), (b) => b.toString(16).padStart(2, '0')).join(' ');
    assert.equal(await hex.textContent(), `Binary data. The first 256 bytes:\n\n${want}`);
    assert.match(await page.locator('#section h3').nth(1).textContent(), /^Body\s*512 B$/);
    await openDetailTab('request');
  });

  it('replays a request, selects the result and reloads it when done', STEP, async () => {
    const before = service.seen.length;
    await (await rowFor('/echo?q=1')).click();
    await page.locator('#detail h2.url', { hasText: '/echo?q=1' }).waitFor();
    const original = await selectedId();
    const replay = page.locator('#detail button.primary', { hasText: 'Replay' });
    assert.equal(await replay.getAttribute('title'), 'Send this request to your local service again');
    await replay.click();
    await until('the replayed exchange selected', async () => {
      const id = await selectedId();
      return id && id !== original;
    });
    const row = page.locator('#rows .row[aria-selected="true"]');
    assert.equal(await row.locator('.badge').textContent(), 'replay');
    await page.locator('#detail .facts', { hasText: 'replayed from an earlier request' }).waitFor();
    // The detail is reloaded once the replay is done: the response tab then holds the echo.
    await openDetailTab('response');
    await page.locator('#section pre.json', { hasText: '"posted\\":true' }).waitFor();
    await until('the status shown', async () => (await page.locator('#detail .headline .status').textContent()) === '200');
    const sent = service.seen.slice(before);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].method, 'POST');
    assert.equal(sent[0].body, '{"posted":true}');
    await openDetailTab('request');
  });

  it('copies a curl command that sends the same request', STEP, async () => {
    const marker = `curl-${Date.now()}`;
    const headers = {
      'Content-Type': 'application/x-www-form-urlencoded',
      'X-Quote': "it's \"quoted\" $(not run)",
      'X-Marker': marker,
    };
    const body = "name=O'Brien&sum=1+1%3D2&at=@home";
    await visit(web, 'PUT', '/form/x?a=[1]&b={2}', { headers, body });
    // The URL as the page shows it is the one the local service received.
    const url = service.seen.at(-1).url;
    const row = await doneRow(url, '200');
    await row.click();
    await page.locator('#detail h2.url', { hasText: url }).waitFor();
    const form = page.locator('#section .body.form');
    await form.waitFor();
    assert.deepEqual(await form.locator('dt').allTextContents(), ['name', 'sum', 'at']);
    assert.deepEqual(await form.locator('dd').allTextContents(), ["O'Brien", '1 1=2', '@home']);

    await page.locator('#detail button', { hasText: 'Copy as curl' }).click();
    await page.locator('#detail .note', { hasText: 'Copied.' }).waitFor();
    const command = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(command, /^curl --globoff -X 'PUT' 'http:\/\//);

    const original = service.seen.find((r) => r.headers['x-marker'] === marker);
    const count = service.seen.length;
    // Asynchronously: the local service answers from this same process.
    await promisify(execFile)('sh', ['-c', `${command} --silent --show-error --output /dev/null --max-time 10`]);
    const again = service.seen.slice(count).find((r) => r.headers['x-marker'] === marker);
    assert.ok(again, 'the curl request reached the local service');
    assert.equal(again.method, original.method);
    assert.equal(again.url, original.url);
    assert.equal(again.body, original.body);
    for (const name of ['content-type', 'x-quote', 'x-marker']) assert.equal(again.headers[name], original.headers[name], name);
  });

  it("shows the server's message when a request it dropped is replayed or selected", STEP, async () => {
    await (await rowFor('/json')).click();
    const replay = page.locator('#detail button.primary', { hasText: 'Replay' });
    await replay.waitFor();
    const errorsBefore = log.errors.length;
    assert.equal(await replay.isEnabled(), true);
    // The store forgets everything behind the page's back.
    const res = await fetch(`${run.inspector}api/requests`, { method: 'DELETE', headers: { 'X-Ironwharf-Inspector': '1' } });
    assert.equal(res.status, 204);
    const gone = 'no such request; it may have been dropped to make room';
    await replay.click();
    await page.locator('#detail .note.failure', { hasText: gone }).waitFor();
    assert.equal(await page.locator('#detail .note.failure').textContent(), gone);

    await (await rowFor('/bin')).click();
    await until('only the message', async () => (await page.locator('#detail > *').count()) === 1);
    assert.equal(await page.locator('#detail > .note.failure').textContent(), gone);
    // The browser reports the two refused calls; nothing else went wrong.
    const refused = log.errors.splice(errorsBefore);
    assert.equal(refused.length, 2, String(refused));
    assert.ok(refused.every((e) => /status of 404/.test(e)), String(refused));
  });

  it('clears the list', STEP, async () => {
    await page.locator('#clear').click();
    await page.locator('#empty h2', { hasText: 'No requests yet' }).waitFor();
    assert.equal(await rows().count(), 0);
    assert.equal(await page.locator('#detail .placeholder').textContent(), 'Select a request to see what was sent and what came back.');
    assert.equal(await page.locator('#fig-count').textContent(), '0');
    assert.deepEqual(await page.locator('#paths li').allTextContents(), ['none yet']);
    const list = await (await fetch(`${run.inspector}api/requests`)).json();
    assert.deepEqual(list, []);
  });

  it('has met no console error and no security policy violation so far', STEP, async () => {
    assert.deepEqual(log.errors, []);
    assert.deepEqual(await log.violations(), []);
  });

  it('looks right in both schemes and at both widths', STEP, async () => {
    await visit(web, 'GET', '/json');
    await visit(web, 'GET', '/status/404');
    await visit(web, 'POST', '/echo', { headers: { 'Content-Type': 'application/json' }, body: '{"a":[1,2,3]}' });
    await visit(web, 'GET', '/status/503');
    const row = await doneRow('/echo', '200');
    await row.click();
    await openDetailTab('response');
    await page.locator('#section pre.json').waitFor();
    const faces = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`);
    });
    assert.deepEqual(faces.sort(), [
      'Barlow 400',
      'Barlow 500',
      'Barlow Semi Condensed 600',
      'Spline Sans Mono 400',
    ]);
    for (const scheme of ['dark', 'light']) {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, scheme === 'dark' ? 'rgb(15, 17, 48)' : 'rgb(245, 246, 249)');
      for (const width of [1280, 800]) {
        await page.setViewportSize({ width, height: 800 });
        const timeShown = await page.locator('#rows .row .time').first().isVisible();
        assert.equal(timeShown, width > 860, `time cell at ${width}`);
        if (SHOTS) {
          mkdirSync(SHOTS, { recursive: true });
          await page.screenshot({ path: path.join(SHOTS, `inspector-${scheme}-${width}.png`), fullPage: width < 860 });
        }
      }
    }
    await page.emulateMedia({ colorScheme: 'dark', reducedMotion: 'no-preference' });
    await page.setViewportSize({ width: 1280, height: 800 });
    await openDetailTab('request');
  });

  it('turns to reconnecting when the agent stops and back to live when it runs again', STEP, async () => {
    const agent = run.agent;
    assert.equal(await agent.stop(), 0, 'the agent ends cleanly when terminated');
    await until('reconnecting', async () => (await liveText()) === 'reconnecting', 10000);
    assert.equal(await page.locator('#live').getAttribute('data-state'), 'lost');
    const dot = await page.locator('#live .dot').evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(dot, 'rgb(240, 106, 110)');
    await run.startAgent();
    await until('live again', async () => (await liveText()) === 'live', 15000);
    // The new run's requests arrive on the page again.
    await visit(web, 'GET', '/after-restart');
    await doneRow('/after-restart', '200');
    // While the agent was away the browser could not reach it; nothing else went wrong.
    const unexpected = log.errors.filter((e) => !/ERR_CONNECTION_REFUSED|Failed to load resource/.test(e));
    assert.deepEqual(unexpected, []);
    assert.deepEqual(await log.violations(), []);
  });

  it('shows the error page of a local service that is down without policy violations', STEP, async () => {
    const down = run.tunnel('down').url;
    const plain = await visit(down, 'GET', '/');
    assert.equal(plain.status, 502);
    assert.equal(plain.body.toString(), 'ironwharf: the local service behind this tunnel did not answer\n');

    const errPage = await context.newPage();
    const errLog = await watch(errPage);
    const res = await errPage.goto(down);
    assert.equal(res.status(), 502);
    assert.match(res.headers()['content-security-policy'], /default-src 'none'/);
    assert.equal(await errPage.locator('h1').textContent(), 'The site behind this tunnel is not answering');
    assert.deepEqual(await errLog.violations(), []);
    assert.deepEqual(errLog.errors.filter((e) => !/status of 502/.test(e)), []);
    await errPage.close();
  });

  it('shows the stand-in server page of an unknown subdomain without policy violations', STEP, async () => {
    const errPage = await context.newPage();
    const errLog = await watch(errPage);
    const res = await errPage.goto(`http://no-such-tunnel.localhost:${run.devPort}/`);
    assert.equal(res.status(), 404);
    assert.equal(await errPage.locator('h1').textContent(), 'No tunnel here');
    assert.deepEqual(await errLog.violations(), []);
    assert.deepEqual(errLog.errors.filter((e) => !/status of 404/.test(e)), []);
    await errPage.close();
  });
});
