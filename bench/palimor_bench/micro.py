"""Section micro: the Google Benchmark executables of bench/ and the
installer's own benchmark."""

import json
import os
import re
import subprocess

from .core import BUILD, guard, log


def run(cfg, rep):
    bench_dir = os.path.join(BUILD, "bench")
    exes = sorted(f for f in os.listdir(bench_dir)
                  if f.endswith("_bench") and f != "raw_fs_bench"
                  and os.access(os.path.join(bench_dir, f), os.X_OK))
    min_time = "0.01" if cfg.quick else "0.3"
    if "apps_bench" in exes:
        exes.remove("apps_bench")
        with guard(rep, "micro apps_bench"):
            apps_bench(cfg, rep, os.path.join(bench_dir, "apps_bench"))
    for exe in exes:
        out = os.path.join(cfg.work, exe + ".json")
        log("micro: " + exe)
        try:
            subprocess.run([os.path.join(bench_dir, exe), "--benchmark_format=json",
                            "--benchmark_out=" + out, "--benchmark_out_format=json",
                            "--benchmark_min_time=" + min_time],
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(cfg.logs, exe + ".log"), "w"),
                           timeout=180 if cfg.quick else 420, check=True)
            data = json.load(open(out))
        except (subprocess.SubprocessError, OSError, ValueError) as e:
            rep.errors.append("micro %s: %s" % (exe, e))
            continue
        for b in data.get("benchmarks", []):
            b["_exe"] = exe
            if b.get("run_type") == "aggregate":
                # A repeated benchmark stands for the median of its runs.
                if b.get("aggregate_name") == "median":
                    rep.micro[b["run_name"]] = b
                continue
            if b.get("repetitions", 1) > 1 and b["run_name"] in rep.micro:
                continue  # the median is in already, or comes after
            rep.micro[b["name"] if b.get("repetitions", 1) <= 1 else b["run_name"]] = b
    micro_figures(cfg, rep)


def apps_bench(cfg, rep, exe):
    """The installer's own benchmark prints medians as text lines."""
    log("micro: apps_bench")
    out = subprocess.run([exe, "2" if cfg.quick else "7"], capture_output=True, text=True,
                         timeout=300, check=True).stdout
    rep.notes.append("apps_bench output:<br>" + "<br>".join(l.strip() for l in out.splitlines() if l.strip()))
    S = "Remote app install (bench/apps_bench, in-process)"
    mi = re.search(r"install from loopback release:\s*([\d.]+) ms", out)
    mt = re.search(r"system tar -xzf \(local file\):\s*([\d.]+) ms", out)
    if mi and mt:
        rep.fig(S, "install of a 5 MiB app of 500 files", float(mi.group(1)), float(mt.group(1)), "ms",
                "system tar -xzf of the same archive", ("<=", 1.5, "ratio"))
    rss = dict((m.group(1), float(m.group(2))) for m in
               re.finditer(r"peak RSS, install (\d+) MiB.*?:\s*([\d.]+) MiB", out))
    if "5" in rss and "50" in rss:
        rep.fig(S, "peak resident memory, 50 MiB archive over 5 MiB", rss["50"], rss["5"], "MiB",
                "the same for the 5 MiB archive", ("<=", 1.2, "ratio"), note="fresh process each")


def _seconds(b):
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * unit


def _find(rep, prefix):
    for name, b in rep.micro.items():
        if name == prefix or name.startswith(prefix + "/"):
            if "error_occurred" in b and b["error_occurred"]:
                return None
            return b
    return None


