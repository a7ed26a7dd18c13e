"""Section http: wrk against our server, nginx, pouchdb-server and the raw
file-system loop; the server it starts is measured further by scaling and
lists."""

import asyncio
import base64
import hashlib
import os
import re
import secrets
import sys
import threading
import time

from .core import (ENTRY, PASSWORD, USER, check, free_port, guard, log, must, request, start_process,
                   stop_process, wait_port, wrk, wrk_plain)
from .servers import (RECORD, Nginx, Palimor, PouchNode, create_records, make_bench_app, make_proxy_app,
                      one_record_file, raw_fs, web_files)


class Main:
    """The section's server with the bench app, for the sections after it."""

    __slots__ = ("node", "app_token", "pouch")

    def __init__(self, node, app_token):
        self.node, self.app_token, self.pouch = node, app_token, None


def start_main(cfg, rep):
    # Without flushes, like the peers it is measured against; the durability
    # section measures them.
    node = Palimor(cfg, rep, "main", cfg.server_cpus).start({"PALIMOR_SYNC": "off"})
    node.bootstrap()
    node.install(make_bench_app(cfg, web_files()))
    return Main(node, node.app_token("bench"))


def run(cfg, rep, main):
    S = "HTTP (wrk, 50 connections, keep-alive)"
    files = web_files()
    webroot = os.path.join(cfg.work, "webroot")
    os.makedirs(webroot, exist_ok=True)
    for k, v in files.items():
        open(os.path.join(webroot, k), "wb").write(v)

    node, app_token = main.node, main.app_token
    h = node.rec_headers(app_token)
    env = {"BENCH_SESSION": node.token, "BENCH_APP_TOKEN": app_token}

    # The smallest reply: our 404, and nginx answering a 404 with the same body.
    st, _, nf_body = request("GET", node.url + "/bench-no-such-path")
    open(os.path.join(webroot, "nf.json"), "wb").write(nf_body)
    rec_id = create_records(node, app_token, "items", 1)[0]
    _, _, rec_body = request("GET", node.url + "/api/db/bench/items/" + rec_id, headers=h)
    open(os.path.join(webroot, "record.json"), "wb").write(rec_body)
    # The body goes in literally (newline included): nginx quoted strings may span lines.
    nginx = Nginx(cfg, "static", cfg.io_threads, cfg.server_cpus, """
  server {
    LISTEN;
    root %s;
    location = /bench-no-such-path { default_type application/json; return 404 '%s'; }
    location / { }
  }
""" % (webroot, nf_body.decode()))
    _, _, ref_body = request("GET", nginx.url + "/bench-no-such-path")
    ours = wrk(cfg, node.url + "/bench-no-such-path")
    ref = wrk(cfg, nginx.url + "/bench-no-such-path")
    if ref["requests"] == 0 or ref_body != nf_body:
        rep.notes.append("nginx 404 body differs from ours: %r" % ref_body[:60])
    note = "status %d, %d-byte body (nginx %d bytes); %d I/O threads vs %d workers" % (
        st, len(nf_body), len(ref_body), cfg.io_threads, cfg.io_threads)
    rep.fig(S, "404 JSON reply", ours["rps"], ref["rps"], "req/s", "nginx 404, same-size body",
            (">=", 0.8, "ratio"), note=note)

    with guard(rep, "404 JSON reply, fresh servers"):
        log("http: 404 on fresh servers")
        o, r = not_found_fresh(cfg, rep, nf_body)
        rep.fig(S, "404 JSON reply (fresh servers, best round)", o, r, "req/s",
                "nginx 404, same-size body", (">=", 0.8, "ratio"))

    # Records.
    ids = create_records(node, app_token, "items", 200)
    ids_file = os.path.join(cfg.work, "ids.txt")
    open(ids_file, "w").write("\n".join(ids) + "\n")
    create_records(node, app_token, "list1000", 1000)

    pouch = PouchNode(cfg, "a", cfg.server_cpus)
    main.pouch = pouch
    must(request("PUT", pouch.url + "/bench"), (201, 412), "pouch create db")
    must(request("PUT", pouch.url + "/bench/doc1", RECORD), (201, 409), "pouch put doc")

    get = wrk(cfg, node.url + "/api/db/bench/items/" + rec_id, "get.lua", env=env)
    pget = wrk(cfg, pouch.url + "/bench/doc1")
    sget = wrk(cfg, nginx.url + "/record.json")
    check(rep, "record GET", get)
    check(rep, "pouchdb GET", pget)
    check(rep, "nginx static record", sget)
    rep.fig(S, "record GET vs pouchdb-server", get["rps"], pget["rps"], "req/s",
            "pouchdb-server GET of one document", (">=", 30, "ratio"),
            note="p99 %.1f ms" % (get["p99_us"] / 1000))
    rep.fig(S, "record GET vs nginx static", get["rps"], sget["rps"], "req/s",
            "nginx, static file of the same %d bytes" % len(rec_body), (">=", 0.5, "ratio"))

    create = wrk(cfg, node.url + "/api/db/bench/items", "create.lua", env=env)
    pput = wrk(cfg, pouch.url + "/bench", "pouch_put.lua")
    check(rep, "record create", create)
    check(rep, "pouchdb PUT", pput)
    record_file = one_record_file(node)
    raw = raw_fs(cfg, os.path.getsize(record_file) if record_file else len(rec_body))
    rep.fig(S, "record create (PALIMOR_SYNC=off) vs pouchdb-server", create["rps"], pput["rps"], "req/s",
            "pouchdb-server PUT of a new document", (">=", 15, "ratio"),
            note="p99 %.1f ms" % (create["p99_us"] / 1000))
    rep.fig(S, "record create (PALIMOR_SYNC=off) vs raw file-system loop", create["rps"], raw, "req/s",
            "C++ loop: record tmp+rename, log line, state.json tmp+rename (1 thread)",
            (">=", 0.6, "ratio"))

    update = wrk(cfg, node.url + "/api/db/bench/items", "update.lua",
                 env=dict(env, BENCH_IDS_FILE=ids_file))
    check(rep, "record update", update)
    rep.fig(S, "record update", update["rps"], raw, "req/s", "the raw file-system loop", None,
            note="p99 %.1f ms" % (update["p99_us"] / 1000))
    lst = wrk(cfg, node.url + "/api/db/bench/list1000", "get.lua", env=env)
    check(rep, "record list", lst)
    rep.fig(S, "list of 1,000 records", lst["rps"], None, "req/s", "—", None,
            note="p50 %.1f ms, %.1f MB/s" % (lst["p50_us"] / 1000, lst["mbps"]))

    # p99 of GET while 8 clients log in continuously (bcrypt at cost 10 each).
    # Quiet and busy runs take turns, so that the load others put on a shared
    # machine falls on both alike; the figure is the mean p99 of each kind.
    quiet_p99, busy_p99, login_rps = [], [], []
    for _ in range(1 if cfg.quick else 3):
        quiet = wrk(cfg, node.url + "/api/db/bench/items/" + rec_id, "get.lua", conns=10, env=env)
        login_out = {}
        lt = threading.Thread(target=lambda: login_out.update(
            wrk(cfg, node.url + "/api/auth/login", "login.lua", conns=8, threads=2, dur=cfg.dur + 2,
                env={"BENCH_USER": USER, "BENCH_PASSWORD": PASSWORD}, warm=False)))
        lt.start()
        time.sleep(1.0)
        busy = wrk(cfg, node.url + "/api/db/bench/items/" + rec_id, "get.lua", conns=10, env=env,
                   warm=False)
        lt.join()
        quiet_p99.append(quiet["p99_us"] / 1000)
        busy_p99.append(busy["p99_us"] / 1000)
        login_rps.append(login_out.get("rps", 0))
    mean = lambda xs: sum(xs) / len(xs)
    rep.fig(S, "p99 GET under 8 concurrent logins", mean(busy_p99), mean(quiet_p99),
            "ms", "p99 of the same GET without logins", ("<", 5.0, "ours"),
            note="10 GET connections; %.0f logins/s alongside; busy runs %s ms, quiet runs %s ms" % (
                mean(login_rps), "/".join("%.1f" % x for x in busy_p99),
                "/".join("%.1f" % x for x in quiet_p99)))

    # Static files and proxying, against nginx.
    for fname, label, goal, metric in (("1k.bin", "static 1 KiB", 0.7, "rps"),
                                       ("1m.bin", "static 1 MiB", 0.8, "mbps")):
        with guard(rep, label):
            o = wrk(cfg, node.url + "/apps/bench/" + fname)
            check(rep, label, o)
            r = wrk(cfg, nginx.url + "/" + fname)
            check(rep, "nginx " + label, r)
            rep.fig(S, label, o[metric], r[metric], "req/s" if metric == "rps" else "MB/s",
                    "nginx serving the same file", (">=", goal, "ratio"))

    upstream = Nginx(cfg, "upstream", 2, cfg.load_cpus, """
  server { LISTEN; root %s; location / { } }
""" % webroot)
    ws_port = free_port()
    ws = start_process([sys.executable, ENTRY, "--ws-upstream", str(ws_port)],
                       os.path.join(cfg.logs, "ws-upstream.log"))
    wait_port(ws_port, ws, 15)
    proxy = Nginx(cfg, "proxy", cfg.io_threads, cfg.server_cpus, """
  upstream up_static { server 127.0.0.1:%d; keepalive 100; }
  upstream up_ws { server 127.0.0.1:%d; }
  server {
    LISTEN;
    location /ws {
      proxy_pass http://up_ws; proxy_http_version 1.1;
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout 600s;
    }
    location / {
      proxy_pass http://up_static; proxy_http_version 1.1;
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header Connection "";
    }
  }
""" % (upstream.port, ws_port))
    node.install(make_proxy_app(cfg, "proxied", upstream.url))
    with guard(rep, "proxied GET"):
        o = wrk(cfg, node.url + "/apps/proxied/1k.bin")
        check(rep, "proxied GET", o)
        r = wrk(cfg, proxy.url + "/1k.bin")
        check(rep, "nginx proxied GET", r)
        rep.fig(S, "proxied 1 KiB GET", o["rps"], r["rps"], "req/s",
                "nginx proxying to the same upstream", (">=", 0.6, "ratio"))

    with guard(rep, "idle websockets"):
        # Fresh processes, so that the figure is what holding the sockets costs
        # and not what the load tests before left in the allocator.
        n = 100 if cfg.quick else 1000
        wsnode = Palimor(cfg, rep, "ws-node", cfg.server_cpus).start()
        wsnode.bootstrap()
        wsnode.install(make_proxy_app(cfg, "wsapp", "http://127.0.0.1:%d" % ws_port))
        wsproxy = Nginx(cfg, "ws-proxy", cfg.io_threads, cfg.server_cpus, """
  upstream up_ws { server 127.0.0.1:%d; }
  server {
    LISTEN;
    location / {
      proxy_pass http://up_ws; proxy_http_version 1.1;
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout 600s;
    }
  }
""" % ws_port)
        time.sleep(0.5)
        base = wsnode.rss_kib()
        ok, held = ws_hold(wsnode.port, "/apps/wsapp/ws", n, wsnode.rss_kib)
        nbase = wsproxy.rss_kib()
        nok, nheld = ws_hold(wsproxy.port, "/ws", n, wsproxy.rss_kib)
        wsnode.stop()
        wsproxy.stop()
        if ok == 0:
            raise RuntimeError("no websocket was upgraded through our proxy")
        rep.fig(S, "%d idle websockets through the proxy: resident memory" % n, held / 1024,
                nheld / 1024, "MiB", "nginx holding the same (%d workers, all processes)" % cfg.io_threads,
                ("<", 64.0, "ours"),
                note="%d/%d upgraded (nginx %d/%d); growth: ours %.1f MiB, nginx %.1f MiB" % (
                    ok, n, nok, n, (held - base) / 1024, (nheld - nbase) / 1024))
        if ok < n:
            rep.errors.append("websockets: only %d of %d upgraded through our proxy" % (ok, n))
    stop_process(ws)
    proxy.stop()
    upstream.stop()

