"""Sections catchup and logins: a fresh node joining a peer that holds a long
history (pulled page by page), and what logins cost: bytes appended to the
system log per login, and session checks while others log in."""

import base64
import glob
import json
import os
import secrets
import shutil
import subprocess
import threading
import time
import uuid

from .core import KeepAlive, PASSWORD, log, must, parallel_requests, percentile, request
from .servers import RECORD, Palimor, make_bench_app, web_files

BATCH = 1000  # events per seeding push, well inside the 1 MiB body limit


class RSSPeak:
    """Samples the resident memory of some nodes every 50 ms until stopped."""

    def __init__(self, nodes):
        self.nodes, self.peak = nodes, {n.name: 0 for n in nodes}
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            for n in self.nodes:
                self.peak[n.name] = max(self.peak[n.name], n.rss_kib())
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._t.join()
        return self.peak


def _remove(path):
    """A home of hundreds of thousands of record files goes faster by rm, and
    faster still by several at once: on a file system that discards freed
    blocks as it goes, one rm manages a few hundred files a second."""
    # data/<app>/<collection>/<first shard level>
    shards = sorted(d for d in glob.glob(os.path.join(path, "data", "*", "*", "*")) if os.path.isdir(d))
    procs = [subprocess.Popen(["rm", "-rf"] + shards[i::8]) for i in range(min(8, len(shards)))]
    for p in procs:
        p.wait()
    if subprocess.run(["rm", "-rf", path], check=False).returncode != 0:
        shutil.rmtree(path, ignore_errors=True)


def _secret():
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")


def _seed(node, secret, n):
    """n record events of another node pushed to node, as a peer would."""
    origin = str(uuid.uuid4())
    sync_h = {"X-Sync-Secret": secret}

    def batch(i):
        events = []
        for k in range(i * BATCH, min(n, (i + 1) * BATCH)):
            rid = str(uuid.uuid4())
            t = "2026-01-01T00:00:00Z"
            op = {"id": rid, "data": dict(RECORD, n=k),
                  "metadata": {"createdAt": t, "updatedAt": t, "deletedAt": None, "schemaVersion": "1"}}
            events.append({"domain": "app:bench", "collection": "catchup", "recordId": rid, "op": op,
                           "lamport": k + 1, "nodeId": origin, "uuid": str(uuid.uuid4())})
        return ("POST", "/api/sync/events", json.dumps({"events": events}, separators=(",", ":")).encode(), sync_h)

    batches = (n + BATCH - 1) // BATCH
    res = parallel_requests(node.url, batches, 2, batch)
    bad = [r for r in res if r[0] != 200]
    if bad or len(res) != batches:
        raise RuntimeError("seed: %d of %d pushes failed, first: %s" % (
            len(bad) + batches - len(res), batches, bad[0][1][:200] if bad else "missing"))


def _clock(node, secret, domain="app:bench"):
    st, _, body = request("GET", node.url + "/api/sync/clocks", headers={"X-Sync-Secret": secret})
    if st != 200:
        return None
    return json.loads(body)["domains"].get(domain, {}).get("lastAppliedLamport", 0)


def _catchup_once(cfg, rep, n, sync_on, label=""):
    """Seeds a peer with n events, joins a fresh node to it and times the
    join; returns the rate and both nodes' resident memory."""
    secret = _secret()
    tag = "%d-%s%s" % (n, "sync" if sync_on else "nosync", label)
    off = {"PALIMOR_SYNC": "off"}
    a = Palimor(cfg, rep, "catchup-a-" + tag, cpus=cfg.server_cpus).start(off)
    a.bootstrap()
    a.install(make_bench_app(cfg, web_files()))
    must(request("POST", a.url + "/api/admin/sync/secret", {"secret": secret}, a.auth()), (200,), "set secret")
    t0 = time.monotonic()
    _seed(a, secret, n)
    seed_s = time.monotonic() - t0
    held = _clock(a, secret)
    b = Palimor(cfg, rep, "catchup-b-" + tag, cpus=cfg.load_cpus).start(None if sync_on else off)
    b.bootstrap()
    must(request("POST", b.url + "/api/admin/sync/secret", {"secret": secret}, b.auth()), (200,), "set secret")
    before = {"a": a.rss_kib(), "b": b.rss_kib()}
    peak = RSSPeak([a, b])
    t0 = time.monotonic()
    must(request("POST", b.url + "/api/admin/sync/join", {"peer": a.url, "address": b.url}, b.auth(),
                 timeout=3600), (200,), "join " + b.name)
    took = time.monotonic() - t0
    peaks = peak.stop()
    after = {"a": a.rss_kib(), "b": b.rss_kib()}
    got = _clock(b, secret)
    if got != held:
        rep.errors.append("catchup: after the join B's clock is %s, A's %s" % (got, held))
    out = {"rate": n / took, "s": took, "seed_s": seed_s, "before": before, "after": after,
           "peak": {"a": peaks[a.name], "b": peaks[b.name]}}
    log("catch-up %s: %d events in %.1f s (seeded in %.1f s); RSS KiB %s" % (
        tag, n, took, seed_s, {k: out[k] for k in ("before", "peak", "after")}))
    for node in (a, b):
        node.stop()
        _remove(node.home)
    return out


