"""bench/run: options, the sections in order, and the report at the end."""

import argparse
import datetime
import os
import resource
import signal
import time
import traceback

from . import backup, catchup, cluster, durability, http, install, lists, micro, queries, scaling, syslog
from .core import BUILD, RESULTS, SECTIONS, Config, finish_work, log, on_signal, stop_all
from .report import Results, write_report
from .tools import build, ensure_tools


def run_sections(cfg, rep):
    """Each section in order with what it needs from those before it; one
    broken section must not lose the others."""
    main = None

    def http_section():
        nonlocal main
        main = http.start_main(cfg, rep)
        http.run(cfg, rep, main)

    steps = {
        "micro": lambda: micro.run(cfg, rep),
        "http": http_section,
        "scaling": lambda: scaling.run(cfg, rep, main),
        "lists": lambda: lists.run(cfg, rep, main),
        "queries": lambda: queries.run(cfg, rep, main.pouch if main else None),
        "cluster": lambda: cluster.run(cfg, rep, main.pouch if main else None),
        "install": lambda: install.run(cfg, rep),
        "backup": lambda: backup.run(cfg, rep),
        "durability": lambda: durability.run(cfg, rep),
        "syslog": lambda: syslog.run(cfg, rep),
        "catchup": lambda: catchup.run_catchup(cfg, rep, cfg.catchup_events or None, cfg.reference_binary),
        "logins": lambda: catchup.run_logins(cfg, rep),
    }
    for name in SECTIONS:
        if name not in cfg.only:
            continue
        log("section " + name)
        t0 = time.monotonic()
        try:
            steps[name]()
        except Exception as e:
            rep.errors.append("section %s: %s" % (name, e))
            log(traceback.format_exc())
        log("section %s took %.0f s" % (name, time.monotonic() - t0))


def main(doc):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="about a second per figure")
    ap.add_argument("--only", default="", help="comma-separated sections: " + ",".join(SECTIONS))
    ap.add_argument("--no-build", action="store_true", help="use build-bench as it is")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--catchup-events", type=int, default=0, metavar="N",
                    help="events the catch-up peer holds (default 500,000; 20,000 with --quick)")
    ap.add_argument("--reference-binary", metavar="PATH",
                    help="catch-up: also time this build's binary (another commit's), side by side")
    ap.add_argument("--ws-upstream", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.ws_upstream:
        http.ws_upstream_main(args.ws_upstream)
        return 0

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))

    cfg = Config(args.quick, args.only.split(",") if args.only else None)
    cfg.catchup_events = max(0, args.catchup_events)
    cfg.reference_binary = os.path.abspath(args.reference_binary) if args.reference_binary else None
    rep = Results()
    started = datetime.datetime.now()
    t_start = time.monotonic()
    try:
        cfg.nginx = ensure_tools()
        if args.no_build and os.path.exists(os.path.join(BUILD, "palimor")):
            cfg.binary = os.path.join(BUILD, "palimor")
        else:
            cfg.binary = build()
        run_sections(cfg, rep)
    finally:
        # The folder goes even when the report fails (a full disk) or a
        # signal cuts the rest short.
        try:
            log("stopping what was started")
            stop_all()
            write_report(cfg, rep, started, time.monotonic() - t_start)
        finally:
            finish_work(cfg.work, args.keep)
    log("wrote " + os.path.join(RESULTS, "REPORT.md"))
    return 0
