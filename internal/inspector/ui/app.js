// The inspector page's behaviour: state, rendering, server calls and keyboard. Everything that came
// from a captured request is put on the page as text; computed style values go through .style.
import {
  bodyHeading,
  classifyBody,
  clock,
  contentType,
  copiedNote,
  curlCommand,
  apiErrorText,
  emptyMessage,
  figures,
  headerRows,
  localAddress,
  move,
  newState,
  replayBlock,
  statusClass,
  statusText,
  took,
  upsert,
  visible,
  webLink,
} from './logic.js';

const MARKER = { 'X-Ironwharf-Inspector': '1' };
const TUNNEL_RELOAD_MS = 5000;
const PLACEHOLDER = 'Select a request to see what was sent and what came back.';

const state = newState();
const $ = (id) => document.getElementById(id);

// el makes an element with classes and text content; children are appended after the text.
function el(tag, cls, text, ...children) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  for (const c of children) if (c) e.append(c);
  return e;
}

// api makes one call to the inspector's interface. A refusal raises the server's message.
async function api(method, path, extraHeaders) {
  const res = await fetch(path, { method, headers: extraHeaders || {}, cache: 'no-store' });
  if (!res.ok) {
    let body = '';
    try {
      body = await res.text();
    } catch {
      // The status text is the message then.
    }
    throw new Error(apiErrorText(body, res.statusText || `HTTP ${res.status}`));
  }
  if (res.status === 202 || res.status === 204) return undefined;
  return res.json();
}

// ---- rendering, batched to one per animation frame ----

let renderPending = false;
function requestRender() {
  if (renderPending) return;
  renderPending = true;
  requestAnimationFrame(() => {
    renderPending = false;
    render();
  });
}

// Rows are rebuilt only when their summary changed; the cache is keyed by id.
const rowCache = new Map();

function buildRow(s) {
  const row = el('div', 'row');
  row.setAttribute('role', 'option');
  row.dataset.id = s.id;
  const url = el('span', 'url');
  url.title = s.url;
  if (s.replay_of) url.append(el('span', 'badge', 'replay'));
  url.append(el('span', 'url-text', s.url));
  row.append(
    el('span', 'time', clock(s.started)),
    el('span', 'method', s.method),
    url,
    el('span', `status ${s.done && !s.upgraded ? statusClass(s.status) : 'pending'}`, statusText(s)),
    el('span', 'took', took(s.duration_ms, s.done)),
  );
  return row;
}

function renderRows(rows) {
  const list = $('rows');
  const shownIds = new Set();
  const nodes = [];
  for (const s of rows) {
    shownIds.add(s.id);
    let cached = rowCache.get(s.id);
    if (!cached) {
      cached = { summary: s, row: buildRow(s) };
      rowCache.set(s.id, cached);
    } else if (cached.summary !== s) {
      // Updated in place, so that a flash still running goes on.
      cached.row.replaceChildren(...buildRow(s).childNodes);
      cached.summary = s;
    }
    const row = cached.row;
    const selected = s.id === state.selected ? 'true' : 'false';
    // Attributes are touched only when they change, so unchanged rows cost no style work.
    if (row.getAttribute('aria-selected') !== selected) {
      row.setAttribute('aria-selected', selected);
      row.classList.toggle('selected', selected === 'true');
    }
    if (state.fresh.has(s.id)) row.classList.add('new');
    nodes.push(row);
  }
  for (const id of rowCache.keys()) if (!state.byId.has(id)) rowCache.delete(id);
  const current = list.children;
  let same = current.length === nodes.length;
  for (let i = 0; same && i < nodes.length; i++) same = current[i] === nodes[i];
  if (!same) list.replaceChildren(...nodes);

  const msg = emptyMessage(state, rows.length);
  const empty = $('empty');
  empty.hidden = msg === null;
  if (msg) {
    const p = el('p');
    for (const part of msg.parts) p.append(typeof part === 'string' ? part : el('code', null, part.code));
    empty.replaceChildren(el('h2', null, msg.heading), p);
  }
}