def _with_binary(cfg, binary, fn):
    kept = cfg.binary
    cfg.binary = binary
    try:
        return fn()
    finally:
        cfg.binary = kept


def _mib(k):
    return k / 1024.0


def run_catchup_against(cfg, rep, big, reference):
    """The same join timed with this build and with another build's binary,
    in turns (theirs, ours, ours, theirs), so that what others do to the
    machine meanwhile falls on both alike."""
    S = "Catch-up"
    runs = {"ours": [], "ref": []}
    for who in ("ref", "ours", "ours", "ref"):
        binary = reference if who == "ref" else cfg.binary
        label = "-%s%d" % (who, len(runs[who]) + 1)
        runs[who].append(_with_binary(cfg, binary, lambda: _catchup_once(cfg, rep, big, False, label)))

    def mean(who, f):
        return sum(f(r) for r in runs[who]) / len(runs[who])

    def each(who, f, fmt):
        return "/".join(fmt % f(r) for r in runs[who])

    rate = lambda r: r["rate"]
    rep.fig(S, "fresh node joins a peer holding %s events, paged, against the reference build" % "{:,}".format(big),
            mean("ours", rate), mean("ref", rate), "events/s", "the reference binary, same join, in turns",
            (">=", 20000, "ours"),
            note="both nodes PALIMOR_SYNC=off; runs %s against %s events/s; reference %s" % (
                each("ours", rate, "%.0f"), each("ref", rate, "%.0f"), os.path.basename(reference)))
    for side, who in (("b", "joining node"), ("a", "serving node")):
        grow = lambda r, side=side: _mib(r["after"][side] - r["before"][side])
        peak = lambda r, side=side: _mib(r["peak"][side])
        rep.fig(S, "%s: peak resident memory over the join, %s events, against the reference build" % (
                    who, "{:,}".format(big)),
                mean("ours", peak), mean("ref", peak), "MiB", "the reference binary, same join",
                note="growth over the join %s MiB against %s MiB" % (
                    each("ours", grow, "%.0f"), each("ref", grow, "%.0f")))


