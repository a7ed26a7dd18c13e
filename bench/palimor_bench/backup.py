"""Section backup: online backup against tar czf of the same home."""

import re
import statistics
import subprocess
import threading
import time

from .core import request, taskset
from .servers import Palimor, create_records, make_bench_app, write_record_files


def run(cfg, rep):
    S = "Online backup"
    n = 20000 if cfg.quick else 100000
    node = Palimor(cfg, rep, "backup", cfg.server_cpus).start()
    try:
        node.bootstrap()
        app = make_bench_app(cfg, {"index.html": b"<p>bench</p>"})
        node.install(app, "bench")
        write_record_files(node, "items", n)
        app_token = node.app_token("bench")
        reps = 1 if cfg.quick else 3
        ours, ref, size = [], [], 0
        for _ in range(reps):
            t0 = time.perf_counter()
            st, _, body = request("POST", node.url + "/api/admin/backup", headers=node.auth(), timeout=600)
            ours.append(time.perf_counter() - t0)
            if st != 200:
                raise RuntimeError("backup: status %d %s" % (st, body[:200]))
            size = len(body)
            t0 = time.perf_counter()
            tar = subprocess.run(taskset(cfg.server_cpus) + ["tar", "czf", "-", "-C", node.home,
                                 "--exclude=./.backup-spool", "."], stdout=subprocess.PIPE, check=True)
            ref.append(time.perf_counter() - t0)
        rep.fig(S, "backup of %s records" % "{:,}".format(n), statistics.median(ours) * 1000,
                statistics.median(ref) * 1000, "ms", "tar czf", ("<=", 1.5, "ratio"),
                note="%d MiB archive (tar: %d MiB); median of %d" % (size >> 20, len(tar.stdout) >> 20, reps))

        # The pause of writes while creates keep coming from 8 clients.
        def burst():
            try:
                create_records(node, app_token, "burst", 100000, threads=8, deadline=8)
            except RuntimeError:
                pass  # the node stops under it at the end of the section
        writer = threading.Thread(target=burst, daemon=True)
        writer.start()
        time.sleep(1)
        before = open(node.log, errors="replace").read().count("writes paused")
        st, _, body = request("POST", node.url + "/api/admin/backup", headers=node.auth(), timeout=600)
        if st != 200:
            raise RuntimeError("backup under writes: status %d %s" % (st, body[:200]))
        pauses = [int(m) for m in re.findall(r"writes paused (\d+) ms", open(node.log, errors="replace").read())]
        rep.fig(S, "write pause of a backup during 8 writing clients", pauses[before] if len(pauses) > before else None,
                None, "ms", "—", ("<=", 100, "ours"), note="as the node logs it")
    finally:
        node.stop()