function renderFigures(rows) {
  const f = figures(rows);
  $('fig-count').textContent = f.count;
  $('fig-count-label').textContent = f.countLabel;
  $('fig-errors').textContent = f.errorShare;
  $('fig-errors').classList.toggle('fault', f.hasErrors);
  $('fig-median').textContent = f.median;
  $('fig-p95').textContent = f.p95;
  const list = $('paths');
  if (f.paths.length === 0) {
    list.replaceChildren(el('li', 'none', 'none yet'));
    return;
  }
  list.replaceChildren(
    ...f.paths.map((p) => {
      const name = el('span', 'path', p.path);
      name.title = p.path;
      const bar = el('span', 'bar');
      bar.style.width = `${p.width}%`;
      return el('li', null, null, name, el('span', 'track', null, bar), el('span', 'count', String(p.count)));
    }),
  );
}

function render() {
  const rows = visible(state);
  renderRows(rows);
  renderFigures(rows);
  state.fresh.clear();
}

// ---- tunnels ----

function renderTunnels() {
  $('tunnels').replaceChildren(
    ...state.tunnels.map((t) => {
      const link = el('a', 'public', t.url);
      const href = webLink(t.url);
      if (href) link.href = href;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      const cable = el('span', 'cable');
      cable.setAttribute('aria-hidden', 'true');
      return el(
        'li',
        'tunnel',
        null,
        link,
        cable,
        el('span', 'local', localAddress(t.upstream || '')),
        t.protected ? el('span', 'protected', 'password protected') : null,
      );
    }),
  );
}

async function loadTunnels() {
  try {
    const list = await api('GET', 'api/tunnels');
    if (!Array.isArray(list)) return;
    state.tunnels = list;
    renderTunnels();
    requestRender(); // the empty message names the first tunnel
  } catch {
    // The strip stays as it was.
  }
}

// ---- selection and detail ----

let selectSeq = 0;

async function select(id) {
  state.selected = id;
  const seq = ++selectSeq;
  render();
  const row = rowCache.get(id);
  if (row && row.row.isConnected) row.row.scrollIntoView({ block: 'nearest' });
  try {
    const ex = await api('GET', `api/requests/${encodeURIComponent(id)}`);
    if (seq !== selectSeq) return;
    state.detail = ex;
    renderDetail();
  } catch (err) {
    if (seq !== selectSeq) return;
    state.detail = null;
    $('detail').replaceChildren(noteLine(err.message, true));
  }
}

function noteLine(text, failure) {
  const p = el('p', failure ? 'note failure' : 'note', text);
  p.setAttribute('role', 'status');
  return p;
}

function renderPlaceholder() {
  $('detail').replaceChildren(el('p', 'placeholder', PLACEHOLDER));
}

function fact(label, value) {
  return el('span', 'fact', label, el('span', 'value', value));
}