def not_found_fresh(cfg, rep, body):
    """The 404 reply on a fresh server and a fresh nginx answering the same
    body with as many workers, before either has carried other load: the
    best of one round (quick) or two of each side, wrk without a script."""
    node = Palimor(cfg, rep, "http404", cfg.server_cpus).start()
    nginx = None
    try:
        nginx = Nginx(cfg, "http404", cfg.io_threads, cfg.server_cpus, """
  server {
    LISTEN;
    location / { default_type application/json; return 404 '%s'; }
  }
""" % body.decode())
        ours = ref = 0.0
        for i in range(1 if cfg.quick else 2):
            o = wrk_plain(cfg, node.url + "/bench-no-such-path")
            r = wrk_plain(cfg, nginx.url + "/bench-no-such-path")
            log("http 404 round %d: ours %.0f req/s, nginx %.0f req/s" % (i + 1, o, r))
            ours, ref = max(ours, o), max(ref, r)
        return ours, ref
    finally:
        if nginx is not None:
            nginx.stop()
        node.stop()


def ws_hold(port, path, n, pid_rss):
    """Opens n websockets through a proxy on port, holds them, and returns
    (open count, resident KiB of the proxy while holding them)."""

    async def one(i, socks):
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 20)
            key = base64.b64encode(secrets.token_bytes(16)).decode()
            w.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
                     "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n"
                     % (path, port, key)).encode())
            await w.drain()
            head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 20)
            if b" 101 " in head.split(b"\r\n", 1)[0]:
                socks.append(w)
                return True
            w.close()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        return False

    async def main():
        socks = []
        ok = 0
        for start in range(0, n, 100):
            res = await asyncio.gather(*(one(i, socks) for i in range(start, min(n, start + 100))))
            ok += sum(res)
        await asyncio.sleep(1.0)
        rss = pid_rss()
        for w in socks:
            w.close()
        await asyncio.sleep(0.2)
        return ok, rss

    return asyncio.run(main())


def ws_upstream_main(port):
    """A websocket endpoint that accepts every upgrade and then stays idle."""

    async def handle(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            m = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", head)
            if not m:
                writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
                return
            accept = base64.b64encode(hashlib.sha1(m.group(1) + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            await writer.drain()
            while await reader.read(65536):
                pass
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", port, backlog=4096)
        async with server:
            await server.serve_forever()

    asyncio.run(main())
