"""What every section shares: paths, child processes, CPU pinning, the HTTP
client helpers, the run's settings and wrk."""

import fcntl
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PKG = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(PKG)
ROOT = os.path.dirname(BENCH)
BUILD = os.path.join(ROOT, "build-bench")
RESULTS = os.path.join(BENCH, "results")
WRK_DIR = os.path.join(BENCH, "wrk")
POUCH_BIN = os.path.join(BENCH, "node_modules", ".bin", "pouchdb-server")
ENTRY = os.path.join(BENCH, "run")
SECTIONS = ["micro", "http", "scaling", "lists", "queries", "cluster", "install", "backup", "durability",
            "syslog", "catchup", "logins"]

USER = "bench"
PASSWORD = "bench-password-1"
# Processes: every child gets its own process group and is stopped by its id.

_children = []
_children_lock = threading.Lock()


def start_process(cmd, log_path, env=None, cwd=None):
    log = open(log_path, "ab")
    p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                         start_new_session=True, stdin=subprocess.DEVNULL)
    log.close()
    with _children_lock:
        _children.append(p)
    return p


def stop_process(p, grace=10.0):
    if p is None:
        return
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait(5)
    with _children_lock:
        if p in _children:
            _children.remove(p)


def stop_all():
    with _children_lock:
        left = list(_children)
    for p in reversed(left):
        stop_process(p, grace=5.0)


def on_signal(signum, frame):
    stop_all()
    sys.exit(128 + signum)


# ----------------------------------------------------------------------------
# Small helpers.

def log(msg):
    sys.stderr.write(time.strftime("%H:%M:%S ") + msg + "\n")
    sys.stderr.flush()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, deadline=30.0, log_path=None):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            tail = ""
            if log_path and os.path.exists(log_path):
                tail = open(log_path, errors="replace").read()[-2000:]
            raise RuntimeError("process exited with status %s: %s" % (proc.returncode, tail))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d did not open within %.0fs" % (port, deadline))


def taskset(cpus):
    if not cpus or not shutil.which("taskset"):
        return []
    return ["taskset", "-c", ",".join(str(c) for c in cpus)]


