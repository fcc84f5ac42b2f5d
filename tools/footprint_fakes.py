#!/usr/bin/env python3
"""Fake services for tools/footprint.sh, on 127.0.0.1 and one free port:

- GET /            the page: waits for the bridge, then takes commands from
                   /command and carries them out through window.ovra.api,
                   the way the real front end connects a bot;
- GET /command     the next command for the page ({} when none);
- POST /command    queues a command: {"op": "<channel>_connect", "args": [...]};
- GET /stats       {"page_ready": bool, "done": n, "polling": {channel: [ids]}};
- the iLink bot API (WeChat): getupdates held open, sendmessage accepted;
- GET /agent/chat/create: a one-line answer.

Other channels add their fake endpoints here and count their connections in
"polling" under their channel name.

    footprint_fakes.py      prints the port on standard output, then serves
"""
import json
import queue
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOLD_SEC = 20  # below the client's 50 s getupdates limit

PAGE = """<!doctype html><meta charset="utf-8"><title>footprint</title><body>footprint page<script>
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  while (!(window.ovra && window.ovra.api)) await sleep(100);
  for (;;) {
    let cmd = {};
    try { cmd = await (await fetch('/command')).json(); } catch (e) { await sleep(500); continue; }
    if (cmd.op) {
      let result;
      try { result = await window.ovra.api[cmd.op](...cmd.args); } catch (e) { result = String(e); }
      await fetch('/done', {method: 'POST', body: JSON.stringify(result)});
    } else {
      await sleep(200);
    }
  }
})();
</script>"""

commands = queue.Queue()
lock = threading.Lock()
state = {"page_ready": False, "done": 0, "last": None}
seen = {"wechat": {}}  # channel -> id -> last time seen


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body, status=200, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/":
            self.reply(PAGE, ctype="text/html; charset=utf-8")
        elif path == "/command":
            with lock:
                state["page_ready"] = True
            try:
                self.reply(json.dumps(commands.get_nowait()))
            except queue.Empty:
                self.reply("{}")
        elif path == "/stats":
            now = time.time()
            with lock:
                polling = {ch: sorted(i for i, t in ids.items() if now - t < HOLD_SEC + 10) for ch, ids in seen.items()}
                self.reply(json.dumps({"page_ready": state["page_ready"], "done": state["done"],
                                       "last": state["last"], "polling": polling}))
        elif path == "/agent/chat/create":
            self.reply("data: ok\n\n", ctype="text/event-stream")
        else:
            self.reply("{}", status=404)

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        data = self.body()
        if path == "/command":
            commands.put(json.loads(data))
            self.reply("{}")
        elif path == "/done":
            with lock:
                state["done"] += 1
                state["last"] = data.decode("utf-8", "replace")
            self.reply("{}")
        elif path == "/ilink/bot/getupdates":
            token = (self.headers.get("Authorization") or "").removeprefix("Bearer ")
            with lock:
                seen["wechat"][token] = time.time()
            time.sleep(HOLD_SEC)
            self.reply(json.dumps({"ret": 0, "msgs": [], "get_updates_buf": ""}))
        elif path == "/ilink/bot/sendmessage":
            self.reply('{"ret": 0}')
        else:
            self.reply("{}", status=404)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # a burst of clients never overflows the accept queue


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
