#!/usr/bin/python3
"""Turns the raw figures of bench/run (results.tsv: workload, target, repetition, key, value)
into report.md, a table of every figure against its target with median and spread, and
report.png, a gnuplot plot of the same figures. bench/findings.md, when present, is appended.
"""
import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys
import tempfile
from collections import defaultdict


def load(path):
    # Figures as floats by (workload, target, key); the "meta" lines as texts by key.
    values = defaultdict(list)
    meta = {}
    with open(path) as f:
        for line in f:
            workload, target, _rep, key, value = line.rstrip("\n").split("\t")
            if workload == "meta":
                meta[key] = value
                continue
            try:
                values[(workload, target, key)].append(float(value))
            except ValueError:
                pass
    return values, meta


class Figures:
    def __init__(self, values):
        self.values = values

    def all(self, workload, target, key):
        return self.values.get((workload, target, key), [])

    def median(self, workload, target, key):
        v = self.all(workload, target, key)
        return statistics.median(v) if v else None

    def cell(self, workload, target, key, scale=1.0, digits=0):
        v = [x * scale for x in self.all(workload, target, key)]
        if not v:
            return "–"
        med = f"{statistics.median(v):,.{digits}f}"
        if len(v) == 1:
            return med
        return f"{med} ({min(v):,.{digits}f}–{max(v):,.{digits}f})"


def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def fmt_ratio(r, against):
    return f"{r:.2f}× {against}" if r is not None else f"– × {against}"


def met(flags):
    if any(f is None for f in flags):
        return "?"
    return "yes" if all(flags) else "**no**"