def micro_figures(cfg, rep):
    S = "Schema validation (Google Benchmark)"
    o, r = _find(rep, "BM_OursValid"), _find(rep, "BM_ReferenceValid")
    if o and r:
        rep.fig(S, "validate valid record", 1 / _seconds(o), 1 / _seconds(r), "validations/s",
                "third-party validator (Debian libvalijson-dev)", (">=", 1.0, "ratio"))
    o, r = _find(rep, "BM_OursInvalid"), _find(rep, "BM_ReferenceInvalid")
    if o and r:
        rep.fig(S, "validate invalid record (all errors)", 1 / _seconds(o), 1 / _seconds(r),
                "validations/s", "third-party validator", None)
    o, r = _find(rep, "BM_ValidateValid"), _find(rep, "BM_ValidateValidHandWritten")
    if o and r:
        rep.fig(S, "validate valid record vs hand-written check", 1 / _seconds(o), 1 / _seconds(r),
                "validations/s", "hand-written checks of the same rules", None)

    S = "Replication log (Google Benchmark)"
    o, r = _find(rep, "BM_EventsSince_Ordered"), _find(rep, "BM_EventsSince_CopySortReference")
    if o and r:
        rep.fig(S, "EventsSince near the end of 200,000 events", _seconds(o) * 1e6, _seconds(r) * 1e6,
                "µs/call", "copy-and-sort of the whole history", ("<=", 0.01, "ratio"),
                note="goal: 100 times faster")
    o, r = _find(rep, "BM_AppendLocalEvent"), _find(rep, "BM_AppendBareReference")
    if o and r:
        rep.fig(S, "AppendLocalEvent", 1 / _seconds(o), 1 / _seconds(r), "appends/s",
                "bare append one line + state.json tmp+rename", (">=", 0.7, "ratio"))
    o, r, l = (_find(rep, "BM_StartupLoad"), _find(rep, "BM_StartupReadBytesReference"),
               _find(rep, "BM_StartupReadLinesReference"))
    if o and r:
        rep.fig(S, "start-up load of a compacted log of 200,000 events", _seconds(o) * 1e3, _seconds(r) * 1e3,
                "ms", "reading the same file's bytes in 1 MiB blocks", ("<=", 2.0, "ratio"),
                note="median of 7; %d cores%s" % (cfg.ncpu, "; line by line: %.1f ms" % (_seconds(l) * 1e3)
                                                  if l else ""))
    m = _find(rep, "BM_MemoryPerEvent")
    if m and "bytes_per_event" in m:
        rep.fig(S, "resident memory per event", m["bytes_per_event"], m["line_bytes_per_event"],
                "bytes", "bytes of the event's JSON line", ("<=", 2.0, "ratio"))

    S = "User store (Google Benchmark)"
    t1, t8 = _find(rep, "BM_SessionFromToken/real_time/threads:1"), _find(rep, "BM_SessionFromToken/real_time/threads:8")
    if not t1:
        t1 = _find(rep, "BM_SessionFromToken/threads:1")
        t8 = _find(rep, "BM_SessionFromToken/threads:8")
    if t1 and t8:
        rep.fig(S, "SessionFromToken, 8 threads over 1 thread", t8["items_per_second"],
                t1["items_per_second"], "checks/s", "the same at 1 thread",
                (">=", 4.0, "ratio", (cfg.ncpu >= 8, "n/a (< 8 cores)")),
                note="store of 10,000 sessions; %d cores" % cfg.ncpu)
        rep.series["session_threads"] = [
            (n, _find(rep, "BM_SessionFromToken/real_time/threads:%d" % n) or
             _find(rep, "BM_SessionFromToken/threads:%d" % n)) for n in (1, 2, 4, 8)]
    o, r = _find(rep, "BM_CreateUser"), _find(rep, "BM_BareBcryptHash")
    if o and r:
        rep.fig(S, "CreateUser", _seconds(o) * 1e3, _seconds(r) * 1e3, "ms",
                "bare bcrypt hash at cost 10", ("<=", 1.1, "ratio"))
    o, r = _find(rep, "BM_Authenticate"), _find(rep, "BM_BareBcryptCompare")
    if o and r:
        rep.fig(S, "Authenticate", _seconds(o) * 1e3, _seconds(r) * 1e3, "ms",
                "bare bcrypt check at cost 10", ("<=", 1.1, "ratio"))

    S = "JSON (Google Benchmark)"
    for ours, ref, what in (("BM_ParseOurs", "BM_ParseBoostReference", "parse"),
                            ("BM_WriteOurs", "BM_WriteBoostReference", "write")):
        o, r = _find(rep, ours), _find(rep, ref)
        if o and r:
            rep.fig(S, what, 1 / _seconds(o), 1 / _seconds(r), "ops/s",
                    "the JSON library's own %s" % what, None)
