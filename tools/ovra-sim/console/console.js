// The demo console: one card per channel. Everything about the bots goes
// through the client's bridge (window.ovra.api); the platform side (writing
// as a user, what the platform received, the simulated QR scan) goes to the
// simulator that serves this page.
'use strict';

const CHANNELS = [
  { id: 'wechat', name: 'WeChat', letter: '微', color: '#12b564', proto: 'iLink bot API · long poll · QR login',
    fields: [['botToken', 'Bot token'], ['baseUrl', 'iLink URL']], prompt: 'Hi! What can this bot do for me?' },
  { id: 'wecom', name: 'WeCom', letter: '企', color: '#2f7cf6', proto: 'AI-bot WebSocket · streamed replies',
    fields: [['botId', 'Bot ID'], ['secret', 'Secret']], prompt: '你好！Please introduce yourself.' },
  { id: 'feishu', name: 'Feishu', letter: '飞', color: '#5b5ff0', proto: 'Long connection · CardKit streaming card',
    fields: [['appId', 'App ID'], ['appSecret', 'App Secret']], prompt: 'Summarise what happens to my message.' },
  { id: 'dingtalk', name: 'DingTalk', letter: '钉', color: '#1f8ff7', proto: 'Stream mode · AI markdown card',
    fields: [['clientId', 'Client ID'], ['clientSecret', 'Client Secret']], prompt: 'How does the AI card grow?' },
];
const SECRET_KEYS = new Set(['secret', 'appSecret', 'clientSecret', 'botToken']);
const MAX_EVENTS = 120;

const api = window.ovra && window.ovra.api ? window.ovra.api : null;
let info = null;
const cards = {};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c) e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  return e;
}

async function sim(path, body) {
  const init = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body) };
  const res = await fetch(path, init);
  const data = await res.json().catch(() => ({ ok: false, error: 'HTTP ' + res.status }));
  if (!res.ok && data.ok === undefined) data.ok = false;
  return data;
}

function shortId(v) {
  const s = String(v || '');
  return s.length > 14 ? s.slice(0, 6) + '…' + s.slice(-4) : s;
}

function clock() {
  const d = new Date();
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

// ---- a small Markdown view for cards (Feishu and DingTalk render Markdown)

function escapeHtml(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}
function inline(s) {
  return escapeHtml(s)
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/\*([^*]+)\*/g, '<em>$1</em>');
}
function markdown(text) {
  const out = [];
  let list = null;
  let code = null;
  const closeList = () => { if (list) { out.push('</' + list + '>'); list = null; } };
  for (const line of text.split('\n')) {
    if (code !== null) {
      if (line.startsWith('```')) { out.push('<pre><code>' + escapeHtml(code.join('\n')) + '</code></pre>'); code = null; }
      else code.push(line);
      continue;
    }
    if (line.startsWith('```')) { closeList(); code = []; continue; }
    let m;
    if ((m = /^\s*(\d+)[.)]\s+(.*)$/.exec(line))) {
      if (list !== 'ol') { closeList(); out.push('<ol>'); list = 'ol'; }
      out.push('<li>' + inline(m[2]) + '</li>');
    } else if ((m = /^\s*[-*+]\s+(.*)$/.exec(line))) {
      if (list !== 'ul') { closeList(); out.push('<ul>'); list = 'ul'; }
      out.push('<li>' + inline(m[1]) + '</li>');
    } else if (line.startsWith('>')) {
      closeList(); out.push('<blockquote>' + inline(line.replace(/^>\s?/, '')) + '</blockquote>');
    } else if ((m = /^#{1,6}\s+(.*)$/.exec(line))) {
      closeList(); out.push('<p><strong>' + inline(m[1]) + '</strong></p>');
    } else if (line.trim() === '') {
      closeList();
    } else {
      closeList(); out.push('<p>' + inline(line) + '</p>');
    }
  }
  if (code !== null) out.push('<pre><code>' + escapeHtml(code.join('\n')) + '</code></pre>');
  closeList();
  return out.join('');
}

// ---- a look-alike QR code: finder squares and a pattern drawn from the
// link. It encodes nothing; the simulated phone "scans" with the button.