def repin(pid, cpus):
    subprocess.run(["taskset", "-a", "-cp", ",".join(str(c) for c in cpus), str(pid)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pids(root):
    """root and all its descendants."""
    parents = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        parents.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(parents.get(p, []))
    return out


def tree_rss_kib(root):
    return sum(rss_kib(p) for p in tree_pids(root))


def request(method, url, body=None, headers=None, timeout=30.0):
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    path = u.path or "/"
    if u.query:
        path += "?" + u.query
    h = dict(headers or {})
    data = None
    if body is not None:
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        if isinstance(data, str):
            data = data.encode()
        h.setdefault("Content-Type", "application/json")
    try:
        conn.request(method, path, body=data, headers=h)
        r = conn.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        conn.close()


def must(status_headers_body, want, what):
    status, _, body = status_headers_body
    if status not in want:
        raise RuntimeError("%s: status %d: %s" % (what, status, body[:300].decode(errors="replace")))
    return status_headers_body


class KeepAlive:
    """One keep-alive connection, reopened after a failure."""

    def __init__(self, base, timeout=30.0):
        u = urllib.parse.urlsplit(base)
        self.host, self.port, self.timeout = u.hostname, u.port, timeout
        self.conn = None

    def do(self, method, path, body=None, headers=None):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            try:
                h = dict(headers or {})
                data = None
                if body is not None:
                    data = body if isinstance(body, bytes) else json.dumps(body).encode()
                    h.setdefault("Content-Type", "application/json")
                self.conn.request(method, path, body=data, headers=h)
                r = self.conn.getresponse()
                return r.status, r.read()
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        return 0, b""

    def close(self):
        if self.conn is not None:
            self.conn.close()


def parallel_requests(base, n, threads, make, deadline=None):
    """Sends n requests from `threads` keep-alive clients; make(i) gives
    (method, path, body, headers). Returns the list of (status, body) in
    order of i; stops early (fewer results) when the deadline passes."""
    results = [None] * n
    next_i = [0]
    lock = threading.Lock()
    end = None if deadline is None else time.monotonic() + deadline

    def worker():
        c = KeepAlive(base)
        try:
            while True:
                with lock:
                    i = next_i[0]
                    if i >= n or (end is not None and time.monotonic() > end):
                        return
                    next_i[0] += 1
                m, p, b, h = make(i)
                try:
                    results[i] = c.do(m, p, b, h)
                except (OSError, http.client.HTTPException) as e:
                    results[i] = (0, str(e).encode())
        finally:
            c.close()

    ts = [threading.Thread(target=worker, daemon=True) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return [r for r in results if r is not None]


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(round(p / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def run_cmd(cmd, **kw):
    log("$ " + " ".join(cmd))
    return subprocess.run(cmd, check=True, **kw)


# ----------------------------------------------------------------------------
# The work folder holds everything a run writes, the temporary files of its
# children too (TMPDIR points inside it), and goes however the run ends. A
# run killed outright cannot remove its own: the next run does, telling it
# dead by the lock it held being free.

WORK_PREFIX = "palimor-bench-"
WORK_LOCK = ".running"
_work_lock = None  # held open (and locked) for the life of the run


def sweep_dead_work(root):
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if not name.startswith(WORK_PREFIX) or os.path.islink(path) or not os.path.isdir(path):
            continue
        try:
            fd = os.open(os.path.join(path, WORK_LOCK), os.O_RDWR | os.O_NOFOLLOW)
        except OSError:
            continue  # not a run's, or kept with --keep
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue  # a run still going
        log("removing the work folder of a run that did not finish: " + path)
        shutil.rmtree(path, ignore_errors=True)
        os.close(fd)


def make_work():
    global _work_lock
    root = tempfile.gettempdir()
    sweep_dead_work(root)
    work = tempfile.mkdtemp(prefix=WORK_PREFIX, dir=root)
    _work_lock = os.open(os.path.join(work, WORK_LOCK), os.O_CREAT | os.O_RDWR, 0o600)
    fcntl.flock(_work_lock, fcntl.LOCK_EX)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp)
    os.environ["TMPDIR"] = tmp
    tempfile.tempdir = tmp
    return work


def finish_work(work, keep):
    """Removes the work folder, or keeps it out of the next run's sweep."""
    if keep:
        try:
            os.unlink(os.path.join(work, WORK_LOCK))
        except OSError:
            pass
        log("work folder kept: " + work)
        return
    log("removing the work folder")
    shutil.rmtree(work, ignore_errors=True)


# ----------------------------------------------------------------------------
# The run's settings, fixed before the first section.

class Config:
    __slots__ = ("quick", "only", "dur", "warm", "ncpu", "server_cpus", "load_cpus", "all_cpus",
                 "io_threads", "wrk_threads", "work", "logs", "binary", "nginx",
                 "catchup_events", "reference_binary")

    def __init__(self, quick=False, only=None):
        self.quick = quick
        self.only = set(only) if only else set(SECTIONS)
        self.dur = 1 if quick else 5
        self.warm = 0 if quick else 1
        self.ncpu = len(os.sched_getaffinity(0))
        cpus = sorted(os.sched_getaffinity(0))
        if self.ncpu >= 4:
            half = self.ncpu // 2
            self.server_cpus, self.load_cpus = cpus[:half], cpus[half:]
        else:
            self.server_cpus, self.load_cpus = None, None
        self.all_cpus = cpus
        # The server starts max(2, hardware threads) I/O threads; nginx gets as many workers.
        self.io_threads = max(2, os.cpu_count() or 2)
        self.wrk_threads = max(1, min(4, len(self.load_cpus) if self.load_cpus else self.ncpu))
        self.work = make_work()
        # nginx workers drop to an unprivileged user: they must reach the web root.
        os.chmod(self.work, 0o711)
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.logs)
        self.binary = None
        self.nginx = None
        self.catchup_events = 0
        self.reference_binary = None


# ----------------------------------------------------------------------------
# wrk.

def wrk(cfg, url, script="plain.lua", conns=50, dur=None, env=None, cpus="load", threads=None,
        warm=True):
    dur = dur or cfg.dur
    threads = min(threads or cfg.wrk_threads, conns)
    cpus = cfg.load_cpus if cpus == "load" else cpus
    e = dict(os.environ, BENCH_WRK_DIR=WRK_DIR)
    e.update(env or {})
    base = taskset(cpus) + ["wrk", "-t%d" % threads, "-c%d" % conns, "--timeout", "10s",
                            "-s", os.path.join(WRK_DIR, script)]
    if warm and cfg.warm:
        subprocess.run(base + ["-d%ds" % cfg.warm, url], env=e, capture_output=True, timeout=60)
    out = subprocess.run(base + ["-d%ds" % dur, url], env=e, capture_output=True, text=True,
                         timeout=dur + 60)
    m = re.search(r"BENCH_RESULT (\{.*\})", out.stdout)
    if not m:
        raise RuntimeError("wrk gave no result: %s %s" % (out.stdout[-500:], out.stderr[-500:]))
    r = json.loads(m.group(1))
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    r["mbps"] = r["bytes"] / (r["duration_us"] / 1e6) / 1e6
    r["socket_errors"] = r["connect"] + r["read"] + r["write"] + r["timeout"]
    return r


def wrk_plain(cfg, url, conns=50, dur=None, warm=1):
    """wrk without a script, as a user would run it: its own requests per
    second; a warm-up run first."""
    dur = dur or cfg.dur
    threads = min(cfg.wrk_threads, conns)
    base = taskset(cfg.load_cpus) + ["wrk", "-t%d" % threads, "-c%d" % conns, "--timeout", "10s"]
    if warm:
        subprocess.run(base + ["-d%ds" % warm, url], capture_output=True, timeout=warm + 30)
    out = subprocess.run(base + ["-d%ds" % dur, url], capture_output=True, text=True,
                         timeout=dur + 30)
    m = re.search(r"^Requests/sec:\s*([\d.]+)", out.stdout, re.M)
    return float(m.group(1)) if m else 0.0


# ----------------------------------------------------------------------------
# Figure guards and reply checks.

class guard:
    """Runs one figure; a failure is recorded and the section goes on."""

    def __init__(self, rep, what):
        self.rep, self.what = rep, what

    def __enter__(self):
        return self

    def __exit__(self, et, ev, tb):
        if et is None or not issubclass(et, Exception):
            return False
        self.rep.errors.append("%s: %s" % (self.what, ev))
        log("%s failed: %s" % (self.what, ev))
        return True


def check(rep, what, r):
    bad = r["status"] + r["socket_errors"]
    if bad:
        rep.notes.append("%s: %d of %d replies were errors or non-2xx statuses (%d socket errors)" % (
            what, bad, r["requests"], r["socket_errors"]))
    if r["requests"] and r["status"] >= r["requests"] * 0.5:
        raise RuntimeError("%s: most replies were error statuses" % what)

