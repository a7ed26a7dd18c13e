"""Section syslog: the replication logs stay bounded by live data. The
system log and resident memory after many logins, resident memory along a
long run of record updates, and the start-up read of those logs against
reading their bytes."""

import base64
import datetime
import json
import os
import re
import secrets
import time
import uuid

from .core import PASSWORD, USER, log, must, parallel_requests, request, wrk
from .servers import Palimor, create_records, make_bench_app, web_files

S = "Replication logs (bounded by live data)"
MB = 1e6


def events_dir(node):
    return os.path.join(node.home, "data", "sync", "events")


def log_files(node, prefix=""):
    d = events_dir(node)
    if not os.path.isdir(d):
        return []
    return [os.path.join(d, n) for n in sorted(os.listdir(d)) if n.endswith(".jsonl") and n.startswith(prefix)]


def total_bytes(paths):
    return sum(os.path.getsize(p) for p in paths if os.path.exists(p))


def read_loop_ms(paths, rounds=5):
    """The best of a few plain reads of the files in 1 MiB blocks (warm
    page cache, as the start-up right before had it)."""
    best = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        for p in paths:
            fd = os.open(p, os.O_RDONLY)
            try:
                while os.read(fd, 1 << 20):
                    pass
            finally:
                os.close(fd)
        ms = (time.perf_counter() - t0) * 1e3
        best = ms if best is None else min(best, ms)
    return best


def startup_ms(node):
    """What the node's last start took to load its sync state (it logs it)."""
    found = re.findall(r"sync state loaded in ([\d.]+) ms", open(node.log, errors="replace").read())
    return float(found[-1]) if found else None


def restart_and_time(node, env, paths, rounds):
    """Start-up load of the logs (best of rounds restarts) and the read loop
    of the same files, measured alternately."""
    loads, reads = [], []
    for _ in range(rounds):
        node.stop()
        node.start(env)
        loads.append(startup_ms(node))
        reads.append(read_loop_ms(paths, 3))
    loads = [x for x in loads if x is not None]
    return (min(loads) if loads else None), min(reads)


def push(node, secret, events):
    """Events taken in as a peer's push (POST /api/sync/events)."""
    for i in range(0, len(events), 1000):
        must(request("POST", node.url + "/api/sync/events", {"events": events[i:i + 1000]},
                     {"X-Sync-Secret": secret}, timeout=120), (200,), "push events")


def logins(cfg, rep, env):
    """Accounts and sessions as a peer's events, a few hundred real logins
    among them: 20,000 real logins would take bcrypt minutes of CPU here,
    and a login made on a peer leaves the same session event in the log."""
    accounts, n, real = (100, 2000, 100) if cfg.quick else (1000, 20000, 300)
    fresh = Palimor(cfg, rep, "syslog-fresh", cfg.server_cpus).start(env)
    fresh.bootstrap()
    node = Palimor(cfg, rep, "syslog-logins", cfg.server_cpus).start(env)
    node.bootstrap()
    secret = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
    must(request("POST", node.url + "/api/admin/sync/secret", {"secret": secret}, node.auth()), (200,),
         "set secret")
    pw_hash = None
    for line in open(log_files(node, "system_entities")[0]):
        e = json.loads(line)
        if e.get("collection") == "users" and e["recordId"] == USER:
            pw_hash = e["op"]["passwordHash"]
    peer = str(uuid.uuid4())
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = now.strftime("%Y-%m-%dT%H:%M:%SZ")
    ends = (now + datetime.timedelta(days=30)).strftime("%Y-%m-%dT%H:%M:%SZ")
    lamport = [0]

    def event(collection, key, op):
        lamport[0] += 1
        return {"domain": "system:entities", "collection": collection, "recordId": key, "op": op,
                "lamport": lamport[0], "nodeId": peer, "uuid": str(uuid.uuid4())}

    push(node, secret, [event("users", "user%d" % i, {"username": "user%d" % i, "passwordHash": pw_hash,
                                                       "role": "member", "createdAt": stamp})
                        for i in range(accounts)])
    threads = max(4, len(cfg.server_cpus or cfg.all_cpus))
    before = total_bytes(log_files(node, "system"))
    t0 = time.monotonic()
    res = parallel_requests(node.url, real, threads, lambda i: (
        "POST", "/api/auth/login", {"username": "user%d" % (i % accounts), "password": PASSWORD}, None))
    ok = sum(1 for s, _ in res if s == 200)
    per_login = (total_bytes(log_files(node, "system")) - before) / max(1, ok)
    log("syslog: %d real logins in %.0f s, %.0f bytes each" % (ok, time.monotonic() - t0, per_login))
    if ok != real:
        rep.notes.append("syslog: %d of %d real logins failed" % (real - ok, real))
    tokens = [str(uuid.uuid4()) for _ in range(n - real)]
    push(node, secret, [event("sessions", t, {"token": t, "username": "user%d" % (i % accounts),
                                              "createdAt": stamp, "expiresAt": ends})
                        for i, t in enumerate(tokens)])
    paths = log_files(node, "system")
    size = total_bytes(paths)
    data = os.path.join(node.home, "data")
    store = total_bytes([os.path.join(data, f) for f in ("users.json", "sessions.jsonl")])
    rep.fig(S, "system log after %d logins by %d accounts" % (n, accounts), size / MB, store / MB, "MB",
            "the account store's own files (users.json, sessions.jsonl)", ("<", 10, "value"),
            note="%.0f bytes appended per real login" % per_login)
    rep.fig(S, "server RSS after %d logins by %d accounts" % (n, accounts), node.rss_kib() * 1024 / MB,
            fresh.rss_kib() * 1024 / MB, "MB", "a fresh node with one account", ("<", 64, "value"))
    load, read = restart_and_time(node, env, paths, 2 if cfg.quick else 3)
    rep.fig(S, "start-up read of the system logs (%.1f MB)" % (size / MB), load, read, "ms",
            "reading the same files in 1 MiB blocks", ("<=", 2, "ratio"))
    rep.fig(S, "server RSS right after that start", node.rss_kib() * 1024 / MB,
            fresh.rss_kib() * 1024 / MB, "MB", "a fresh node with one account", ("<", 64, "value"))
    node.stop()
    fresh.stop()