def build_rows(fig):
    rows = []
    m = fig.median

    def add(workload, figure, cells, ratios, target, ok):
        rows.append((workload, figure, *cells, ratios, target, ok))

    def three(workload_key, key, scale=1.0, digits=0):
        return [fig.cell(workload_key, t, key, scale, digits) for t in ("direct", "host", "nginx")]

    # GET 4 KiB
    hd = ratio(m("get4k", "host", "rps"), m("get4k", "direct", "rps"))
    hn = ratio(m("get4k", "host", "rps"), m("get4k", "nginx", "rps"))
    add("GET 4 KiB, 16 connections", "requests/s", three("get4k", "rps"),
        f"{fmt_ratio(hd, 'direct')}, {fmt_ratio(hn, 'nginx')}", "≥ 0.9× direct, ≥ 1.2× nginx",
        met([hd and hd >= 0.9, hn and hn >= 1.2]))
    add("", "p99 latency, ms", three("get4k", "p99_ms", digits=2),
        fmt_ratio(ratio(m("get4k", "host", "p99_ms"), m("get4k", "direct", "p99_ms")), "direct"),
        "(shown only)", "")

    # GET 1 MiB
    hd = ratio(m("get1m", "host", "rps"), m("get1m", "direct", "rps"))
    hn = ratio(m("get1m", "host", "rps"), m("get1m", "nginx", "rps"))
    add("GET 1 MiB, 16 connections", "requests/s", three("get1m", "rps"),
        f"{fmt_ratio(hd, 'direct')}, {fmt_ratio(hn, 'nginx')}", "≥ 0.9× direct",
        met([hd and hd >= 0.9]))

    # PUT with the fast mirror
    hd = ratio(m("put", "host", "rps"), m("put", "direct", "rps"))
    hn = ratio(m("put", "host", "rps"), m("put", "nginx", "rps"))
    add("PUT 64 KiB, distinct paths, 16 connections, 1 mirror", "requests/s", three("put", "rps"),
        f"{fmt_ratio(hd, 'direct')}, {fmt_ratio(hn, 'nginx')}", "≥ 0.8× direct, ≥ 1.2× nginx",
        met([hd and hd >= 0.8, hn and hn >= 1.2]))
    for key, name in (("p50_ms", "p50 latency, ms"), ("p99_ms", "p99 latency, ms")):
        add("", name, three("put", key, digits=2),
            f"{fmt_ratio(ratio(m('put', 'host', key), m('put', 'direct', key)), 'direct')}, "
            f"{fmt_ratio(ratio(m('put', 'host', key), m('put', 'nginx', key)), 'nginx')}",
            "(shown only)", "")
    add("", "writes refused by the full queue", ["–", fig.cell("put", "host", "refused"), "–"],
        f"of {fig.cell('put', 'host', 'requests')} PUTs", "counted", "reported")
    hs = ratio(m("put", "host-shm", "rps"), m("put", "direct", "rps"))
    add("", "requests/s, host with its spool directory on tmpfs",
        ["–", fig.cell("put", "host-shm", "rps"), "–"],
        f"{fmt_ratio(hs, 'direct')}, "
        f"{fmt_ratio(ratio(m('put', 'host-shm', 'rps'), m('put', 'nginx', 'rps')), 'nginx')}; "
        f"p99 {fig.cell('put', 'host-shm', 'p99_ms', digits=2)} ms",
        "(shown only)", "")

    # PUT with the slow mirror
    for key, name in (("p50_ms", "client p50, ms"), ("p99_ms", "client p99, ms")):
        r = ratio(m("putslow", "host", key), m("put", "host", key))
        rn = ratio(m("putslow", "nginx", key), m("put", "nginx", key))
        add("the same PUT load, mirror answering after 200 ms" if key == "p50_ms" else "", name,
            ["–", fig.cell("putslow", "host", key, digits=2), fig.cell("putslow", "nginx", key, digits=2)],
            f"host {r:.2f}× its fast-mirror run; nginx {rn:.2f}× its own" if r and rn else "–",
            "host within 10 % of the fast-mirror run", met([r and r <= 1.10]))
    add("", "requests/s", ["–", fig.cell("putslow", "host", "rps"), fig.cell("putslow", "nginx", "rps")],
        fmt_ratio(ratio(m("putslow", "host", "rps"), m("put", "host", "rps")), "fast-mirror run"),
        "(shown only)", "")
    refused = m("putslow", "host", "refused")
    add("", "writes refused by the full queue", ["–", fig.cell("putslow", "host", "refused"), "–"],
        f"of {fig.cell('putslow', 'host', 'requests')} PUTs; "
        f"{fig.cell('putslow', 'host', 'accepted')} queued", "counted and reported",
        "reported" if refused is not None else "?")

    # Replication drain
    w = m("drain", "host", "writes_per_s")
    add("replication drain after the PUT load (a full queue, built with the mirror stopped)",
        "writes/s reaching the mirror", ["–", fig.cell("drain", "host", "writes_per_s"), "–"],
        f"{w / 2000:.2f}× target" if w else "–", "≥ 2000 writes/s", met([w and w >= 2000]))
    add("", "seconds from the mirror's resume until the log shows the last one",
        ["–", fig.cell("drain", "host", "seconds", digits=2), "–"],
        f"{fig.cell('drain', 'host', 'backlog')} writes queued; the first replay arrived after "
        f"{fig.cell('drain', 'host', 'first_replay_seconds', digits=2)} s; mirror errors "
        f"{fig.cell('drain', 'host', 'mirror_errors')}", "(shown only)", "")
    if fig.all("drain-short", "host", "writes_per_s"):
        add("", "writes/s reaching the mirror after a 3 s load (less written to disk before)",
            ["–", fig.cell("drain-short", "host", "writes_per_s"), "–"],
            f"the log showed the last after {fig.cell('drain-short', 'host', 'seconds', digits=2)} s",
            "(shown only)", "")
    add("", "writes/s reaching the mirror during the fast-mirror PUT load",
        ["–", fig.cell("put", "host", "replay_writes_per_s"), "–"],
        f"client PUTs/s {fig.cell('put', 'host', 'rps')}; mirror errors "
        f"{fig.cell('put', 'host', 'mirror_errors')}", "(shown only)", "")

    # Idle connections
    rss = m("idle", "host", "rss_kib")
    add("1000 idle keep-alive connections held open", "host RSS, MiB",
        ["–", fig.cell("idle", "host", "rss_kib", 1 / 1024, 1), "–"],
        f"{rss / 1024 / 64:.2f}× target; at start {fig.cell('idle', 'host', 'rss_start_kib', 1 / 1024, 1)} MiB"
        if rss else "–", "≤ 64 MiB", met([rss and rss <= 64 * 1024]))
    busy = m("idle", "host", "busy_threads")
    add("", "request threads pinned", ["–", fig.cell("idle", "host", "busy_threads"), "–"],
        f"of {fig.cell('idle', 'host', 'threads')} threads; "
        f"{fig.cell('idle', 'host', 'still_open')} connections still open at the end", "0",
        met([busy is not None and busy == 0]))
    add("", "GET 4 KiB requests/s served meanwhile", ["–", fig.cell("idle-served", "host", "rps"), "–"],
        f"{fmt_ratio(ratio(m('idle-served', 'host', 'rps'), m('get4k', 'host', 'rps')), 'without them')}; "
        f"errors {fig.cell('idle-served', 'host', 'non2xx')}", "served", "")
    return rows