function renderDetail(note, failure) {
  const ex = state.detail;
  if (!ex) return;
  const parts = [];

  const status = !ex.done
    ? el('span', 'status pending', 'in progress')
    : ex.upgraded
      ? el('span', `status ${statusClass(ex.status)}`, `${ex.status} WebSocket`)
      : el('span', `status ${statusClass(ex.status)}`, String(ex.status));
  parts.push(el('div', 'headline', null, el('span', 'method', ex.method), el('h2', 'url', ex.url), status));

  const started = new Date(ex.started);
  const facts = el('p', 'facts', null, fact('at ', Number.isNaN(started.getTime()) ? ex.started : started.toLocaleTimeString()));
  facts.append(fact('took ', took(ex.duration_ms, ex.done)));
  if (ex.remote) facts.append(fact('from ', ex.remote));
  facts.append(fact('via ', ex.host));
  if (ex.replay_of) facts.append(el('span', 'fact', 'replayed from an earlier request'));
  parts.push(facts);

  if (ex.error) parts.push(el('p', 'error-note', ex.error));

  const blocked = replayBlock(ex);
  const replay = el('button', 'primary', 'Replay');
  replay.type = 'button';
  replay.disabled = blocked !== null;
  replay.title = blocked || 'Send this request to your local service again';
  replay.addEventListener('click', () => replayExchange(ex));
  const copy = el('button', null, 'Copy as curl');
  copy.type = 'button';
  copy.addEventListener('click', () => copyCurl(ex));
  parts.push(el('div', 'actions', null, replay, copy));

  if (note) parts.push(noteLine(note, failure));
  else if (ex.done && blocked) parts.push(noteLine(blocked, false));
  else parts.push(noteLine('', false));

  const tabs = el('div', 'tabs');
  tabs.setAttribute('role', 'tablist');
  const panel = el('div', 'section');
  panel.id = 'section';
  panel.setAttribute('role', 'tabpanel');
  for (const [name, label] of [['request', 'Request'], ['response', 'Response']]) {
    const tab = el('button', 'tab', label);
    tab.type = 'button';
    tab.id = `tab-${name}`;
    tab.setAttribute('role', 'tab');
    tab.setAttribute('aria-selected', state.tab === name ? 'true' : 'false');
    tab.setAttribute('aria-controls', 'section');
    tab.tabIndex = state.tab === name ? 0 : -1;
    tab.addEventListener('click', () => {
      state.tab = name;
      renderDetail();
      $(`tab-${name}`)?.focus();
    });
    tabs.append(tab);
  }
  panel.setAttribute('aria-labelledby', `tab-${state.tab}`);
  if (state.tab === 'request') {
    section(panel, ex.request_header, ex.request_body);
  } else if (ex.done) {
    section(panel, ex.response_header, ex.response_body);
  } else {
    panel.append(el('p', 'quiet', 'No response yet.'));
  }
  parts.push(tabs, panel);
  $('detail').replaceChildren(...parts);
}

function pairs(rows) {
  const dl = el('dl', 'pairs');
  for (const [name, value] of rows) dl.append(el('dt', null, name), el('dd', null, value));
  return dl;
}

function section(panel, header, body) {
  const h = headerRows(header);
  panel.append(el('h3', null, 'Headers', el('span', 'aside', String(h.names))));
  panel.append(h.rows.length ? pairs(h.rows) : el('p', 'quiet', 'none'));
  const b = body || { size: 0, truncated: false, data: null };
  panel.append(el('h3', null, 'Body', el('span', 'aside', bodyHeading(b))));
  if (b.size !== 0) panel.append(renderBody(b, contentType(header)));
}

function renderBody(body, type) {
  const view = classifyBody(body, type);
  switch (view.kind) {
    case 'image': {
      const img = el('img', 'body-image');
      img.alt = 'Image body';
      img.src = view.src;
      return el('div', 'body', null, img);
    }
    case 'binary':
      return el('pre', 'body binary', `Binary data. The first ${view.count} bytes:\n\n${view.hex}`);
    case 'json': {
      const pre = el('pre', 'body json');
      const frag = document.createDocumentFragment();
      for (const t of view.tokens) frag.append(t.kind === 'ws' ? t.text : el('span', `j-${t.kind}`, t.text));
      pre.append(frag);
      return pre;
    }
    case 'form':
      return el('div', 'body form', null, pairs(view.pairs));
    default:
      return el('pre', 'body text', view.text);
  }
}

// ---- actions ----

async function replayExchange(ex) {
  // Awaited from before the request leaves: the result's first summaries can come through the
  // event stream before the answer to this call does.
  state.awaitingReplayOf = ex.id;
  try {
    await api('POST', `api/requests/${encodeURIComponent(ex.id)}/replay`, MARKER);
    if (state.selected === ex.id && state.detail && state.detail.id === ex.id) {
      renderDetail('Sent again. The result is selected as soon as it arrives.');
    }
  } catch (err) {
    if (state.awaitingReplayOf === ex.id) state.awaitingReplayOf = null;
    if (state.selected === ex.id && state.detail && state.detail.id === ex.id) renderDetail(err.message, true);
  }
}

