"""Section install: remote app install against curl | tar."""

import http.server
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import threading
import time

from .core import must, request
from .servers import Palimor


def run(cfg, rep):
    S = "Remote app install"
    node = Palimor(cfg, rep, "installer").start()
    node.bootstrap()
    srv_dir = os.path.join(cfg.work, "releases")
    os.makedirs(srv_dir, exist_ok=True)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=srv_dir, **kw)

        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    host = "http://127.0.0.1:%d" % httpd.server_address[1]
    sizes = (5,) if cfg.quick else (5, 50)
    peaks = {}
    try:
        for mib in sizes:
            ns = "inst%d" % mib
            archive = os.path.join(srv_dir, ns + ".tar.gz")
            _make_app_archive(archive, ns, mib * 1024 * 1024, 500)
            json.dump({"version": "1.0.0", "download": host + "/" + ns + ".tar.gz", "notes": "",
                       "published": "today"}, open(os.path.join(srv_dir, ns + ".json"), "w"))
            # Reference: the system's tar extracting the same archive (after a download, as ours does).
            ref_times = []
            for _ in range(1 if cfg.quick else 3):
                d = tempfile.mkdtemp(dir=cfg.work)
                t0 = time.monotonic()
                subprocess.run(["sh", "-c", "curl -s %s/%s.tar.gz | tar xzf - -C %s" % (host, ns, d)], check=True)
                ref_times.append(time.monotonic() - t0)
                shutil.rmtree(d)
            base = node.rss_kib()
            peak = [base]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], node.rss_kib())
                    time.sleep(0.002)

            th = threading.Thread(target=sample)
            th.start()
            t0 = time.monotonic()
            must(request("POST", node.url + "/api/admin/apps/install",
                         {"namespace": ns, "source": {"type": "remote", "url": host + "/" + ns + ".json"}},
                         node.auth(), timeout=300), (200,), "remote install")
            took = time.monotonic() - t0
            stop.set()
            th.join()
            peaks[mib] = (peak[0] - base) / 1024
            rep.fig(S, "install of a %d MiB app of 500 files" % mib, took, min(ref_times), "s",
                    "curl | tar xzf of the same archive", ("<=", 1.5, "ratio"),
                    note="peak resident growth %.1f MiB (from %.1f MiB)" % (peaks[mib], base / 1024))
        if 5 in peaks and 50 in peaks:
            rep.fig(S, "peak resident growth, 50 MiB over 5 MiB app", peaks[50], peaks[5], "MiB",
                    "the same for the 5 MiB app", ("<=", 2.0, "ratio"),
                    note="should not grow with the archive's size")
    finally:
        httpd.shutdown()
        node.stop()


def _make_app_archive(path, name, total, files):
    per = total // files
    with tarfile.open(path, "w:gz", compresslevel=1) as tar:
        def add(arc, data):
            ti = tarfile.TarInfo(arc)
            ti.size = len(data)
            ti.mtime = int(time.time())
            tar.addfile(ti, io.BytesIO(data))
        manifest = json.dumps({"name": name, "appVersion": "1.0.0",
                               "frontend": {"type": "static", "path": "web"}}).encode()
        add(name + "/app.json", manifest)
        for i in range(files - 1):
            add("%s/web/f%03d/%04d.bin" % (name, i % 20, i), os.urandom(per))