function drawQr(canvas, text) {
  const n = 25;
  canvas.width = n; canvas.height = n;
  const g = canvas.getContext('2d');
  g.fillStyle = '#fff'; g.fillRect(0, 0, n, n);
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) { h ^= text.charCodeAt(i); h = Math.imul(h, 16777619) >>> 0; }
  const rnd = () => { h ^= h << 13; h >>>= 0; h ^= h >> 17; h ^= h << 5; h >>>= 0; return h / 4294967296; };
  const inFinder = (x, y) => [[0, 0], [n - 7, 0], [0, n - 7]].some(([fx, fy]) => x >= fx - 1 && x <= fx + 7 && y >= fy - 1 && y <= fy + 7);
  g.fillStyle = '#141a2b';
  for (let y = 0; y < n; y++) for (let x = 0; x < n; x++) if (!inFinder(x, y) && rnd() < 0.48) g.fillRect(x, y, 1, 1);
  for (const [fx, fy] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
    g.fillRect(fx, fy, 7, 7);
    g.fillStyle = '#fff'; g.fillRect(fx + 1, fy + 1, 5, 5);
    g.fillStyle = '#141a2b'; g.fillRect(fx + 2, fy + 2, 3, 3);
  }
}

// ---- one card per channel

class ChannelCard {
  constructor(def) {
    this.def = def;
    this.inputs = {};
    this.lastReplies = '';
    this.eventCount = 0;
    this.build();
  }

  build() {
    const d = this.def;
    this.statusEl = el('span', { class: 'status', text: 'idle' });
    this.idEl = el('div', { class: 'proto', text: d.proto });
    const head = el('div', { class: 'card-head' },
      el('div', { class: 'logo', text: d.letter }),
      el('div', { class: 'head-text' }, el('div', { class: 'name', text: d.name }), this.idEl),
      this.statusEl);

    const fields = el('div', { class: 'fields' });
    for (const [key, label] of d.fields) {
      const input = el('input', { type: SECRET_KEYS.has(key) ? 'password' : 'text', spellcheck: 'false' });
      this.inputs[key] = input;
      fields.appendChild(el('label', { text: label }));
      fields.appendChild(input);
    }
    this.note = el('div', { class: 'note' });
    const buttons = el('div', { class: 'row' },
      el('button', { text: 'Save', onclick: () => this.save().catch((e) => this.say(e.message, 'bad')) }),
      el('button', { class: 'primary', text: 'Connect', onclick: () => this.connect().catch((e) => this.say(e.message, 'bad')) }),
      el('button', { text: 'Disconnect', onclick: () => this.disconnect().catch((e) => this.say(e.message, 'bad')) }));
    const creds = el('div', { class: 'section' }, el('div', { class: 'section-title', text: 'Bot credentials' }), fields, buttons);

    if (d.id === 'wechat') {
      this.qrCanvas = el('canvas');
      this.qrLink = el('div', { class: 'qr-link' });
      this.qrState = el('div', { class: 'qr-state' });
      this.qrBox = el('div', { class: 'qr' }, this.qrCanvas, el('div', { class: 'qr-side' }, this.qrState, this.qrLink,
        el('button', { text: 'Scan with phone (simulated)', onclick: () => this.scan() })));
      buttons.insertBefore(el('button', { text: 'QR login', onclick: () => this.qrLogin().catch((e) => this.say(e.message, 'bad')) }), buttons.firstChild);
      creds.appendChild(this.qrBox);
    }
    creds.appendChild(this.note);

    this.cfg = {};
    const cfgFields = el('div', { class: 'fields' });
    for (const [key, label] of [['apiBaseUrl', 'Chat service'], ['agentId', 'Agent'], ['platform', 'Platform'], ['token', 'Login token']]) {
      const input = el('input', { type: key === 'token' ? 'password' : 'text', spellcheck: 'false' });
      this.cfg[key] = input;
      cfgFields.appendChild(el('label', { text: label }));
      cfgFields.appendChild(input);
    }
    this.cfgSummary = el('summary', { text: 'Chat config' });
    const config = el('div', { class: 'section' }, el('details', { class: 'config' }, this.cfgSummary, cfgFields,
      el('div', { class: 'row' }, el('button', { text: 'Apply chat config', onclick: () => this.applyConfig().catch((e) => this.say(e.message, 'bad')) }))));

    this.messages = el('div', { class: 'messages' }, el('div', { class: 'empty', text: 'Connect the bot, then write to it as a ' + d.name + ' user.' }));
    this.composer = el('input', { type: 'text', placeholder: 'Write as a ' + d.name + ' user…' });
    this.composer.addEventListener('keydown', (e) => { if (e.key === 'Enter') this.send(); });
    const chat = el('div', { class: 'section chat' },
      el('div', { class: 'section-title' }, el('span', { text: 'Conversation, as ' + d.name + ' sees it' }), this.platformState = el('span')),
      this.messages,
      el('div', { class: 'composer' }, this.composer, el('button', { class: 'primary', text: 'Send', onclick: () => this.send() })));

    this.events = el('div', { class: 'events' });
    const events = el('div', { class: 'section last' }, el('div', { class: 'section-title', text: 'Channel events' }), this.events);

    this.root = el('section', { class: 'card', id: 'card-' + d.id, style: '--c: ' + d.color }, head, creds, config, chat, events);
  }

