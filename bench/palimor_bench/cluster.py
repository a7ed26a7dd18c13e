"""Section cluster: three nodes converging, against two pouchdb-server nodes."""

import base64
import json
import os
import secrets
import time

from .core import KeepAlive, must, parallel_requests, percentile, request
from .report import fmt_num
from .servers import RECORD, Palimor, PouchNode, create_records, make_bench_app, web_files


def run(cfg, rep, pouch=None):
    S = "Replication"
    secret = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
    sync_h = {"X-Sync-Secret": secret}
    a = Palimor(cfg, rep, "node-a").start()
    a.bootstrap()
    a.install(make_bench_app(cfg, web_files()))
    app_token = a.app_token("bench")
    must(request("POST", a.url + "/api/admin/sync/secret", {"secret": secret}, a.auth()), (200,), "set secret")
    others = []
    for name in ("node-b", "node-c"):
        n = Palimor(cfg, rep, name).start()
        n.bootstrap()
        must(request("POST", n.url + "/api/admin/sync/secret", {"secret": secret}, n.auth()), (200,),
             "set secret")
        must(request("POST", n.url + "/api/admin/sync/join", {"peer": a.url, "address": n.url},
                     n.auth(), timeout=120), (200,), "join " + name)
        n.token = a.token  # the join brought A's sessions
        others.append(n)
        # One join at a time: each replaces the whole peer list by push, so a
        # second join before A has taken the first one in loses a peer.
        end = time.monotonic() + 20
        while time.monotonic() < end:
            _, _, body = request("GET", a.url + "/api/admin/sync/peers", headers=a.auth())
            if n.url in {p.get("address") for p in json.loads(body).get("peers", [])}:
                break
            time.sleep(0.1)
        else:
            rep.notes.append("cluster: node A did not list %s within 20 s of its join" % name)
    b, c = others

    def count(node, coll):
        try:
            st, _, body = request("GET", node.url + "/api/db/bench/" + coll, headers=node.rec_headers(app_token))
            return len(json.loads(body)["records"]) if st == 200 else -1
        except (OSError, ValueError):
            return -1

    # A first write that both peers see: a push to a peer starts, by design,
    # from the domain's newest event, so the measured writes come after it.
    warm = create_records(a, app_token, "probe", 1)[0]
    end = time.monotonic() + 40
    while time.monotonic() < end:
        if all(request("GET", n.url + "/api/db/bench/probe/" + warm, headers=n.rec_headers(app_token))[0] == 200
               for n in others):
            break
        time.sleep(0.05)
    else:
        rep.notes.append("cluster: the first write did not reach both peers within 40 s")

    # A burst of 1,000 creates on A; time until B and C hold all of them.
    burst = 1000
    t0 = time.monotonic()
    create_records(a, app_token, "burst", burst, threads=16)
    t_written = time.monotonic() - t0
    done = {}
    end = t0 + 60
    while time.monotonic() < end and len(done) < 2:
        for n in others:
            if n.name not in done and count(n, "burst") >= burst:
                done[n.name] = time.monotonic() - t0
        time.sleep(0.02)
    converged = max(done.values()) if len(done) == 2 else None

    # Single writes: delay from a write on A to its visibility on B.
    samples = 5 if cfg.quick else 25
    delays = []
    kb = KeepAlive(b.url)
    for i in range(samples):
        t1 = time.monotonic()
        st, _, body = request("POST", a.url + "/api/db/bench/probe", {"data": dict(RECORD, n=i)},
                              a.rec_headers(app_token))
        if st != 201:
            raise RuntimeError("probe create: %d" % st)
        rid = json.loads(body)["id"]
        while time.monotonic() - t1 < 10:
            st, _ = kb.do("GET", "/api/db/bench/probe/" + rid, headers=b.rec_headers(app_token))
            if st == 200:
                delays.append(time.monotonic() - t1)
                break
            time.sleep(0.005)
        time.sleep(0.1)
    kb.close()

    # The same on two pouchdb-server nodes in continuous two-way replication.
    pa = pouch or PouchNode(cfg, "a")
    pb = PouchNode(cfg, "b")
    for p in (pa, pb):
        must(request("PUT", p.url + "/conv"), (201, 412), "pouch create db")
    for src, dst in ((pa, pb), (pb, pa)):
        must(request("POST", src.url + "/_replicate",
                     {"source": src.url + "/conv", "target": dst.url + "/conv", "continuous": True}),
             (200, 201, 202), "pouch replicate")
    time.sleep(0.5)

    def pcount(p, db):
        try:
            return json.loads(request("GET", p.url + "/" + db)[2]).get("doc_count", 0)
        except (OSError, ValueError):
            return -1

    base_docs = pcount(pb, "conv")
    pt0 = time.monotonic()
    res = parallel_requests(pa.url, burst, 16, lambda i: ("PUT", "/conv/burst-%d" % i, RECORD, {}))
    p_written = time.monotonic() - pt0
    if any(r[0] != 201 for r in res):
        rep.notes.append("pouchdb burst: %d writes failed" % sum(r[0] != 201 for r in res))
    p_conv = None
    while time.monotonic() < pt0 + 60:
        if pcount(pb, "conv") >= base_docs + burst:
            p_conv = time.monotonic() - pt0
            break
        time.sleep(0.02)
    p_delays = []
    kpb = KeepAlive(pb.url)
    for i in range(samples):
        t1 = time.monotonic()
        must(request("PUT", pa.url + "/conv/probe-%d" % i, RECORD), (201,), "pouch probe")
        while time.monotonic() - t1 < 10:
            st, _ = kpb.do("GET", "/conv/probe-%d" % i)
            if st == 200:
                p_delays.append(time.monotonic() - t1)
                break
            time.sleep(0.005)
        time.sleep(0.1)
    kpb.close()

    rep.fig(S, "1,000-create burst on A: both other nodes hold all", converged, p_conv, "s",
            "two pouchdb-server nodes, continuous two-way replication", ("<=", 3.0, "ours"),
            note="writing took %.2f s (pouchdb %.2f s); B %s s, C %s s" % (
                t_written, p_written, fmt_num(done.get("node-b")), fmt_num(done.get("node-c"))))
    if converged is None:
        rep.errors.append("cluster: the 1,000-create burst did not converge within 60 s (B %s, C %s)" % (
            count(b, "burst"), count(c, "burst")))
    rep.fig(S, "single write A→B visible, p50", percentile(delays, 50), percentile(p_delays, 50), "s",
            "pouchdb-server", None, note="%d samples" % len(delays))
    rep.fig(S, "single write A→B visible, p99", percentile(delays, 99), percentile(p_delays, 99), "s",
            "pouchdb-server", ("<", 1.2, "ours"), note="%d samples; the push waits 750 ms of quiet" % len(delays))
    rep.series["visibility"] = (sorted(delays), sorted(p_delays))

    # Catch-up: C is stopped, A takes many creates, C starts again and pulls.
    target = 5000 if cfg.quick else 50000
    c.stop()
    c_before = _clock(c, sync_h, start=False)
    t0 = time.monotonic()
    made = create_records(a, app_token, "catchup", target, threads=32, deadline=20 if cfg.quick else 150)
    gen_s = time.monotonic() - t0
    a_clock = _clock(a, sync_h)
    c.start()
    t_start = time.monotonic()
    applied = None
    c_at_start = None
    while time.monotonic() < t_start + (60 if cfg.quick else 180):
        cl = _clock(c, sync_h)
        if c_at_start is None and cl is not None:
            c_at_start = cl
        if cl is not None and cl >= a_clock:
            applied = time.monotonic() - t_start
            break
        time.sleep(0.05)
    events = a_clock - (c_before or 0)
    rep.fig(S, "catch-up by pull (%s events)" % "{:,}".format(events),
            events / applied if applied else None, None, "events/s", "—",
            (">=", 5000, "ours"),
            note="%d creates made on A in %.1f s while C was down; timed from C's start" % (len(made), gen_s))
    if applied is None:
        rep.errors.append("cluster: C did not catch up within the deadline (clock %s of %s)" % (
            _clock(c, sync_h), a_clock))

    # Reference: a pouchdb-server node replicating as many documents once.
    pn = min(target, len(made)) or target
    must(request("PUT", pa.url + "/catch"), (201, 412), "pouch create db")
    for start in range(0, pn, 1000):
        docs = [dict(RECORD, n=i) for i in range(start, min(pn, start + 1000))]
        must(request("POST", pa.url + "/catch/_bulk_docs", {"docs": docs}, timeout=120), (201,),
             "pouch bulk docs")
    pt0 = time.monotonic()
    must(request("POST", pb.url + "/_replicate",
                 {"source": pa.url + "/catch", "target": pb.url + "/catch", "create_target": True},
                 timeout=600), (200,), "pouch one-shot replication")
    p_applied = time.monotonic() - pt0
    rep.figures[-1].ref = pn / p_applied
    rep.figures[-1].ref_name = "pouchdb-server one-shot replication of %s documents" % "{:,}".format(pn)
    rep.figures[-1].ratio = (rep.figures[-1].ours / rep.figures[-1].ref) if rep.figures[-1].ours else None

    pb.stop()
    for n in (a, b, c):
        n.stop()


def _clock(node, sync_h, start=True):
    """The app domain's lastAppliedLamport of a node, from its clocks
    endpoint when running, else from its state file."""
    if node.proc is None:
        try:
            st = json.load(open(os.path.join(node.home, "data", "sync", "state.json")))
            return st.get("app:bench", {}).get("lastAppliedLamport", 0)
        except (OSError, ValueError):
            return 0
    try:
        st, _, body = request("GET", node.url + "/api/sync/clocks", headers=sync_h, timeout=5)
        if st != 200:
            return None
        return json.loads(body)["domains"].get("app:bench", {}).get("lastAppliedLamport", 0)
    except (OSError, ValueError, KeyError):
        return None