async function copyCurl(ex) {
  const { command, omitted } = curlCommand(ex);
  let note;
  let failure = false;
  try {
    await navigator.clipboard.writeText(command);
    note = copiedNote(omitted);
  } catch {
    note = 'The browser did not allow copying to the clipboard.';
    failure = true;
  }
  if (state.detail && state.detail.id === ex.id) renderDetail(note, failure);
}

async function clearAll() {
  try {
    await api('DELETE', 'api/requests', MARKER);
  } catch {
    return; // nothing changes on the page
  }
  state.byId.clear();
  state.order = [];
  state.fresh.clear();
  state.selected = null;
  state.detail = null;
  selectSeq++;
  renderPlaceholder();
  render();
}

// ---- live feed ----

function setLive(mode) {
  const live = $('live');
  live.dataset.state = mode;
  $('live-text').textContent = { connecting: 'connecting', live: 'live', lost: 'reconnecting' }[mode];
}

function openEvents() {
  const es = new EventSource('api/events');
  es.addEventListener('open', () => setLive('live'));
  es.addEventListener('error', () => setLive('lost'));
  es.addEventListener('exchange', (e) => {
    let s;
    try {
      s = JSON.parse(e.data);
    } catch {
      return;
    }
    const again = upsert(state, s, true);
    requestRender();
    if (again !== null) select(again);
  });
}

// ---- keyboard and controls ----

function inTextField(target) {
  if (!(target instanceof Element)) return false;
  if (target.isContentEditable) return true;
  if (target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true;
  if (target.tagName !== 'INPUT') return false;
  return !['button', 'checkbox', 'radio', 'submit', 'reset', 'image', 'range', 'color'].includes(target.type);
}

function moveSelection(step) {
  const ids = visible(state).map((s) => s.id);
  const next = move(ids, state.selected, step);
  if (next !== null) select(next);
}

function onKey(e) {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const typing = inTextField(e.target);
  if (typing) {
    if (e.key === 'Escape' && e.target === $('filter')) {
      e.preventDefault();
      $('filter').value = '';
      state.filter = '';
      $('filter').blur();
      requestRender();
    }
    return;
  }
  switch (e.key) {
    case '/':
      e.preventDefault();
      $('filter').focus();
      break;
    case 'ArrowDown':
    case 'j':
      e.preventDefault();
      moveSelection(1);
      break;
    case 'ArrowUp':
    case 'k':
      e.preventDefault();
      moveSelection(-1);
      break;
    default:
  }
}

function wire() {
  $('filter').addEventListener('input', () => {
    state.filter = $('filter').value;
    requestRender();
  });
  for (const b of document.querySelectorAll('#toggles button')) {
    b.addEventListener('click', () => {
      const c = b.dataset.class;
      if (state.classes.has(c)) state.classes.delete(c);
      else state.classes.add(c);
      b.setAttribute('aria-pressed', state.classes.has(c) ? 'true' : 'false');
      requestRender();
    });
  }
  $('clear').addEventListener('click', clearAll);
  $('rows').addEventListener('click', (e) => {
    const row = e.target instanceof Element ? e.target.closest('.row') : null;
    if (row) select(row.dataset.id);
  });
  $('rows').addEventListener('animationend', (e) => {
    if (e.target instanceof Element) e.target.classList.remove('new');
  });
  document.addEventListener('keydown', onKey);
}

async function start() {
  wire();
  setLive('connecting');
  await loadTunnels();
  try {
    const list = await api('GET', 'api/requests');
    if (Array.isArray(list)) for (const s of list.slice().reverse()) upsert(state, s, false);
  } catch {
    // The live feed fills the list.
  }
  render();
  openEvents();
  setInterval(loadTunnels, TUNNEL_RELOAD_MS);
}

start();