  say(text, kind) {
    this.note.textContent = text;
    this.note.className = 'note' + (kind ? ' ' + kind : '');
  }

  creds() {
    const v = {};
    for (const k of Object.keys(this.inputs)) v[k] = this.inputs[k].value.trim();
    return v;
  }
  chatConfig() {
    const v = {};
    for (const k of Object.keys(this.cfg)) v[k] = this.cfg[k].value.trim();
    return v;
  }
  agent() { return this.cfg.agentId.value.trim(); }

  async fill() {
    const defaults = info ? info.channels[this.def.id] : {};
    let stored = {};
    if (api) {
      try { stored = await api['get_' + this.def.id + '_credentials'](this.agent()) || {}; } catch (e) { stored = {}; }
    }
    for (const k of Object.keys(this.inputs)) this.inputs[k].value = stored[k] || defaults[k] || '';
    this.updateSummary();
  }
  updateSummary() {
    const c = this.chatConfig();
    this.cfgSummary.textContent = 'Chat config · agent ' + (c.agentId || '—') + ' · ' + (c.apiBaseUrl.replace(/^https?:\/\//, '') || 'none');
  }

  async save() {
    const c = this.creds();
    const [id, second] = this.def.fields.map(([k]) => c[k]);
    await api['save_' + this.def.id + '_credentials'](this.agent(), id, second);
    this.say('Saved for agent ' + this.agent() + ': connects again at every start.', 'good');
  }

  async connect() {
    const c = this.creds();
    const cfg = this.chatConfig();
    const tail = [cfg.apiBaseUrl, cfg.platform, cfg.agentId, cfg.token];
    let r;
    if (this.def.id === 'wechat') r = await api.wechat_connect(c.botToken, ...tail, c.baseUrl);
    else {
      const [id, secret] = this.def.fields.map(([k]) => c[k]);
      r = await api[this.def.id + '_connect'](id, secret, ...tail);
    }
    if (r && r.ok) this.say('Connect started: ' + r.status + '.', 'good');
    else this.say((r && r.error) || 'connect failed', 'bad');
    return r;
  }

  async disconnect() {
    const c = this.creds();
    if (this.def.id === 'feishu') await api.feishu_disconnect();
    else await api[this.def.id + '_disconnect'](c[this.def.fields[0][0]]);
    this.say('Disconnected.', '');
  }

  async applyConfig() {
    const cfg = this.chatConfig();
    await api[this.def.id + '_set_chat_config'](cfg.apiBaseUrl, cfg.platform, cfg.agentId, cfg.token);
    this.updateSummary();
    this.say('Chat config applied: the next message uses it.', 'good');
  }

  // WeChat: ask iLink for a login QR code, wait for the (simulated) scan,
  // then connect with the bot token the confirmation carries.
  async qrLogin() {
    const base = this.inputs.baseUrl.value.trim();
    const qr = await api.wechat_get_bot_qrcode(base, 3);
    if (!qr || !qr.qrcode) throw new Error('no QR code in the answer');
    this.qrBox.classList.add('shown');
    drawQr(this.qrCanvas, qr.qrcode_img_content || qr.qrcode);
    this.qrLink.textContent = qr.qrcode_img_content || qr.qrcode;
    this.qrState.textContent = 'Waiting for the scan…';
    this.say('Scan the code with the phone to log the bot in.', '');
    const deadline = Date.now() + 5 * 60 * 1000;
    while (Date.now() < deadline) {
      await sleep(700);
      const s = await api.wechat_get_qrcode_status(qr.qrcode, base);
      const status = s && s.status;
      if (status === 'scaned') this.qrState.textContent = 'Scanned — confirming on the phone…';
      else if (status === 'expired') { this.qrState.textContent = 'Expired: ask for a new code.'; return false; }
      else if (status === 'confirmed') {
        const who = s.ilink_bot_id || 'the bot';
        this.qrState.textContent = 'Logged in as ' + who;
        this.inputs.botToken.value = s.bot_token || '';
        if (s.baseurl) this.inputs.baseUrl.value = s.baseurl;
        const r = await this.connect();
        if (r && r.ok) {
          this.say('Logged in by QR code as ' + who + '; connecting.', 'good');
          setTimeout(() => this.qrBox.classList.remove('shown'), 2500);
        }
        return r && r.ok;
      }
    }
    this.qrState.textContent = 'No scan in 5 minutes.';
    return false;
  }

  async scan() {
    const r = await sim('/api/wechat/scan', {});
    if (!r.ok) this.say(r.error, 'bad');
  }

  async send(text) {
    const t = text !== undefined ? text : this.composer.value.trim();
    if (!t) return false;
    const r = await sim('/api/' + this.def.id + '/send', { text: t });
    if (!r.ok) { this.say(r.error, 'bad'); return false; }
    if (text === undefined) this.composer.value = '';
    this.refreshReplies();
    return true;
  }

  // ---- following the bridge and the simulator

  async pollBridge() {
    if (!api) return;
    try {
      const s = await api[this.def.id + '_status'](this.agent());
      const status = (s && s.status) || 'idle';
      this.status = status;
      this.statusEl.textContent = status;
      this.statusEl.className = 'status ' + status;
      const id = s && (s.appId || s.botId || s.clientId || s.botToken);
      this.idEl.textContent = id ? this.def.proto.split(' · ')[0] + ' · ' + shortId(id) : this.def.proto;
      if (status === 'error' && s.errorMessage) this.say(s.errorMessage, 'bad');
      const evs = await api[this.def.id + '_events']();
      for (const e of evs || []) this.addEvent(e);
    } catch (e) {
      this.say(e.message, 'bad');
    }
  }

  addEvent(e) {
    const type = e.type || '?';
    let what = '';
    if (type === 'status') what = e.status + (e.errorMessage ? ' — ' + e.errorMessage : '');
    else if (type === 'message') what = '“' + (e.content || e.text || '') + '”';
    else if (type === 'reply_sent') what = 'reply sent';
    else what = e.message || e.error || JSON.stringify(e);
    const line = el('div', { class: 'ev' }, el('span', { class: 't', text: clock() + ' ' }),
      el('span', { class: 'k k-' + type, text: type }), ' ' + what);
    line.title = JSON.stringify(e);
    const atEnd = this.events.scrollTop + this.events.clientHeight >= this.events.scrollHeight - 4;
    this.events.appendChild(line);
    while (this.events.childNodes.length > MAX_EVENTS) this.events.removeChild(this.events.firstChild);
    if (atEnd) this.events.scrollTop = this.events.scrollHeight;
  }

  async refreshReplies() {
    let r;
    try { r = await sim('/api/' + this.def.id + '/replies'); } catch (e) { return null; }
    this.platformConnected = !!r.connected;
    this.platformState.textContent = r.connected ? 'bot online' : 'bot offline';
    this.platformState.style.color = r.connected ? 'var(--ok)' : '';
    const key = JSON.stringify(r.items);
    if (key === this.lastReplies) return r;
    this.lastReplies = key;
    this.renderMessages(r.items || []);
    return r;
  }

  renderMessages(items) {
    this.messages.textContent = '';
    if (!items.length) {
      this.messages.appendChild(el('div', { class: 'empty', text: 'Connect the bot, then write to it as a ' + this.def.name + ' user.' }));
      return;
    }
    for (const it of items) {
      if (it.role === 'user') { this.messages.appendChild(el('div', { class: 'msg user', text: it.text })); continue; }
      if (it.kind === 'ack') {
        this.messages.appendChild(el('div', { class: 'msg ack', text: '✓ acknowledged with a quick reply' }));
        continue;
      }
      const label = { stream: 'stream reply', card: 'streaming card', text: 'text message' }[it.kind] || it.kind;
      const meta = el('div', { class: 'meta' }, el('span', { text: label }));
      if (it.kind !== 'text') meta.appendChild(el('span', { text: it.updates + (it.updates === 1 ? ' update' : ' updates') }));
      meta.appendChild(el('span', { class: 'tag ' + (it.final ? 'final' : 'live'), text: it.final ? 'final' : 'growing…' }));
      const body = el('div', { class: 'body' });
      if (it.kind === 'card') { body.classList.add('md'); body.innerHTML = markdown(it.text || ''); }
      else body.textContent = it.text;
      if (!it.final) body.classList.add('caret');
      this.messages.appendChild(el('div', { class: 'msg bot' }, meta, body));
    }
    this.messages.scrollTop = this.messages.scrollHeight;
  }
}

// ---- the whole page

async function waitFor(cond, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return true;
    await sleep(300);
  }
  return false;
}

// Saves the demo credentials, connects, sets the chat config and writes one
// message on every channel; WeChat logs in by QR code first.
async function play() {
  if (!api) return;
  document.getElementById('play').disabled = true;
  await Promise.all(CHANNELS.map(async (d) => {
    const c = cards[d.id];
    try {
      await c.fill();
      if (d.id === 'wechat') {
        const login = c.qrLogin();
        await waitFor(async () => c.qrBox.classList.contains('shown'), 20000);
        await sleep(900);
        await c.scan();
        if (!(await login)) throw new Error('the QR login did not complete');
      } else {
        await c.save();
        const r = await c.connect();
        if (!r || !r.ok) throw new Error((r && r.error) || 'connect refused');
      }
      await c.applyConfig();
      const up = await waitFor(async () => {
        const r = await c.refreshReplies();
        return c.status === 'connected' && r && r.connected;
      }, 90000);
      if (!up) throw new Error('the bot did not come online');
      if (d.id === 'wechat') await c.save();
      await sleep(300);
      if (!(await c.send(d.prompt))) throw new Error('the message was not delivered');
      c.say(d.id === 'wechat' ? 'Logged in by QR code, then wrote as a WeChat user.'
        : 'Wrote to the bot as a ' + d.name + ' user.', 'good');
    } catch (e) {
      c.say('Demo: ' + e.message, 'bad');
    }
  }));
  document.getElementById('play').disabled = false;
}

async function main() {
  const grid = document.getElementById('grid');
  for (const d of CHANNELS) {
    cards[d.id] = new ChannelCard(d);
    grid.appendChild(cards[d.id].root);
  }
  const bridge = document.getElementById('bridge');
  bridge.textContent = api ? 'bridge: window.ovra.api' : 'bridge: not available';
  bridge.classList.add(api ? 'good' : 'bad');
  if (!api) {
    const b = el('div', { class: 'banner shown', text: 'This page needs ovra-client\'s bridge: start it with scripts/run.sh --demo. Writing as a platform user still works here.' });
    document.body.insertBefore(b, grid);
  }
  const simChip = document.getElementById('sim');
  try {
    info = await sim('/api/info');
    simChip.textContent = 'simulator: ' + location.host;
    simChip.classList.add('good');
  } catch (e) {
    simChip.textContent = 'simulator: unreachable';
    simChip.classList.add('bad');
  }
  for (const d of CHANNELS) {
    const c = cards[d.id];
    if (info) {
      c.cfg.apiBaseUrl.value = info.chat.apiBaseUrl;
      c.cfg.agentId.value = info.chat.agentId;
      c.cfg.platform.value = info.chat.platform;
      c.cfg.token.value = info.chat.token;
    }
    await c.fill();
  }
  document.getElementById('play').addEventListener('click', play);
  document.getElementById('play').disabled = !api;

  // Status and events from the bridge, replies from the simulator.
  (async function bridgeLoop() {
    for (;;) {
      await Promise.all(CHANNELS.map((d) => cards[d.id].pollBridge()));
      await sleep(600);
    }
  })();
  (async function replyLoop() {
    for (;;) {
      await Promise.all(CHANNELS.map((d) => cards[d.id].refreshReplies()));
      await sleep(350);
    }
  })();

  if (new URLSearchParams(location.search).get('autoplay') === '1') play();
}

main();
