// Drives the fake DingTalk (fake_dingtalk_server, over its stdin) and the
// official Node stream SDK against it: open call, WebSocket with the ticket,
// ping echo, a chatbot callback and its acknowledgement, and reconnection
// with a fresh ticket after a disconnect notice.
'use strict';
const { spawn } = require('child_process');
const readline = require('readline');
const axios = require('axios');
const { DWClient, TOPIC_ROBOT } = require('dingtalk-stream');

const server = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: server.stdout });
const waiting = [];
lines.on('line', l => { const w = waiting.shift(); if (w) w(JSON.parse(l)); });
const next = () => new Promise(r => waiting.push(r));
const cmd = c => { const p = next(); server.stdin.write(c + '\n'); return p; };
const check = (cond, what) => { if (!cond) { console.log('FAILED: ' + what); process.exit(1); } console.log('ok: ' + what); };

(async () => {
  const info = await next();
  // The SDK has its gateway address built in: send its requests to the fake.
  axios.interceptors.request.use(c => { c.url = c.url.replace('https://api.dingtalk.com', info.apiUrl); return c; });
  await cmd('app interop-client interop-secret');

  const client = new DWClient({ clientId: 'interop-client', clientSecret: 'interop-secret' });
  const received = [];
  client.registerCallbackListener(TOPIC_ROBOT, res => {
    received.push(JSON.parse(res.data));
    client.socketCallBackResponse(res.headers.messageId, { ok: true });
  });
  client.connect();

  let c = await cmd('wait_connections 1 10000');
  check(c.ok, 'opened with the open call and connected with its ticket');

  const ping = await cmd('ping');
  const pingAck = (await cmd(`wait_ack ${ping.id} 5000`)).ack;
  check(pingAck && pingAck.code === 200 && JSON.parse(pingAck.data).opaque === ping.id,
        'ping echoed: ' + JSON.stringify(pingAck));

  const cb = await cmd('callback conv-interop hello from the fake');
  const cbAck = (await cmd(`wait_ack ${cb.id} 5000`)).ack;
  check(received.length === 1 && received[0].text.content === 'hello from the fake', 'callback delivered to the handler');
  check(cbAck && cbAck.code === 200 && typeof cbAck.data === 'string', 'callback acknowledged: ' + JSON.stringify(cbAck));

  const notice = await cmd('disconnect');
  const noticeAck = (await cmd(`wait_ack ${notice.id} 1500`)).ack;
  console.log('disconnect notice acknowledged by the SDK: ' + (noticeAck ? JSON.stringify(noticeAck) : 'no'));
  // The SDK waits for the server to close (DingTalk does so within 10 s).
  c = await cmd('wait_connections 2 1500');
  console.log('replacement opened before the close: ' + (c.ok ? 'yes' : 'no'));
  if (!c.ok) await cmd('close');
  c = await cmd('wait_connections 2 15000');
  check(c.ok, 'reconnected after the disconnect');
  const t = await cmd('tickets');
  check(t.used.length === 2 && t.used[0] !== t.used[1], 'with a fresh ticket: ' + JSON.stringify(t.used));

  client.disconnect();
  server.stdin.write('quit\n');
  console.log('interop: ok');
  process.exit(0);
})().catch(e => { console.log('FAILED: ' + e); process.exit(1); });
