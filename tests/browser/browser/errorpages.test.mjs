// The visitors' error pages in Chromium, served with the header fields they are written with:
// their own security policy must hold with no violation.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import http from 'node:http';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';

import { launch, watch } from './harness.mjs';

const TITLES = {
  UnknownTunnel: 'This tunnel is not ready',
  LocalServiceDown: 'The site behind this tunnel is not answering',
};

describe('error pages', () => {
  let pages;
  let server;
  let browser;

  before(async () => {
    const { stdout } = await promisify(execFile)(process.env.IRONWHARF_ERRORPAGES_BIN);
    pages = JSON.parse(stdout);
    server = http.createServer((req, res) => {
      const page = pages[req.url.slice(1)];
      if (!page) return res.writeHead(404).end();
      for (const [name, value] of page.header) res.setHeader(name, value);
      res.writeHead(page.status).end(page.body);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    await new Promise((r) => server?.close(r) ?? r());
  });

  for (const [name, title] of Object.entries(TITLES)) {
    it(`${name} loads with no policy violation`, { timeout: 20000 }, async () => {
      const context = await browser.newContext({ reducedMotion: 'reduce' });
      const page = await context.newPage();
      const log = await watch(page);
      for (const scheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: scheme });
        const res = await page.goto(`http://127.0.0.1:${server.address().port}/${name}`);
        assert.equal(res.status(), 502);
        assert.match(res.headers()['content-security-policy'], /^default-src 'none'/);
        assert.equal(await page.title(), title);
        assert.equal(await page.locator('h1').textContent(), title);
        // The inline style sheet applies (a browser's own body margin is 8 px).
        assert.equal(await page.evaluate(() => getComputedStyle(document.body).marginTop), '0px');
        assert.deepEqual(await log.violations(), [], scheme);
        assert.deepEqual(log.errors.filter((e) => !/status of 502/.test(e)), [], scheme);
      }
      await context.close();
    });
  }
});
