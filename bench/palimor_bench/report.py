"""The run's results (figures, notes, errors, series) and the report with
its charts."""

import os
import platform
import shutil
import subprocess

from .core import RESULTS, ROOT


class Figure:
    def __init__(self, section, name, ours, ref, unit, ref_name, goal=None, note=""):
        self.section, self.name, self.ours, self.ref = section, name, ours, ref
        self.unit, self.ref_name, self.goal, self.note = unit, ref_name, goal, note
        self.ratio = None
        if ours is not None and ref not in (None, 0):
            self.ratio = ours / ref

    def goal_text(self):
        if not self.goal:
            return "—"
        op, value, on = self.goal[:3]
        sym = {">=": "≥", "<=": "≤", "<": "<"}[op]
        if on == "ratio":
            return "ratio %s %s" % (sym, fmt_num(value))
        return "%s %s %s" % (sym, fmt_num(value), self.unit)

    def met(self):
        if not self.goal:
            return None
        op, value, on = self.goal[:3]
        cond = self.goal[3] if len(self.goal) > 3 else None
        if cond is not None and not cond[0]:
            return cond[1]
        x = self.ratio if on == "ratio" else self.ours
        if x is None:
            return False
        return {"<=": x <= value, ">=": x >= value, "<": x < value}[op]


def fmt_num(x):
    if x is None:
        return "—"
    if isinstance(x, str):
        return x
    a = abs(x)
    if a == 0:
        return "0"
    if a >= 100000:
        return "{:,.0f}".format(x)
    if a >= 100:
        return "{:.0f}".format(x)
    if a >= 10:
        return "{:.1f}".format(x)
    if a >= 1:
        return "{:.2f}".format(x)
    if a >= 0.01:
        return "{:.3f}".format(x)
    return "{:.2g}".format(x)

class Results:
    """What the sections measured, in the order they measured it."""

    __slots__ = ("figures", "notes", "errors", "micro", "series")

    def __init__(self):
        self.figures = []
        self.notes = []
        self.errors = []
        self.micro = {}
        self.series = {}

    def fig(self, *a, **kw):
        f = Figure(*a, **kw)
        self.figures.append(f)
        return f


# ----------------------------------------------------------------------------
# Report and charts.

def write_report(cfg, rep, started, elapsed):
    os.makedirs(RESULTS, exist_ok=True)
    charts = make_charts(cfg, rep)
    cpu_model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    out = []
    out.append("# Benchmark report\n")
    out.append("Written by `bench/run%s` on %s (%.1f minutes), commit %s.\n" % (
        " --quick" if cfg.quick else "", started.strftime("%Y-%m-%d %H:%M"), elapsed / 60, commit or "?"))
    out.append("| Machine | |\n|---|---|")
    out.append("| cores | %d (%s) |" % (cfg.ncpu, cpu_model or "?"))
    out.append("| kernel | %s %s |" % (platform.system(), platform.release()))
    if cfg.server_cpus:
        out.append("| CPU split | servers on CPUs %s, load generators on CPUs %s |" % (
            _cpu_list(cfg.server_cpus), _cpu_list(cfg.load_cpus)))
    else:
        out.append("| CPU split | none (fewer than 4 cores): servers and load share all CPUs |")
    out.append("| our I/O threads / nginx workers | %d / %d |" % (cfg.io_threads, cfg.io_threads))
    out.append("| wrk | %d threads, %d s per run%s |" % (
        cfg.wrk_threads, cfg.dur, ", after a %d s warm-up" % cfg.warm if cfg.warm else ""))
    out.append("")
    out.append("Ratio is always ours / reference. Every reference ran in this same run on this machine.\n")
    met = [f for f in rep.figures if f.goal]
    n_met = sum(1 for f in met if f.met() is True)
    out.append("Goals met: **%d of %d**.\n" % (n_met, len(met)))
    section = None
    out.append("| Figure | Ours | Reference | Ratio | Goal | Met? |")
    out.append("|---|---|---|---|---|---|")
    for f in rep.figures:
        if f.section != section:
            section = f.section
            out.append("| **%s** | | | | | |" % section)
        m = f.met()
        mtxt = "—" if m is None else ("yes" if m is True else ("**no**" if m is False else m))
        ref = "—" if f.ref is None else "%s %s<br>_%s_" % (fmt_num(f.ref), f.unit, f.ref_name)
        name = f.name + ("<br>_%s_" % f.note if f.note else "")
        out.append("| %s | %s %s | %s | %s | %s | %s |" % (
            name, fmt_num(f.ours), f.unit if f.ours is not None else "", ref, fmt_num(f.ratio),
            f.goal_text(), mtxt))
    out.append("")
    for title, fname in charts:
        out.append("![%s](%s)\n" % (title, fname))
    if rep.series.get("scaling"):
        out.append("## Scaling over CPUs\n")
        out.append("| CPUs | record GET req/s | record create req/s | nginx static req/s | GET / nginx |")
        out.append("|---|---|---|---|---|")
        for n, g, c, r in rep.series["scaling"]:
            out.append("| %d | %s | %s | %s | %s |" % (n, fmt_num(g), fmt_num(c), fmt_num(r), fmt_num(g / r if r else None)))
        out.append("")
    if rep.notes or rep.errors:
        out.append("## Notes\n")
        for e in rep.errors:
            out.append("- **Not measured / failed:** %s" % e)
        for n in rep.notes:
            out.append("- %s" % n)
        out.append("")
    if rep.micro:
        out.append("## All Google Benchmark results\n")
        out.append("| Executable | Benchmark | Real time | Items/s | Counters |")
        out.append("|---|---|---|---|---|")
        skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
                "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index",
                "items_per_second", "_exe", "bytes_per_second", "error_occurred", "error_message"}
        for name, b in rep.micro.items():
            counters = ", ".join("%s=%s" % (k, fmt_num(v)) for k, v in b.items()
                                 if k not in skip and isinstance(v, (int, float)))
            out.append("| %s | %s | %s %s | %s | %s |" % (
                b["_exe"], name, fmt_num(b["real_time"]), b.get("time_unit", ""),
                fmt_num(b.get("items_per_second")), counters))
        out.append("")
    with open(os.path.join(RESULTS, "REPORT.md"), "w") as f:
        f.write("\n".join(out) + "\n")


