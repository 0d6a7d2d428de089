// The inspector page's pure functions: formats, the shown rows, the figures, the curl command and
// the body views. No DOM access here, so node's test runner can import this module as it is.

export const MAX_ROWS = 1000;
export const STATUS_CLASSES = ['2', '3', '4', '5'];

// took formats a duration in milliseconds, "…" while the exchange is in flight.
export function took(ms, done) {
  if (!done) return '…';
  if (ms < 1) return '<1 ms';
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  return s < 10 ? `${s.toFixed(2)} s` : `${s.toFixed(1)} s`;
}

export function bytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MiB`;
}

export function statusClass(code) {
  return code >= 200 && code <= 599 ? `s${String(code)[0]}` : 'pending';
}

// statusText is what a row shows in its status cell.
export function statusText(s) {
  if (!s.done) return '…';
  if (s.upgraded) return 'ws';
  return String(s.status);
}

// clock gives hours:minutes:seconds of a timestamp on a 24-hour local clock.
export function clock(started) {
  const d = new Date(started);
  if (Number.isNaN(d.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// pathOf is a URL up to its first "?", or "/" when that is empty.
export function pathOf(url) {
  const q = url.indexOf('?');
  const path = q < 0 ? url : url.slice(0, q);
  return path === '' ? '/' : path;
}

// localAddress is a tunnel's upstream without an http or https scheme.
export function localAddress(upstream) {
  const m = /^(https?):\/\//i.exec(upstream);
  return m ? upstream.slice(m[0].length) : upstream;
}

// webLink gives the URL when it is an http or https address, so that a link never runs script.
export function webLink(url) {
  return /^https?:\/\//i.test(url) ? url : null;
}

export function newState() {
  return {
    byId: new Map(),
    order: [],
    fresh: new Set(),
    selected: null,
    detail: null,
    tab: 'request',
    filter: '',
    classes: new Set(STATUS_CLASSES),
    tunnels: [],
    awaitingReplayOf: null,
  };
}

// upsert stores a summary. It gives the id to select (again), or null when the selection stays.
export function upsert(state, s, live) {
  if (!state.byId.has(s.id)) {
    state.order.unshift(s.id);
    if (live) state.fresh.add(s.id);
  }
  state.byId.set(s.id, s);
  if (state.order.length > MAX_ROWS) {
    const oldest = state.order.pop();
    state.byId.delete(oldest);
    state.fresh.delete(oldest);
  }
  if (state.awaitingReplayOf !== null && s.replay_of === state.awaitingReplayOf) {
    state.awaitingReplayOf = null;
    return s.id;
  }
  if (s.id === state.selected && s.done) {
    const d = state.detail;
    if (!(d && d.id === s.id && d.done)) return s.id;
  }
  return null;
}

// visible gives the summaries that pass the status toggles and the filter, newest first.
export function visible(state) {
  const filter = state.filter.trim().toLowerCase();
  const rows = [];
  for (const id of state.order) {
    const s = state.byId.get(id);
    if (!s) continue;
    if (s.done && s.status >= 200 && !state.classes.has(String(s.status)[0])) continue;
    if (filter !== '' && !`${s.method} ${s.url} ${s.status}`.toLowerCase().includes(filter)) continue;
    rows.push(s);
  }
  return rows;
}

// move gives the id to select one step down (+1) or up (-1) among the shown ids.
export function move(ids, selected, step) {
  if (ids.length === 0) return null;
  const at = ids.indexOf(selected);
  if (at < 0) return ids[0];
  return ids[Math.min(ids.length - 1, Math.max(0, at + step))];
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// figures summarises the shown rows: count, error share, median and 95th percentile, busiest paths.
export function figures(rows) {
  const answered = rows.filter((s) => s.done && !s.upgraded);
  const errors = answered.filter((s) => s.status >= 400).length;
  const times = answered.map((s) => s.duration_ms).sort((a, b) => a - b);
  const counts = new Map();
  for (const s of rows) {
    const p = pathOf(s.url);
    counts.set(p, (counts.get(p) || 0) + 1);
  }
  // Array.prototype.sort is stable, so equal counts keep their first appearance (newest first).
  const top = [...counts].sort((a, b) => b[1] - a[1]).slice(0, 3);
  const most = top.length ? top[0][1] : 0;
  return {
    count: String(rows.length),
    countLabel: rows.length === 1 ? 'request' : 'requests',
    errorShare: answered.length ? `${Math.round((errors / answered.length) * 100)}%` : '–',
    hasErrors: errors > 0,
    median: times.length ? took(percentile(times, 50), true) : '–',
    p95: times.length ? took(percentile(times, 95), true) : '–',
    paths: top.map(([path, count]) => ({ path, count, width: Math.max(4, (count / most) * 100) })),
  };
}

// emptyMessage gives the heading and the parts of the text shown when no row is shown, or null.
// A part {code: text} is drawn in the monospace face.
export function emptyMessage(state, shown) {
  if (shown > 0) return null;
  if (state.order.length > 0) {
    return { heading: 'Nothing matches', parts: ['No request matches the filter and the statuses selected above.'] };
  }
  if (state.tunnels.length > 0) {
    return {
      heading: 'No requests yet',
      parts: ['Open ', { code: state.tunnels[0].url }, ' and every request appears here as it happens.'],
    };
  }
  return { heading: 'No requests yet', parts: ['Requests through your tunnels appear here as they happen.'] };
}

// replayBlock gives why an exchange cannot be sent again, or null when it can.
export function replayBlock(ex) {
  if (ex.upgraded) return 'WebSocket connections cannot be replayed.';
  if (ex.request_body && ex.request_body.truncated) {
    return 'The body was larger than what is kept, so it cannot be replayed exactly.';
  }
  if (!ex.done) return 'Wait until the request has finished.';
  return null;
}

// headerValue gives the first value of a field looked up by its canonical name, or undefined.
export function headerValue(header, name) {
  const values = header ? header[name] : undefined;
  return Array.isArray(values) ? values[0] : undefined;
}

// contentType gives the first Content-Type value of a header map, whatever the name's case,
// lower-cased; empty when there is none.
export function contentType(header) {
  for (const [name, values] of Object.entries(header || {})) {
    if (name.toLowerCase() === 'content-type') return (values[0] || '').toLowerCase();
  }
  return '';
}

// headerRows gives one [name, value] pair per value, the names sorted.
export function headerRows(header) {
  const names = Object.keys(header || {}).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const rows = [];
  for (const name of names) for (const v of header[name]) rows.push([name, v]);
  return { names: names.length, rows };
}

export function decodeBase64(data) {
  if (!data) return new Uint8Array(0);
  const bin = atob(data);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// bodyHeading is what stands beside the heading "Body".
export function bodyHeading(body) {
  if (!body || body.size === 0) return 'empty';
  let text = bytes(body.size);
  if (body.truncated) text += `, first ${bytes(decodeBase64(body.data).length)} kept`;
  return text;
}

const BINARY_CONTROL = /[\u0000-\u0008\u000e-\u001f]/;
const HEX_LIMIT = 256;

// jsonTokens re-indents JSON text with two spaces per level. It works on the text's own tokens,
// so numbers and strings are shown exactly as they were sent. Kinds: key, str, num, lit, punct, ws.
export function jsonTokens(text) {
  const lexer = /\s+|"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null|[{}[\]:,]/gy;
  const raw = [];
  let m;
  lexer.lastIndex = 0;
  while (lexer.lastIndex < text.length && (m = lexer.exec(text)) !== null) {
    if (!/^\s/.test(m[0])) raw.push(m[0]);
  }
  const out = [];
  let depth = 0;
  const newline = () => out.push({ kind: 'ws', text: '\n' + '  '.repeat(depth) });
  for (let i = 0; i < raw.length; i++) {
    const t = raw[i];
    const next = raw[i + 1];
    if (t === '{' || t === '[') {
      out.push({ kind: 'punct', text: t });
      if (next === (t === '{' ? '}' : ']')) {
        out.push({ kind: 'punct', text: next });
        i++;
      } else {
        depth++;
        newline();
      }
    } else if (t === '}' || t === ']') {
      depth--;
      newline();
      out.push({ kind: 'punct', text: t });
    } else if (t === ',') {
      out.push({ kind: 'punct', text: ',' });
      newline();
    } else if (t === ':') {
      out.push({ kind: 'punct', text: ':' }, { kind: 'ws', text: ' ' });
    } else if (t[0] === '"') {
      out.push({ kind: next === ':' ? 'key' : 'str', text: t });
    } else if (t === 'true' || t === 'false' || t === 'null') {
      out.push({ kind: 'lit', text: t });
    } else {
      out.push({ kind: 'num', text: t });
    }
  }
  return out;
}

// classifyBody decides how a body is shown, by the first rule that applies: image, binary
// (hexadecimal), JSON (coloured tokens), form (name and value pairs), or text.
export function classifyBody(body, type) {
  if (type.startsWith('image/') && !body.truncated && !type.includes('svg')) {
    return { kind: 'image', src: `data:${type.split(';')[0]};base64,${body.data || ''}` };
  }
  const raw = decodeBase64(body.data);
  const text = new TextDecoder('utf-8').decode(raw);
  let replacements = 0;
  for (const ch of text) if (ch === '\ufffd') replacements++;
  if (BINARY_CONTROL.test(text.slice(0, 2048)) || replacements > 8) {
    const shown = raw.subarray(0, HEX_LIMIT);
    const hex = Array.from(shown, (b) => b.toString(16).padStart(2, '0')).join(' ');
    return { kind: 'binary', count: shown.length, hex };
  }
  if (type.includes('json') || /^\s*[[{]/.test(text)) {
    try {
      JSON.parse(text);
      return { kind: 'json', tokens: jsonTokens(text) };
    } catch {
      // Not JSON after all (cut short, for example): the later rules decide.
    }
  }
  if (type.includes('x-www-form-urlencoded')) {
    return { kind: 'form', pairs: [...new URLSearchParams(text)] };
  }
  return { kind: 'text', text };
}

// Header fields that curl sets itself or that only the tunnel added.
const CURL_SKIP = new Set([
  'host',
  'content-length',
  'connection',
  'accept-encoding',
  'x-forwarded-for',
  'x-forwarded-host',
  'x-forwarded-proto',
]);
const CURL_CONTROL = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;

// shellQuote puts a word in single quotes, so that a shell passes it to curl unchanged.
export function shellQuote(word) {
  return `'${word.replaceAll("'", "'\\''")}'`;
}

// curlCommand gives the command that sends the request of an exchange again, and the notes of
// what it had to leave out.
export function curlCommand(ex) {
  const header = ex.request_header || {};
  const scheme = headerValue(header, 'X-Forwarded-Proto') === 'http' ? 'http' : 'https';
  const words = ['curl', '--globoff', '-X', shellQuote(ex.method), shellQuote(`${scheme}://${ex.host}${ex.url}`)];
  const omitted = [];
  const omit = (note) => {
    if (!omitted.includes(note)) omitted.push(note);
  };
  for (const [name, values] of Object.entries(header)) {
    if (CURL_SKIP.has(name.toLowerCase())) continue;
    for (const value of values) {
      if (CURL_CONTROL.test(name) || CURL_CONTROL.test(value)) {
        omit('headers with control characters');
        continue;
      }
      words.push('-H', shellQuote(`${name}: ${value}`));
    }
  }
  const body = ex.request_body;
  if (body && body.size !== 0) {
    let text = null;
    if (!body.truncated) {
      try {
        // Bytes that are not UTF-8 cannot be written into the command unchanged.
        text = new TextDecoder('utf-8', { fatal: true }).decode(decodeBase64(body.data));
      } catch {
        text = null;
      }
    }
    if (text === null || CURL_CONTROL.test(text)) {
      omit('the body, which is binary or was cut short');
    } else {
      words.push('--data-raw', shellQuote(text));
    }
  }
  return { command: words.join(' '), omitted };
}

export function copiedNote(omitted) {
  return omitted.length === 0 ? 'Copied.' : `Copied without ${omitted.join(' and ')}.`;
}

// apiErrorText is the message of an answer that is not a success.
export function apiErrorText(body, statusText) {
  const text = (body || '').trim();
  return text !== '' ? text : statusText;
}
