// A real run for the browser tests: the stand-in tunnel server, a local service of the tests' own,
// the agent with its inspector, and Chromium driven by playwright-core. Everything listens on
// 127.0.0.1 only.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

export const BIN = process.env.IRONWHARF_BIN;
export const DEVSERVER_BIN = process.env.IRONWHARF_DEVSERVER_BIN;
export const SHOTS = process.env.IRONWHARF_SCREENSHOTS || '';
export const CHROMIUM = process.env.IRONWHARF_CHROMIUM || '/usr/bin/chromium';

// A 1 by 1 PNG image.
export const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);
export const BINARY = Buffer.from(Array.from({ length: 512 }, (_, i) => i % 256));
export const JSON_BODY = '{"name":"wharf","count":42,"ok":true,"none":null,"list":[1.5,"two"]}';

export async function until(what, fn, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// A child process whose output is kept, so a test can wait for a line.
class Proc {
  constructor(cmd, args, env) {
    this.out = '';
    this.child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => (this.out += d));
    this.child.stderr.on('data', (d) => (this.out += d));
    this.child.on('error', (e) => (this.out += `${cmd}: ${e.message}\n`));
    this.exited = new Promise((r) => {
      this.child.on('exit', (code, signal) => r(signal ? signal : code));
      this.child.on('error', () => r('not started'));
    });
  }
  async line(re, what) {
    return until(what, () => re.exec(this.out), 15000).catch((e) => {
      throw new Error(`${e.message}; output so far:\n${this.out}`);
    });
  }
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    const status = await this.exited;
    clearTimeout(timer);
    return status; // the exit code, or the signal that ended the process
  }
}

// The local service: JSON, an image, binary bytes, a status of choice, and otherwise an echo of
// what it received. Every request it gets is remembered.
export async function startService() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      seen.push({ method: req.method, url: req.url, headers: req.headers, body: body.toString('utf8') });
      const u = new URL(req.url, 'http://service');
      if (u.pathname === '/json') {
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON_BODY);
      } else if (u.pathname === '/image.png') {
        res.writeHead(200, { 'Content-Type': 'image/png' }).end(PNG);
      } else if (u.pathname === '/bin') {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(BINARY);
      } else if (u.pathname.startsWith('/status/')) {
        const code = Number(u.pathname.slice('/status/'.length));
        res.writeHead(code, { 'Content-Type': 'text/plain' }).end(`status ${code}\n`);
      } else {
        const echo = JSON.stringify({ method: req.method, url: req.url, body: body.toString('utf8') });
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(echo);
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    seen,
    close: () =>
      new Promise((r) => {
        server.closeAllConnections();
        server.close(r);
      }),
  };
}

// The stand-in tunnel server and the agent, tunnelling to the service's port and to a port where
// nothing listens.
export async function startRun(servicePort) {
  const work = mkdtempSync(path.join(tmpdir(), 'iw-browser-'));
  const token = randomBytes(16).toString('hex');
  const dev = new Proc(DEVSERVER_BIN, ['--addr', '127.0.0.1:0', '--token', token], {});
  const [, server] = await dev.line(/listening on (http:\/\/\S+)/, 'the stand-in server');
  const deadPort = await freePort();
  const inspectPort = await freePort();
  const run = {
    work,
    server,
    devPort: Number(new URL(server).port),
    inspectPort,
    inspector: `http://127.0.0.1:${inspectPort}/`,
    dev,
    agent: null,
    tunnels: [],
  };
  run.startAgent = async () => {
    run.agent = new Proc(
      BIN,
      ['http', `web=${servicePort}`, `down=${deadPort}`, '--server', server, '--token', token, '--inspect', `127.0.0.1:${inspectPort}`],
      { IRONWHARF_CONFIG: path.join(work, 'config.json'), IRONWHARF_SERVER: '', IRONWHARF_TOKEN: '' },
    );
    await run.agent.line(/Inspector {3}http:\/\/(\S+)/, 'the inspector line');
    // Both tunnels are open once the inspector lists them.
    run.tunnels = await until('the tunnel list', async () => {
      const list = await getJSON(`${run.inspector}api/tunnels`).catch(() => []);
      return list.length === 2 ? list : null;
    });
  };
  run.tunnel = (name) => run.tunnels.find((t) => t.name === name);
  run.stop = async () => {
    if (run.agent) await run.agent.stop();
    await dev.stop();
    rmSync(work, { recursive: true, force: true });
  };
  await run.startAgent();
  return run;
}

export async function getJSON(url) {
  const res = await fetch(url);
  if (!res.ok) throw new Error(`${url}: ${res.status}`);
  return res.json();
}

// visit sends a visitor's request through the tunnel with the given public URL.
export function visit(publicURL, method, target, { headers = {}, body } = {}) {
  const u = new URL(publicURL);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: u.port, method, path: target, headers: { Host: u.host, ...headers } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
  });
}

// watch records a page's console errors, uncaught errors and security policy violations.
export async function watch(page) {
  const log = { errors: [], violations: [] };
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on('console', (m) => {
    if (m.type() === 'error') log.errors.push(m.text());
  });
  page.on('pageerror', (e) => log.errors.push(String(e)));
  log.violations = async () => page.evaluate(() => window.__violations.slice());
  return log;
}