def _cpu_list(cpus):
    return "%d-%d" % (cpus[0], cpus[-1]) if len(cpus) > 1 else str(cpus[0])


def make_charts(cfg, rep):
    if not shutil.which("gnuplot"):
        rep.notes.append("gnuplot is missing: no charts")
        return []
    charts = []
    d = os.path.join(cfg.work, "charts")
    os.makedirs(d, exist_ok=True)

    def plot(name, title, script, data):
        path = os.path.join(d, name + ".dat")
        with open(path, "w") as f:
            f.write(data)
        png = os.path.join(RESULTS, name + ".png")
        gp = ('set terminal pngcairo size 900,480 font "sans,10"\nset output "%s"\nset title "%s"\n'
              'set grid ytics\nset key top left\n' % (png, title)) + script.replace("DATA", path)
        r = subprocess.run(["gnuplot"], input=gp, text=True, capture_output=True)
        if r.returncode == 0:
            charts.append((title, name + ".png"))
        else:
            rep.notes.append("chart %s failed: %s" % (name, r.stderr[-300:]))

    # Every goal as headroom: above 1 is met, below 1 is missed, whatever its direction.
    rows = []
    for f in rep.figures:
        if not f.goal or f.met() not in (True, False):
            continue
        op, value, on = f.goal[:3]
        x = f.ratio if on == "ratio" else f.ours
        if not x or not value:
            continue
        head = x / value if op == ">=" else value / x
        rows.append((f.name.replace('"', "'")[:40], head))
    if rows:
        data = "".join('"%s" %g\n' % (n, h) for n, h in rows)
        plot("goals", "Goals: measured over required (above 1 = met; log scale)",
             'set style fill solid 0.7\nset boxwidth 0.7\nset logscale y\nset format y "%g"\n'
             'set xrange [-0.7:*]\nset offsets 0, 0.7, 0, 0\nset xtics rotate by -40 scale 0 font ",8"\nset bmargin 12\n'
             'set key top right\n'
             'set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2 lw 2 lc rgb "#555555"\n'
             'plot "DATA" using 0:($2>=1?$2:1/0):xtic(1) with boxes title "met" lc rgb "#3a8a3a", '
             '"" using 0:($2<1?$2:1/0) with boxes title "missed" lc rgb "#c03020"\n', data)
    if rep.series.get("scaling"):
        data = "".join("%d %g %g %g\n" % row for row in rep.series["scaling"])
        plot("scaling", "Requests per second over CPUs",
             'set xlabel "CPUs"\nset ylabel "req/s"\nset xtics (1,2,4,8)\nset logscale x 2\n'
             'plot "DATA" using 1:2 with linespoints lw 2 title "record GET", '
             '"" using 1:3 with linespoints lw 2 title "record create", '
             '"" using 1:4 with linespoints lw 2 dt 2 title "nginx static, same size"\n', data)
    if rep.series.get("lists"):
        data = "".join("%d %g %g\n" % (n, m, p) for n, m, p, _ in rep.series["lists"])
        plot("lists", "Record list time over collection size",
             'set logscale xy\nset xlabel "records"\nset ylabel "ms"\n'
             'plot "DATA" using 1:2 with linespoints lw 2 title "median", '
             '"" using 1:3 with linespoints lw 2 dt 2 title "p90"\n', data)
    if rep.series.get("visibility"):
        ours, ref = rep.series["visibility"]
        n = max(len(ours), len(ref))
        data = "".join("%g %s %s\n" % ((i + 0.5) / n * 100, ours[i] if i < len(ours) else "?",
                                       ref[i] if i < len(ref) else "?") for i in range(n))
        plot("visibility", "Single-write visibility on the second node (sorted samples)",
             'set xlabel "percentile"\nset ylabel "seconds"\n'
             'plot "DATA" using 1:2 with linespoints lw 2 title "ours", '
             '"" using 1:3 with linespoints lw 2 title "pouchdb-server"\n', data)
    return charts