def updates(cfg, rep, env):
    records, total = (10000, 200000) if cfg.quick else (10000, 1000000)
    node = Palimor(cfg, rep, "syslog-updates", cfg.server_cpus).start(env)
    node.bootstrap()
    node.install(make_bench_app(cfg, web_files()))
    tok = node.app_token("bench")
    ids = create_records(node, tok, "items", records)
    ids_file = os.path.join(cfg.work, "syslog-ids.txt")
    with open(ids_file, "w") as f:
        f.write("\n".join(ids) + "\n")
    base_rss = node.rss_kib() * 1024
    wenv = {"BENCH_SESSION": node.token, "BENCH_APP_TOKEN": tok, "BENCH_IDS_FILE": ids_file}
    done, samples = 0, []  # (updates so far, RSS bytes, log bytes)
    step = 3 if cfg.quick else 5
    t0 = time.monotonic()
    while done < total and time.monotonic() - t0 < (120 if cfg.quick else 400):
        r = wrk(cfg, node.url + "/api/db/bench/items", "update.lua", env=wenv, dur=step, warm=False)
        done += r["requests"] - r["status"]
        samples.append((done, node.rss_kib() * 1024, total_bytes(log_files(node, "app_"))))
        log("syslog: %d updates, RSS %.1f MB, app log %.1f MB" % (done, samples[-1][1] / MB,
                                                                    samples[-1][2] / MB))
    last = samples[-1]
    at100k = next((s for s in samples if s[0] >= 100000), samples[0])
    rep.fig(S, "server RSS after %d updates over %d records" % (last[0], records), last[1] / MB,
            base_rss / MB, "MB", "the same node right after creating the records", ("<", 128, "value"))
    rep.fig(S, "RSS after %d updates against after %d" % (last[0], at100k[0]), last[1] / MB, at100k[1] / MB,
            "MB", "RSS after %d updates" % at100k[0], ("<=", 1.1, "ratio"))
    rep.fig(S, "app log after %d updates over %d records" % (last[0], records), last[2] / MB,
            samples[0][2] / MB, "MB", "the log after the first %d updates" % samples[0][0], None)
    marks, shown = [], 0
    for s in samples:  # about one sample per 100,000 updates
        if s[0] >= shown:
            marks.append(s)
            shown = (s[0] // 100000 + 1) * 100000
    rep.notes.append("Replication logs, RSS (and app log) along the updates: " + ", ".join(
        "%dk %.0f MB (%.1f MB)" % (s[0] // 1000, s[1] / MB, s[2] / MB) for s in marks))
    paths = log_files(node)
    load, read = restart_and_time(node, env, paths, 2 if cfg.quick else 3)
    rep.fig(S, "start-up read of all logs after the updates (%.1f MB)" % (total_bytes(paths) / MB), load, read,
            "ms", "reading the same files in 1 MiB blocks", ("<=", 2, "ratio"))
    node.stop()


def run(cfg, rep):
    env = {"PALIMOR_SYNC": "off"}
    logins(cfg, rep, env)
    updates(cfg, rep, env)
    rep.notes.append("Replication logs: flushes off (PALIMOR_SYNC=off) for the memory and size runs; "
                     "start-up figures are the sync-state load the server logs at start, against a "
                     "plain read of the same log files right after it.")