def write_markdown(path, rows, meta, fig):
    lines = ["# Bramblewick benchmarks", ""]
    lines += [
        f"Run on {datetime.date.today().isoformat()}, {platform.system()} {platform.release()}, "
        f"{os.cpu_count()} cores shared with other work. Load average (1, 5, 15 min) at the start "
        f"{meta.get('load_start', '?')}, at the end {meta.get('load_end', '?')}. Each figure is "
        f"the median of {meta.get('reps', '?')} run(s) of {meta.get('duration', '?')} s, with the "
        f"lowest and highest in brackets. Tools: {meta.get('versions', '?')}.",
        "",
    ]
    if meta.get("note"):
        lines += [meta["note"], ""]
    lines += [
        "Three ways to the same lighttpd WebDAV primary, all on 127.0.0.1: **direct**; through "
        "**host**, `bramblewick-host` with its defaults (64 request threads, access log on) and the "
        "module (queue capacity 4096, one lighttpd mirror); through **nginx** with `proxy_pass` "
        "to the primary and `mirror` of the write methods to the same mirror, default upstream "
        "settings, `worker_processes auto` (bench/nginx.conf.in). Load from wrk, 2 threads, 16 "
        "connections, keep-alive. The slow mirror is bench/slowmirror.py in front of the mirror, "
        "holding back each answer for 200 ms.",
        "",
        "| workload | figure | direct | host | nginx | ratios | target | met? |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        lines.append("| " + " | ".join(row) + " |")
    lines += [
        "",
        "CPU time per request, µs (median), from /proc of each process over the same runs: the "
        "relay (host or nginx, all threads or workers), the primary and the mirror lighttpd. For "
        "the PUTs through the host it includes the replays that followed the load.",
        "",
        "| workload | path | relay | primary | mirror | total |",
        "|---|---|---|---|---|---|",
    ]
    for label, workload in (("GET 4 KiB", "get4k"), ("GET 1 MiB", "get1m"), ("PUT 64 KiB", "put"),
                            ("PUT, slow mirror", "putslow")):
        for target in ("direct", "host", "host-shm", "nginx"):
            parts = [fig.median(workload, target, k)
                     for k in ("relay_cpu_us", "primary_cpu_us", "mirror_cpu_us")]
            if any(x is None for x in parts):
                continue
            name = "host, spool on tmpfs" if target == "host-shm" else target
            lines.append(f"| {label} | {name} | " + " | ".join(f"{x:,.0f}" for x in parts) +
                         f" | {sum(parts):,.0f} |")
    hwm = fig.median("load", "host", "hwm_kib")
    if hwm:
        lines += ["", f"Peak RSS of the host that served all the load runs: {hwm / 1024:.1f} MiB."]
    lines += ["", "![the figures above](report.png)", ""]
    findings = os.path.join(os.path.dirname(os.path.abspath(__file__)), "findings.md")
    if os.path.exists(findings):
        with open(findings) as f:
            lines += [f.read().rstrip("\n"), ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def write_plot(path, fig):
    tmp = tempfile.mkdtemp(prefix="bench-plot.")

    def triple(workload, target, key, scale=1.0):
        v = [x * scale for x in fig.all(workload, target, key)]
        if not v:
            return "- - -"
        return f"{statistics.median(v):.4g} {min(v):.4g} {max(v):.4g}"

    with open(f"{tmp}/rps.dat", "w") as f:
        for label, wl in (("GET 4 KiB", "get4k"), ("GET 1 MiB", "get1m"), ("PUT 64 KiB", "put"),
                          ("PUT, slow mirror", "putslow")):
            f.write(f'"{label}" ' + " ".join(triple(wl, t, "rps") for t in ("direct", "host", "nginx", "host-shm")) + "\n")
    with open(f"{tmp}/lat.dat", "w") as f:
        for label, wl, key in (("p50 fast mirror", "put", "p50_ms"), ("p99 fast mirror", "put", "p99_ms"),
                               ("p50 slow mirror", "putslow", "p50_ms"), ("p99 slow mirror", "putslow", "p99_ms")):
            f.write(f'"{label}" ' + " ".join(triple(wl, t, key) for t in ("direct", "host", "nginx")) + "\n")
    with open(f"{tmp}/drain.dat", "w") as f:
        f.write('"after the 10 s PUT load" ' + triple("drain", "host", "writes_per_s") + "\n")
        if fig.all("drain-short", "host", "writes_per_s"):
            f.write('"after a 3 s PUT load" ' + triple("drain-short", "host", "writes_per_s") + "\n")
    with open(f"{tmp}/rss.dat", "w") as f:
        f.write('"fresh" ' + triple("idle", "host", "rss_start_kib", 1 / 1024) + "\n")
        f.write('"1000 idle held" ' + triple("idle", "host", "rss_kib", 1 / 1024) + "\n")
        if fig.all("load", "host", "hwm_kib"):
            f.write('"peak after the loads" ' + triple("load", "host", "hwm_kib", 1 / 1024) + "\n")
    drain_top = max([2500] + [1.15 * x for x in fig.all("drain", "host", "writes_per_s") +
                              fig.all("drain-short", "host", "writes_per_s")])
    rss_top = max([80] + [1.15 * x / 1024 for x in fig.all("load", "host", "hwm_kib")])
    refused = fig.median("putslow", "host", "refused")
    busy = fig.median("idle", "host", "busy_threads")
    script = f"""
set terminal pngcairo size 1400,1000 font ",10"
set output "{path}"
set datafile missing "-"
set multiplot layout 2,2 title "Bramblewick benchmarks: direct, host and nginx to the same lighttpd primary (median, bars show lowest–highest)"
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.7 border -1
set key top right
set grid ytics
set logscale y
set title "requests/s, 16 connections (log scale)"
plot "{tmp}/rps.dat" using 2:3:4:xtic(1) title "direct" lc rgb "#4c72b0", \\
     "" using 5:6:7 title "host" lc rgb "#dd8452", "" using 8:9:10 title "nginx" lc rgb "#55a868", \\
     "" using 11:12:13 title "host, spool on tmpfs" lc rgb "#c44e52"
set title "PUT 64 KiB client latency, ms (log scale)"
plot "{tmp}/lat.dat" using 2:3:4:xtic(1) title "direct" lc rgb "#4c72b0", \\
     "" using 5:6:7 title "host" lc rgb "#dd8452", "" using 8:9:10 title "nginx" lc rgb "#55a868"
unset logscale y
set yrange [0:{drain_top:.0f}]
set title sprintf("replication drain after the PUT load (target 2000 writes/s); slow mirror: %s writes refused by the full queue", "{'%.0f' % refused if refused is not None else '?'}")
set arrow 1 from graph 0, first 2000 to graph 1, first 2000 nohead dt 2 lw 2 lc rgb "red"
plot "{tmp}/drain.dat" using 2:3:4:xtic(1) title "host, writes/s, 4096 queued" lc rgb "#dd8452"
unset arrow 1
set yrange [0:{rss_top:.0f}]
set title sprintf("host RSS, MiB (target 64 MiB); request threads pinned: %s", "{'%.0f' % busy if busy is not None else '?'}")
set arrow 2 from graph 0, first 64 to graph 1, first 64 nohead dt 2 lw 2 lc rgb "red"
plot "{tmp}/rss.dat" using 2:3:4:xtic(1) title "host" lc rgb "#dd8452"
unset multiplot
"""
    with open(f"{tmp}/plot.gp", "w") as f:
        f.write(script)
    # A partial run (bench/run --only) leaves panels without data; gnuplot then stops early.
    if subprocess.run(["gnuplot", f"{tmp}/plot.gp"], stderr=subprocess.DEVNULL).returncode != 0:
        print(f"report.py: {path} is incomplete: some panels have no figures", file=sys.stderr)
    for name in os.listdir(tmp):
        os.unlink(os.path.join(tmp, name))
    os.rmdir(tmp)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--results", required=True, help="results.tsv written by bench/run")
    p.add_argument("--out", required=True, help="directory for report.md and report.png")
    args = p.parse_args()
    values, meta = load(args.results)
    fig = Figures(values)
    rows = build_rows(fig)
    write_markdown(os.path.join(args.out, "report.md"), rows, meta, fig)
    write_plot(os.path.join(args.out, "report.png"), fig)


if __name__ == "__main__":
    main()
