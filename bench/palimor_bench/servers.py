"""The servers a section starts (ours, nginx, pouchdb-server), the apps and
records they are given, and the raw file-system loop."""

import base64
import datetime
import json
import os
import re
import secrets
import shutil
import subprocess
import time

from .core import (BUILD, PASSWORD, POUCH_BIN, ROOT, USER, free_port, must, parallel_requests, request,
                   rss_kib, start_process, stop_process, taskset, tree_rss_kib, wait_port)


# ----------------------------------------------------------------------------
# nginx.

class Nginx:
    def __init__(self, cfg, name, workers, cpus, servers):
        self.name = name
        self.dir = os.path.join(cfg.work, "nginx-" + name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        tmp = os.path.join(self.dir, "tmp")
        os.makedirs(tmp, exist_ok=True)
        conf = """
worker_processes %(workers)d;
worker_rlimit_nofile 65536;
daemon off;
master_process on;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  types { application/json json; application/octet-stream bin; }
  default_type application/octet-stream;
  client_body_temp_path %(tmp)s/body;
  proxy_temp_path %(tmp)s/proxy;
  fastcgi_temp_path %(tmp)s/fastcgi;
  uwsgi_temp_path %(tmp)s/uwsgi;
  scgi_temp_path %(tmp)s/scgi;
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
%(servers)s
}
""" % {"workers": workers, "dir": self.dir, "tmp": tmp,
       "servers": servers.replace("LISTEN", "listen 127.0.0.1:%d reuseport" % self.port)}
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.log = os.path.join(cfg.logs, "nginx-%s.log" % name)
        self.proc = start_process(taskset(cpus) + [cfg.nginx, "-p", self.dir, "-c", self.conf,
                                                    "-e", os.path.join(self.dir, "error.log")],
                                  self.log)
        wait_port(self.port, self.proc, 15, self.log)
        self.url = "http://127.0.0.1:%d" % self.port

    def rss_kib(self):
        return tree_rss_kib(self.proc.pid)

    def stop(self):
        stop_process(self.proc)


# ----------------------------------------------------------------------------
# Our server.

class Palimor:
    def __init__(self, cfg, rep, name, cpus=None):
        self.cfg, self.rep, self.name, self.cpus = cfg, rep, name, cpus
        self.home = os.path.join(cfg.work, name)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.proc = None
        self.token = None
        self.log = os.path.join(cfg.logs, name + ".log")
        os.makedirs(self.home, exist_ok=True)
        self._preseed_system_app()

    def _preseed_system_app(self):
        # An entry for the bundled admin app, so that start-up does not try to
        # download it: the benchmark stays on the loopback interface.
        src = os.path.join(ROOT, "apps", "system")
        apps_dir = os.path.join(self.home, "apps")
        if not os.path.isdir(src) or os.path.exists(os.path.join(apps_dir, "apps.json")):
            return
        dst = os.path.join(apps_dir, "system")
        shutil.copytree(src, dst)
        manifest = json.load(open(os.path.join(src, "app.json")))
        manifest["namespace"] = "system"
        with open(os.path.join(dst, "app.json"), "w") as f:
            json.dump(manifest, f, indent=2)
        entry = {"name": manifest["name"], "appVersion": manifest["appVersion"], "path": dst,
                 "namespace": "system"}
        if manifest.get("frontend"):
            entry["hasFrontend"] = True
            entry["frontend"] = manifest["frontend"]
        entry["source"] = {"type": "local", "path": src}
        entry["appToken"] = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
        with open(os.path.join(apps_dir, "apps.json"), "w") as f:
            json.dump([entry], f, indent=2)
        os.chmod(os.path.join(apps_dir, "apps.json"), 0o600)

    def start(self, extra_env=None):
        env = dict(os.environ, PALIMOR_HOME=self.home, PALIMOR_ADDR="127.0.0.1:%d" % self.port)
        env.update(extra_env or {})
        self.proc = start_process(taskset(self.cpus) + [self.cfg.binary], self.log, env=env)
        try:
            wait_port(self.port, self.proc, 30, self.log)
        except RuntimeError:
            if "verify installed apps" in open(self.log, errors="replace").read():
                # The preseeded entry was refused: start without it.
                self.rep.notes.append("%s: start-up refused the preseeded system app entry; "
                                      "it then tried its remote install." % self.name)
                shutil.rmtree(os.path.join(self.home, "apps"), ignore_errors=True)
                env = dict(env)
                self.proc = start_process(taskset(self.cpus) + [self.cfg.binary], self.log, env=env)
                wait_port(self.port, self.proc, 60, self.log)
            else:
                raise
        return self

    def stop(self):
        stop_process(self.proc, grace=15)
        self.proc = None

    def rss_kib(self):
        return rss_kib(self.proc.pid) if self.proc else 0

    def auth(self):
        return {"Cookie": "palimor_session=" + self.token}

    def rec_headers(self, app_token):
        return {"Cookie": "palimor_session=" + self.token, "X-App-Token": app_token}

    def bootstrap(self):
        must(request("POST", self.url + "/api/users", {"username": USER, "password": PASSWORD}),
             (201, 401), "create first account")
        return self.login()

    def login(self):
        _, _, body = must(request("POST", self.url + "/api/auth/login",
                                  {"username": USER, "password": PASSWORD}), (200,), "login")
        self.token = json.loads(body)["token"]
        return self.token

    def install(self, path, namespace=None, frontend=None):
        body = {"source": {"type": "local", "path": path}}
        if namespace:
            body["namespace"] = namespace
        if frontend:
            body["frontend"] = frontend
        _, _, b = must(request("POST", self.url + "/api/admin/apps/install", body, self.auth(),
                               timeout=120), (200,), "install app from " + path)
        return json.loads(b)

    def app_token(self, namespace):
        # A browser gets the token as a cookie from the app's frontend.
        try:
            _, headers, _ = request("GET", self.url + "/apps/%s/" % namespace)
            for k, v in headers:
                m = re.match(r"palimor_app_token=([^;]*)", v) if k.lower() == "set-cookie" else None
                if m and m.group(1):
                    return m.group(1)
        except OSError:
            pass
        # Otherwise read it where the operator would: the registry file.
        for entry in json.load(open(os.path.join(self.home, "apps", "apps.json"))):
            if entry.get("namespace") == namespace:
                return entry["appToken"]
        raise RuntimeError("no app token for " + namespace)


def make_bench_app(cfg, web_files):
    """A folder app with a few collections and a static frontend."""
    d = os.path.join(cfg.work, "bench-app")
    if os.path.exists(d):
        return d
    os.makedirs(os.path.join(d, "schemas"))
    os.makedirs(os.path.join(d, "web"))
    collections = ["items", "list1000", "list100", "list10000", "burst", "probe", "catchup",
                   "q100k", "q1000", "q10000", "feed"]
    manifest = {"name": "bench", "appVersion": "1.0.0", "schemaVersion": "1.0.0",
                "collections": {c: "schemas/record.json" for c in collections},
                "frontend": {"type": "static", "path": "web"}}
    schema = {"version": "1", "type": "object",
              "properties": {"title": {"type": "string", "maxLength": 200},
                             "body": {"type": "string"},
                             "n": {"type": "number"},
                             "tags": {"type": "array", "items": {"type": "string"}},
                             "done": {"type": "boolean"}}}
    json.dump(manifest, open(os.path.join(d, "app.json"), "w"), indent=2)
    json.dump(schema, open(os.path.join(d, "schemas", "record.json"), "w"), indent=2)
    for name, data in web_files.items():
        with open(os.path.join(d, "web", name), "wb") as f:
            f.write(data)
    return d


def make_proxy_app(cfg, name, target):
    d = os.path.join(cfg.work, name + "-app")
    os.makedirs(d, exist_ok=True)
    json.dump({"name": name, "appVersion": "1.0.0",
               "frontend": {"type": "reverse-proxy", "path": target}},
              open(os.path.join(d, "app.json"), "w"), indent=2)
    return d


RECORD = {"title": "Weekly planning", "body": "Agenda and notes for the week.", "n": 42,
          "tags": ["work", "planning"], "done": False}


def create_records(node, app_token, collection, n, threads=16, deadline=None):
    res = parallel_requests(node.url, n, threads,
                            lambda i: ("POST", "/api/db/bench/" + collection,
                                       {"data": dict(RECORD, n=i)}, node.rec_headers(app_token)),
                            deadline=deadline)
    bad = [r for r in res if r[0] != 201]
    if bad:
        raise RuntimeError("create in %s: %d failures, first: %d %s" % (
            collection, len(bad), bad[0][0], bad[0][1][:200].decode(errors="replace")))
    return [json.loads(b)["id"] for _, b in res]


def write_record_files(node, collection, n, stamp0=1767225600):
    """n records written straight into the node's data folder, as the store
    writes them: much faster than n requests, and the collection's index
    reads them at its first query."""
    base = os.path.join(node.home, "data", "bench", collection)
    for i in range(n):
        rid = str(__import__("uuid").uuid4())
        clean = rid.replace("-", "")
        d = os.path.join(base, clean[:2], clean[2:4])
        os.makedirs(d, exist_ok=True)
        t = datetime.datetime.fromtimestamp(stamp0 + i, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        rec = {"id": rid, "data": dict(sorted(dict(RECORD, n=i).items())),
               "metadata": {"createdAt": t, "updatedAt": t, "deletedAt": None, "schemaVersion": "1"}}
        with open(os.path.join(d, rid + ".json"), "w") as f:
            f.write(json.dumps(rec, indent=2))


def web_files():
    return {"1k.bin": bytes((i * 7 + 3) % 251 for i in range(1024)),
            "1m.bin": bytes((i * 13 + 5) % 251 for i in range(1024 * 1024))}


class PouchNode:
    def __init__(self, cfg, name, cpus=None):
        self.dir = os.path.join(cfg.work, "pouch-" + name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.log = os.path.join(cfg.logs, "pouch-%s.log" % name)
        self.proc = start_process(taskset(cpus) + [POUCH_BIN, "--host", "127.0.0.1", "--port",
                                                    str(self.port), "--dir", self.dir,
                                                    "--no-stdout-logs"],
                                  self.log, cwd=self.dir)
        wait_port(self.port, self.proc, 60, self.log)
        # It answers before its databases are ready.
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                if request("GET", self.url + "/")[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.1)

    def stop(self):
        stop_process(self.proc)


# ----------------------------------------------------------------------------
# The raw file-system loop (a C++ reference).

def one_record_file(node):
    d = os.path.join(node.home, "data", "bench", "items")
    for root, _, fs in os.walk(d):
        for f in fs:
            if f.endswith(".json"):
                return os.path.join(root, f)
    return None


def raw_fs(cfg, record_bytes, mode="full"):
    """ops/s of raw_fs_bench: "full" (record, log line, state file), "sync"
    (one file written, fdatasync'ed, renamed at a time) or "plain" (the same
    without the flush)."""
    d = os.path.join(cfg.work, "rawfs-%d" % time.time_ns())
    out = subprocess.run([os.path.join(BUILD, "bench", "raw_fs_bench"), d, str(cfg.dur),
                          str(record_bytes), mode], capture_output=True, text=True, check=True,
                         timeout=cfg.dur + 60)
    shutil.rmtree(d, ignore_errors=True)
    return json.loads(out.stdout)["ops_per_s"]