def run_catchup(cfg, rep, big=None, reference=None):
    S = "Catch-up"
    big = big or (20000 if cfg.quick else 500000)
    if reference:
        run_catchup_against(cfg, rep, big, reference)
        return
    ref = big // 10
    small = _catchup_once(cfg, rep, ref, False)
    large = _catchup_once(cfg, rep, big, False)
    # Flushing every record costs a disk round trip each: a shorter history.
    few = max(1000, ref // 10)
    flushed = _catchup_once(cfg, rep, few, True)

    mib = _mib

    def mem(r):
        return "A %.0f→%.0f MiB (peak %.0f), B %.0f→%.0f MiB (peak %.0f)" % (
            mib(r["before"]["a"]), mib(r["after"]["a"]), mib(r["peak"]["a"]),
            mib(r["before"]["b"]), mib(r["after"]["b"]), mib(r["peak"]["b"]))

    rep.fig(S, "fresh node joins a peer holding %s events, paged" % "{:,}".format(big), large["rate"],
            small["rate"], "events/s", "the same join with %s events" % "{:,}".format(ref),
            (">=", 20000, "ours"),
            note="both nodes PALIMOR_SYNC=off; %.1f s (seeded by push in %.0f s); %s" % (
                large["s"], large["seed_s"], mem(large)))
    for side, who in (("b", "joining node"), ("a", "serving node")):
        rep.fig(S, "%s: peak resident memory over the join, %s events" % (who, "{:,}".format(big)),
                mib(large["peak"][side]), mib(small["peak"][side]), "MiB",
                "the same with %s events" % "{:,}".format(ref),
                note="flat: the ratio stays near 1 (the history is %d× longer)" % (big // ref))
    rep.fig(S, "join with flushes on, %s events" % "{:,}".format(few), flushed["rate"], small["rate"],
            "events/s", "PALIMOR_SYNC=off with %s events" % "{:,}".format(ref),
            note="every record file is flushed on its own: bound by the disk; %s" % mem(flushed))


# ----------------------------------------------------------------------------
# Logins.

def _make_accounts(node, total):
    """Accounts bench-0 … up to total (with the first one already there)."""
    have = 1
    res = parallel_requests(node.url, total - have, 12, lambda i: (
        "POST", "/api/users", {"username": "user-%d" % i, "password": PASSWORD}, node.auth()))
    bad = [r for r in res if r[0] != 201]
    if bad:
        raise RuntimeError("create accounts: %d failed, first %d %s" % (len(bad), bad[0][0], bad[0][1][:200]))
    return ["user-%d" % i for i in range(total - have)]


def _logins(node, names, count, threads=12):
    res = parallel_requests(node.url, count, threads, lambda i: (
        "POST", "/api/auth/login", {"username": names[i % len(names)], "password": PASSWORD}, {}))
    bad = [r for r in res if r[0] != 200]
    if bad:
        raise RuntimeError("logins: %d failed, first %d %s" % (len(bad), bad[0][0], bad[0][1][:200]))


def _dir_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.path.getsize(os.path.join(root, f))
            except OSError:
                pass
    return total


def _bytes_per_login(node, names, m):
    events = os.path.join(node.home, "data", "sync", "events")
    sessions = os.path.join(node.home, "data", "sessions.jsonl")
    e0, s0 = _dir_bytes(events), os.path.getsize(sessions) if os.path.exists(sessions) else 0
    _logins(node, names, m, threads=1)
    e1, s1 = _dir_bytes(events), os.path.getsize(sessions) if os.path.exists(sessions) else 0
    return (e1 - e0) / m, (s1 - s0) / m


def _probe(node, token, seconds, rate=200):
    """Latencies of GET /api/auth/me, paced at rate per second."""
    c = KeepAlive(node.url)
    h = {"Cookie": "palimor_session=" + token}
    out = []
    start = time.monotonic()
    i = 0
    while True:
        due = start + i / rate
        now = time.monotonic()
        if now - start >= seconds:
            break
        if due > now:
            time.sleep(due - now)
        t = time.monotonic()
        st, _ = c.do("GET", "/api/auth/me", headers=h)
        out.append(time.monotonic() - t)
        if st != 200:
            raise RuntimeError("auth/me: status %d" % st)
        i += 1
    c.close()
    return out


def _paced_logins(node, names, per_s, stop):
    """Logins at per_s a second from a few threads until stop is set; the
    count of those made."""
    made = [0]
    lock = threading.Lock()
    start = time.monotonic()

    def worker():
        c = KeepAlive(node.url)
        while not stop.is_set():
            with lock:
                i = made[0]
                made[0] += 1
            due = start + i / per_s
            wait = due - time.monotonic()
            if wait > 0 and stop.wait(wait):
                break
            c.do("POST", "/api/auth/login", {"username": names[i % len(names)], "password": PASSWORD})
        c.close()

    ts = [threading.Thread(target=worker, daemon=True) for _ in range(4)]
    for t in ts:
        t.start()
    return ts, made


def run_logins(cfg, rep):
    S = "Logins"
    node = Palimor(cfg, rep, "logins", cpus=cfg.server_cpus).start()
    node.bootstrap()
    names = _make_accounts(node, 10)
    m = 20 if cfg.quick else 100
    log_10, sess_10 = _bytes_per_login(node, names, m)
    many = 1000 if cfg.quick else 5000
    names = names + ["user-%d" % i for i in range(9, many - 1)]
    res = parallel_requests(node.url, many - 10, 12, lambda i: (
        "POST", "/api/users", {"username": "user-%d" % (i + 9), "password": PASSWORD}, node.auth()))
    if any(r[0] != 201 for r in res):
        raise RuntimeError("create accounts: %d failed" % sum(r[0] != 201 for r in res))
    log_many, sess_many = _bytes_per_login(node, names, m)
    rep.fig(S, "system log bytes per login, %s accounts" % "{:,}".format(many), log_many, log_10, "B",
            "the same with 10 accounts", ("<", 1024, "ours"),
            note="%d logins each; session log (sessions.jsonl) %.0f B and %.0f B per login" % (
                m, sess_many, sess_10))
    node.stop()
    _remove(node.home)

    # Session checks while others log in: 1,000 accounts, 5,000 sessions.
    node = Palimor(cfg, rep, "logins-p99", cpus=cfg.server_cpus).start()
    node.bootstrap()
    accounts = 200 if cfg.quick else 1000
    sessions = 1000 if cfg.quick else 5000
    names = _make_accounts(node, accounts)
    _logins(node, names, sessions)
    # Idle and busy windows take turns, so that the load others put on a
    # shared machine falls on both alike.
    windows, secs = (3, 1) if cfg.quick else (5, 3)
    idle, busy, made = [], [], 0
    for _ in range(windows):
        idle += _probe(node, node.token, secs)
        stop = threading.Event()
        ts, count = _paced_logins(node, names, 15, stop)
        busy += _probe(node, node.token, secs)
        stop.set()
        for t in ts:
            t.join()
        made += count[0]
    p_idle, p_busy = percentile(idle, 99), percentile(busy, 99)
    rep.fig(S, "GET /api/auth/me p99 during 15 logins/s", p_busy * 1000, p_idle * 1000, "ms",
            "idle p99, same node", ("<=", 1.5, "ratio"),
            note="%s accounts, %s sessions; %d and %d probes at 200/s in %d alternating windows; "
                 "%d logins; p50 %.2f vs %.2f ms" % (
                     "{:,}".format(accounts), "{:,}".format(sessions), len(busy), len(idle), windows,
                     made, percentile(busy, 50) * 1000, percentile(idle, 50) * 1000))
    node.stop()
    _remove(node.home)
