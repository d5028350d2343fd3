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


COLUMNS = ("direct", "host", "host-ka", "nginx", "nginx-tuned")


def cluster_rows(fig, add, only):
    # Several hosts on one PostgreSQL journal (bench/cluster.sh), each against its peer.
    m = fig.median
    r = ratio(m("putcluster", "host-pg2", "rps"), m("putcluster", "host-sqlite", "rps"))
    add("PUT 64 KiB through two hosts on one PostgreSQL journal (8 connections each)",
        "requests/s", only("host", fig.cell("putcluster", "host-pg2", "rps")),
        f"{fmt_ratio(r, 'one host on the SQLite journal')} "
        f"({fig.cell('putcluster', 'host-sqlite', 'rps')}/s, 16 connections); p99 "
        f"{fig.cell('putcluster', 'host-pg2', 'p99_ms', digits=2)} ms against "
        f"{fig.cell('putcluster', 'host-sqlite', 'p99_ms', digits=2)}; not 2xx "
        f"{fig.cell('putcluster', 'host-pg2', 'non2xx')}", "≥ 0.7× SQLite", met([r and r >= 0.7]))
    w = m("catchuppg", "host", "writes_per_s")
    add("mirror catch-up from the PostgreSQL journal: 10,000 PUTs of 1 KiB written while it was down",
        "writes/s reaching the mirror", only("host", fig.cell("catchuppg", "host", "writes_per_s")),
        (f"{w / 2000:.2f}× target; " if w else "– × target; ") +
        f"{fig.cell('catchuppg', 'host', 'arrived')} of {fig.cell('catchuppg', 'host', 'backlog')} "
        f"arrived; all after {fig.cell('catchuppg', 'host', 'seconds', digits=2)} s; written at "
        f"{fig.cell('catchuppg-load', 'host', 'rps')}/s", "≥ 2,000 writes/s", met([w and w >= 2000]))
    t = m("takeover", "host", "seconds")
    add("the host replaying the mirror killed; writes go on through the other",
        "seconds until the mirror gets writes again", only("host", fig.cell("takeover", "host", "seconds", digits=2)),
        f"{t / 10:.2f}× target" if t else "–", "≤ 10 s", met([t is not None and t <= 10]))


def sync_rows(fig, add, only):
    # Resync and verify through bramblewick-sync and a host, each against rclone in the same run
    # (bench/syncbench.sh). rclone's sync and --download check read a subset of the tree: their
    # figures are rates, and the seconds are scaled to the whole tree.
    m = fig.median

    def rclone_text(workload, key="files_per_s", unit="files/s"):
        return (f"rclone {fig.cell(workload, 'rclone', key)} {unit}"
                + (f" (on {fig.cell(workload, 'rclone', 'files')} files)" if key == "files_per_s" else ""))

    r = ratio(m("resync", "host", "files_per_s"), m("resync", "rclone", "files_per_s"))
    ours = m("resync", "host", "files_per_s")
    add("resync of 10,000 files of 4 KiB in 100 collections onto an empty mirror "
        "(`bramblewick-sync resync`, running host) against `rclone sync`", "files/s",
        only("host", fig.cell("resync", "host", "files_per_s")),
        f"{fmt_ratio(r, 'rclone')}; {rclone_text('resync')}; a new mirror at the host's start "
        f"{fig.cell('resync-start', 'host', 'files_per_s')} files/s",
        "≥ 1,000 files/s and ≥ 10× rclone", met([ours and ours >= 1000, r and r >= 10]))
    g = ratio(m("resync1g", "host", "seconds"), m("resync1g", "rclone", "seconds"))
    add("", "one 1 GiB file, seconds", only("host", fig.cell("resync1g", "host", "seconds", digits=2)),
        f"{fmt_ratio(g, 'rclone')}; rclone {fig.cell('resync1g', 'rclone', 'seconds', digits=2)} s",
        "≤ 1.2× rclone", met([g and g <= 1.2]))
    v = ratio(m("verify", "host", "seconds"), m("verify", "rclone", "seconds"))
    add("`bramblewick-sync verify` of the equal trees against `rclone check`", "seconds",
        only("host", fig.cell("verify", "host", "seconds", digits=2)),
        f"{fmt_ratio(v, 'rclone')}; rclone {fig.cell('verify', 'rclone', 'seconds', digits=2)} s",
        "≤ 1× rclone", met([v and v <= 1]))
    c = ratio(m("verify-content", "host", "files_per_s"), m("verify-content", "rclone", "files_per_s"))
    add("`verify --content` against `rclone check --download`", "files/s",
        only("host", fig.cell("verify-content", "host", "files_per_s")),
        f"{fmt_ratio(c, 'rclone')}; {rclone_text('verify-content')}; ours "
        f"{fig.cell('verify-content', 'host', 'seconds', digits=2)} s for the tree",
        "≥ 5× rclone", met([c and c >= 5]))
    peaks = "; ".join(
        f"{label} {fig.cell(w, 'host', 'hwm_kib', 1 / 1024, 1)} against rclone "
        f"{fig.cell(w, 'rclone', 'hwm_kib', 1 / 1024, 1)}"
        for label, w in (("resync (the host)", "resync"), ("1 GiB", "resync1g"),
                         ("verify", "verify"), ("verify --content", "verify-content")))
    add("", "peak memory (VmHWM, GNU time's maxresident), MiB",
        only("host", fig.cell("resync", "host", "hwm_kib", 1 / 1024, 1)), peaks, "(shown only)", "")


def build_rows(fig):
    rows = []
    m = fig.median

    def add(workload, figure, cells, ratios, target, ok):
        rows.append((workload, figure, *cells, ratios, target, ok))

    def five(workload_key, key, scale=1.0, digits=0):
        return [fig.cell(workload_key, t, key, scale, digits) for t in COLUMNS]

    def only(column, text):
        # One figure in one column, "–" in the others.
        return [text if t == column else "–" for t in COLUMNS]

    def pair_rows(workload, defaults_target=True):
        # The host against nginx with its defaults, the host with KeepAlive against nginx tuned.
        hn = ratio(m(workload, "host", "rps"), m(workload, "nginx", "rps"))
        kt = ratio(m(workload, "host-ka", "rps"), m(workload, "nginx-tuned", "rps"))
        add("", "requests/s, host against nginx with its defaults", [""] * len(COLUMNS),
            fmt_ratio(hn, "nginx"), "≥ 1.2× nginx" if defaults_target else "(shown only)",
            met([hn and hn >= 1.2]) if defaults_target else "")
        add("", "requests/s, host with KeepAlive against nginx tuned", [""] * len(COLUMNS),
            fmt_ratio(kt, "nginx tuned"), "≥ 1.2× nginx tuned", met([kt and kt >= 1.2]))

    # GET 4 KiB
    hd = ratio(m("get4k", "host", "rps"), m("get4k", "direct", "rps"))
    add("GET 4 KiB, 16 connections", "requests/s", five("get4k", "rps"),
        f"host {fmt_ratio(hd, 'direct')}", "host ≥ 0.9× direct", met([hd and hd >= 0.9]))
    pair_rows("get4k")
    add("", "p99 latency, ms", five("get4k", "p99_ms", digits=2),
        fmt_ratio(ratio(m("get4k", "host", "p99_ms"), m("get4k", "direct", "p99_ms")), "direct"),
        "(shown only)", "")

    # GET 1 MiB
    hd = ratio(m("get1m", "host", "rps"), m("get1m", "direct", "rps"))
    add("GET 1 MiB, 16 connections", "requests/s", five("get1m", "rps"),
        f"host {fmt_ratio(hd, 'direct')}", "host ≥ 0.9× direct", met([hd and hd >= 0.9]))
    pair_rows("get1m", defaults_target=False)

    # GET 1 GiB, one connection
    g = ratio(m("get1g", "host", "seconds"), m("get1g", "direct", "seconds"))
    add("GET 1 GiB, one connection (curl)", "seconds",
        [fig.cell("get1g", "direct", "seconds", digits=2), fig.cell("get1g", "host", "seconds", digits=2),
         "–", "–", "–"],
        f"host {fmt_ratio(g, 'direct')}; transfers stopped by the RSS guard: "
        f"{fig.cell('get1g', 'host', 'guarded')}", "host ≤ 2× direct", met([g and g <= 2]))
    p = ratio(m("put1g", "host", "seconds"), m("put1g", "direct", "seconds"))
    add("PUT 1 GiB, one connection (curl)", "seconds",
        [fig.cell("put1g", "direct", "seconds", digits=2), fig.cell("put1g", "host", "seconds", digits=2),
         "–", "–", "–"],
        f"host {fmt_ratio(p, 'direct')}", "host ≤ 1.5× direct", met([p and p <= 1.5]))
    hwm = m("rss4g", "host", "hwm_kib")
    add("four GETs of 1 GiB at once through a fresh host", "host peak RSS (VmHWM), MiB",
        only("host", fig.cell("rss4g", "host", "hwm_kib", 1 / 1024, 1)),
        f"{hwm / 1024 / 160:.2f}× target; {fig.cell('rss4g', 'host', 'whole')} of 4 answers whole "
        f"in {fig.cell('rss4g', 'host', 'seconds', digits=1)} s; stopped by the RSS guard: "
        f"{fig.cell('rss4g', 'host', 'guarded')}" if hwm else "–",
        "≤ 160 MiB", met([hwm and hwm <= 160 * 1024 and m("rss4g", "host", "whole") == 4]))

    # PUT with the fast mirror
    hd = ratio(m("put", "host", "rps"), m("put", "direct", "rps"))
    add("PUT 64 KiB, distinct paths, 16 connections, 1 mirror", "requests/s", five("put", "rps"),
        f"host {fmt_ratio(hd, 'direct')}", "host ≥ 0.8× direct", met([hd and hd >= 0.8]))
    pair_rows("put")
    for key, name in (("p50_ms", "p50 latency, ms"), ("p99_ms", "p99 latency, ms")):
        add("", name, five("put", key, digits=2),
            f"host {fmt_ratio(ratio(m('put', 'host', key), m('put', 'direct', key)), 'direct')}, "
            f"{fmt_ratio(ratio(m('put', 'host', key), m('put', 'nginx', key)), 'nginx')}",
            "(shown only)", "")
    add("", "writes refused by the full queue", only("host", fig.cell("put", "host", "refused")),
        f"of {fig.cell('put', 'host', 'requests')} PUTs; with KeepAlive "
        f"{fig.cell('put', 'host-ka', 'refused')} of {fig.cell('put', 'host-ka', 'requests')}",
        "counted", "reported")
    hs = ratio(m("put", "host-shm", "rps"), m("put", "direct", "rps"))
    add("", "requests/s, host with its spool directory on tmpfs",
        only("host", fig.cell("put", "host-shm", "rps")),
        f"{fmt_ratio(hs, 'direct')}, "
        f"{fmt_ratio(ratio(m('put', 'host-shm', 'rps'), m('put', 'nginx', 'rps')), 'nginx')}; "
        f"p99 {fig.cell('put', 'host-shm', 'p99_ms', digits=2)} ms",
        "(shown only)", "")

    # PUT with and without the journal, in the same repetitions
    j = ratio(m("putjournal", "host-journal", "rps"), m("putjournal", "host", "rps"))
    add("the same PUT load, host with a journal against the same host without", "requests/s",
        only("host", fig.cell("putjournal", "host", "rps")),
        f"with the journal {fig.cell('putjournal', 'host-journal', 'rps')}: {fmt_ratio(j, 'without')}; "
        f"p99 {fig.cell('putjournal', 'host-journal', 'p99_ms', digits=2)} ms against "
        f"{fig.cell('putjournal', 'host', 'p99_ms', digits=2)}; refused "
        f"{fig.cell('putjournal', 'host-journal', 'refused')}", "≥ 0.9× without", met([j and j >= 0.9]))

    # 16 clients on 4 shared paths: writes to one path reach the primary one at a time
    sn = ratio(m("putshared", "host", "rps"), m("putshared", "nginx", "rps"))
    cells = [fig.cell("putshared", t, "rps") if t in ("host", "nginx") else "–" for t in COLUMNS]
    add("PUT 64 KiB, 16 clients writing 4 shared paths", "requests/s", cells,
        f"host {fmt_ratio(sn, 'nginx')}; with the journal {fig.cell('putshared', 'host-journal', 'rps')}; "
        f"p99 {fig.cell('putshared', 'host', 'p99_ms', digits=2)} ms", "(shown only)", "")

    # PUT with the slow mirror
    for key, name in (("p50_ms", "client p50, ms"), ("p99_ms", "client p99, ms")):
        r = ratio(m("putslow", "host", key), m("put", "host", key))
        rn = ratio(m("putslow", "nginx", key), m("put", "nginx", key))
        add("the same PUT load, mirror answering after 200 ms" if key == "p50_ms" else "", name,
            ["–", fig.cell("putslow", "host", key, digits=2), "–", fig.cell("putslow", "nginx", key, digits=2), "–"],
            f"host {r:.2f}× its fast-mirror run; nginx {rn:.2f}× its own" if r and rn else "–",
            "host within 10 % of the fast-mirror run", met([r and r <= 1.10]))
    add("", "requests/s", ["–", fig.cell("putslow", "host", "rps"), "–", fig.cell("putslow", "nginx", "rps"), "–"],
        fmt_ratio(ratio(m("putslow", "host", "rps"), m("put", "host", "rps")), "fast-mirror run"),
        "(shown only)", "")
    refused = m("putslow", "host", "refused")
    add("", "writes refused by the full queue", only("host", fig.cell("putslow", "host", "refused")),
        f"of {fig.cell('putslow', 'host', 'requests')} PUTs; "
        f"{fig.cell('putslow', 'host', 'accepted')} queued", "counted and reported",
        "reported" if refused is not None else "?")

    # Replication drain
    w = m("drain", "host", "writes_per_s")
    add("replication drain after the PUT load (a full queue, built with the mirror stopped)",
        "writes/s reaching the mirror", only("host", fig.cell("drain", "host", "writes_per_s")),
        f"{w / 2000:.2f}× target" if w else "–", "≥ 2000 writes/s", met([w and w >= 2000]))
    add("", "seconds from the mirror's resume until the log shows the last one",
        only("host", fig.cell("drain", "host", "seconds", digits=2)),
        f"{fig.cell('drain', 'host', 'backlog')} writes queued; the first replay arrived after "
        f"{fig.cell('drain', 'host', 'first_replay_seconds', digits=2)} s; mirror errors "
        f"{fig.cell('drain', 'host', 'mirror_errors')}", "(shown only)", "")
    if fig.all("drain-short", "host", "writes_per_s"):
        add("", "writes/s reaching the mirror after a 3 s load (less written to disk before)",
            only("host", fig.cell("drain-short", "host", "writes_per_s")),
            f"the log showed the last after {fig.cell('drain-short', 'host', 'seconds', digits=2)} s",
            "(shown only)", "")
    add("", "writes/s reaching the mirror during the fast-mirror PUT load",
        only("host", fig.cell("put", "host", "replay_writes_per_s")),
        f"client PUTs/s {fig.cell('put', 'host', 'rps')}; mirror errors "
        f"{fig.cell('put', 'host', 'mirror_errors')}", "(shown only)", "")

    # Catch-up after an outage, journal mode
    for workload, title, column, goal in (
            ("catchup", "mirror catch-up: 10,000 PUTs of 1 KiB written while it was down, journal",
             "host", 2000),
            ("drainka", "the same with KeepAlive and the mirror's folder on tmpfs", "host-ka", 5000)):
        w = m(workload, "host", "writes_per_s")
        overall = ratio(m(workload, "host", "backlog"), m(workload, "host", "seconds"))
        add(title, "writes/s reaching the mirror", only(column, fig.cell(workload, "host", "writes_per_s")),
            (f"{w / goal:.2f}× target; " if w else "– × target; ") +
            f"{fig.cell(workload, 'host', 'arrived')} of {fig.cell(workload, 'host', 'backlog')} arrived; "
            f"first after {fig.cell(workload, 'host', 'first_seconds', digits=2)} s, all after "
            f"{fig.cell(workload, 'host', 'seconds', digits=2)} s of the mirror's start "
            f"({f'{overall:,.0f}' if overall else '–'} writes/s overall); metrics pending at the end "
            f"{fig.cell(workload, 'host', 'metrics_pending')}; written at "
            f"{fig.cell(workload + '-load', 'host', 'rps')}/s",
            f"≥ {goal:,} writes/s", met([w and w >= goal]))

    cluster_rows(fig, add, only)

    # Idle connections
    rss = m("idle", "host", "rss_kib")
    add("10,000 idle keep-alive connections held open", "host RSS, MiB",
        only("host", fig.cell("idle", "host", "rss_kib", 1 / 1024, 1)),
        f"{rss / 1024 / 64:.2f}× target; at start {fig.cell('idle', 'host', 'rss_start_kib', 1 / 1024, 1)} MiB"
        if rss else "–", "≤ 64 MiB", met([rss and rss <= 64 * 1024]))
    busy = m("idle", "host", "busy_threads")
    add("", "request threads pinned", only("host", fig.cell("idle", "host", "busy_threads")),
        f"of {fig.cell('idle', 'host', 'threads')} threads; "
        f"{fig.cell('idle', 'host', 'still_open')} connections still open at the end", "0",
        met([busy is not None and busy == 0]))
    add("", "GET 4 KiB requests/s served meanwhile", only("host", fig.cell("idle-served", "host", "rps")),
        f"{fmt_ratio(ratio(m('idle-served', 'host', 'rps'), m('get4k', 'host', 'rps')), 'without them')}; "
        f"errors {fig.cell('idle-served', 'host', 'non2xx')}", "served", "")
    if fig.all("slowread", "host", "peak_disk_mib"):
        slowread_rows(fig, add)
    rows += tls_rows(fig)
    sync_rows(fig, add, only)
    return rows


def tls_rows(fig):
    # HTTPS to the host with KeepAlive against nginx tuned terminating TLS, upstreams in plain
    # HTTP and over HTTPS; the direct column is the HTTPS lighttpd primary itself.
    rows = []
    m = fig.median
    for workload, title in (("tls4k", "GET 4 KiB over HTTPS, 16 connections"),
                            ("tlsput", "PUT 64 KiB over HTTPS, distinct paths, 16 connections")):
        for suffix, upstream in (("", "upstreams in plain HTTP"), ("-up", "upstreams over HTTPS")):
            host, nginx = "host-tls" + suffix, "nginx-tls" + suffix
            r = ratio(m(workload, host, "rps"), m(workload, nginx, "rps"))
            cpu = (f"; relay CPU per request {fig.cell(workload, host, 'relay_cpu_us')} µs against "
                   f"{fig.cell(workload, nginx, 'relay_cpu_us')}; p99 "
                   f"{fig.cell(workload, host, 'p99_ms', digits=2)} ms against "
                   f"{fig.cell(workload, nginx, 'p99_ms', digits=2)}")
            if workload == "tlsput":
                cpu += f"; mirror errors {fig.cell(workload, host, 'mirror_errors')}"
            direct = fig.cell(workload, "direct-tls", "rps") if suffix == "-up" else "–"
            rows.append((title if suffix == "" else "", f"requests/s, {upstream}", direct, "–",
                         fig.cell(workload, host, "rps"), "–", fig.cell(workload, nginx, "rps"),
                         f"host with KeepAlive {fmt_ratio(r, 'nginx tuned')}{cpu}",
                         "≥ 1.2× nginx tuned", met([r and r >= 1.2])))
    return rows


def slowread_rows(fig, add):
    # 20 slow readers of a 64 MiB file: the host with its spill bounded to 16 MiB a connection,
    # nginx with its defaults (temporary files up to 1 GiB a request).
    m = fig.median
    host = m("slowread", "host", "peak_disk_mib")
    cells = ["–", fig.cell("slowread", "host", "peak_disk_mib", digits=1), "–",
             fig.cell("slowread", "nginx", "peak_disk_mib", digits=1), "–"]
    add("20 readers of 64 MiB at 8 MiB/s each (host: --max-spill-per-connection 16MiB)",
        "peak temporary-file disk, MiB", cells,
        f"{fmt_ratio(ratio(host, m('slowread', 'nginx', 'peak_disk_mib')), 'nginx')}; bodies whole: "
        f"host {fig.cell('slowread', 'host', 'whole')}, nginx {fig.cell('slowread', 'nginx', 'whole')} "
        f"of 20; seconds host {fig.cell('slowread', 'host', 'seconds', digits=1)}, nginx "
        f"{fig.cell('slowread', 'nginx', 'seconds', digits=1)}",
        "≤ 20 × 16 MiB, every body whole",
        met([host is not None and host <= 20 * 16.5, m("slowread", "host", "whole") == 20]))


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
        "Five ways to the same lighttpd WebDAV primary, all on 127.0.0.1: **direct**; through "
        "**host**, `bramblewick-host` with its defaults (64 request threads, access log on) and the "
        "module (queue capacity 4096, one lighttpd mirror); through **host KA**, the same with the "
        "upstream keep-alive pool (`<KeepAlive Idle=\"15\">32</KeepAlive>`); through **nginx** "
        "with `proxy_pass` to the primary and `mirror` of the write methods to the same mirror, "
        "default upstream settings, `worker_processes auto`; through **nginx tuned**, the same "
        "with `keepalive 32` in each upstream, `proxy_http_version 1.1`, an empty `Connection` "
        "header and 2 workers (both from bench/nginx.conf.in). Load from wrk, 2 threads, 16 "
        "connections, keep-alive. The slow mirror is bench/slowmirror.py in front of the mirror, "
        "holding back each answer for 200 ms. The 1 GiB GETs are one curl each, of a file the "
        "primary serves from an allocated, unwritten file; a transfer through the host is stopped "
        "when the host's RSS passes 3 GiB. The journal hosts have `<Journal RetryMax=\"1\">` and "
        "`<Metrics>`; for the catch-up their mirror's port has nothing listening while the PUTs "
        "run, then a fresh lighttpd starts there, and the rate is timed from the first file to "
        "reach its folder to the last.",
        "",
        "| workload | figure | direct | host | host KA | nginx | nginx tuned | ratios | target | met? |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        lines.append("| " + " | ".join(row) + " |")
    if fig.all("resync", "rclone", "files"):
        lines += [
            "",
            "Resync and verify (bench/syncbench.sh): the tree is written straight into a lighttpd "
            "primary's folder; a host with `<Journal>` fills its new, empty lighttpd mirror at its "
            "start, then the mirror's folder is emptied behind its back and `bramblewick-sync "
            "resync` asks the running host again: timed from that command to the host's \"the "
            "resync is done\" line (the host looks for requests every 50 ms). rclone (WebDAV to "
            "WebDAV, `vendor=other`, its defaults) syncs onto another empty lighttpd. rclone's "
            "sync and `check --download` read only the tree's first collections (the files count "
            "says how many) to keep the run short: their files/s are compared with ours over the "
            "whole tree. The 1 GiB file is an allocated, unwritten file, copied the same way onto "
            "an emptied mirror: ours from the `bramblewick-sync resync` command to the line, "
            "rclone's as a command.",
        ]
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
                            ("PUT 64 KiB, journal run", "putjournal"), ("PUT, slow mirror", "putslow")):
        for target in ("direct", "host", "host-ka", "host-shm", "host-journal", "nginx", "nginx-tuned"):
            parts = [fig.median(workload, target, k)
                     for k in ("relay_cpu_us", "primary_cpu_us", "mirror_cpu_us")]
            if any(x is None for x in parts):
                continue
            name = {"host-shm": "host, spool on tmpfs", "host-ka": "host with KeepAlive",
                    "host-journal": "host with a journal", "nginx-tuned": "nginx tuned"}.get(target, target)
            lines.append(f"| {label} | {name} | " + " | ".join(f"{x:,.0f}" for x in parts) +
                         f" | {sum(parts):,.0f} |")
    waits = sorted({int(t[len("wait-"):]) for (w, t, _k) in fig.values if w == "waits"})
    if waits:
        lines += [
            "",
            "GET 4 KiB through the host with KeepAlive by `--next-request-wait`, each from a host "
            "of its own in the same run: how long a request thread waits for its client's next "
            "request before it gives the connection back to the event loop (0: at once).",
            "",
            "| wait, µs | requests/s | p99 latency, ms | relay CPU per request, µs |",
            "|---|---|---|---|",
        ]
        for wait in waits:
            target = f"wait-{wait}"
            lines.append(f"| {wait:,} | {fig.cell('waits', target, 'rps')} | "
                         f"{fig.cell('waits', target, 'p99_ms', digits=2)} | "
                         f"{fig.cell('waits', target, 'relay_cpu_us')} |")
    if any(fig.all(w, "host-tls", "rps") for w in ("tls4k", "tlsput")):
        lines += [
            "",
            "The HTTPS rows: the host with `--tls-cert` and KeepAlive against nginx tuned "
            "terminating TLS with the same certificate (bench/nginx-tls.conf.in: a shared session "
            "cache, upstream keep-alive, proxy_http_version 1.1, the same mirror), the upstreams in "
            "plain HTTP or over HTTPS (lighttpd with mod_openssl, certificates verified). wrk keeps "
            "its 16 connections for the whole run, so the handshakes are amortised: these figures "
            "measure the records, not the handshakes.",
        ]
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
            f.write(f'"{label}" ' + " ".join(triple(wl, t, "rps") for t in COLUMNS + ("host-shm",)) + "\n")
    with open(f"{tmp}/lat.dat", "w") as f:
        for label, wl, key in (("p50 fast mirror", "put", "p50_ms"), ("p99 fast mirror", "put", "p99_ms"),
                               ("p50 slow mirror", "putslow", "p50_ms"), ("p99 slow mirror", "putslow", "p99_ms")):
            f.write(f'"{label}" ' + " ".join(triple(wl, t, key) for t in ("direct", "host", "nginx")) + "\n")
    with open(f"{tmp}/drain.dat", "w") as f:
        f.write('"drain after PUT load" ' + triple("drain", "host", "writes_per_s") + "\n")
        if fig.all("drain-short", "host", "writes_per_s"):
            f.write('"after a 3 s PUT load" ' + triple("drain-short", "host", "writes_per_s") + "\n")
        f.write('"catch-up" ' + triple("catchup", "host", "writes_per_s") + "\n")
        f.write('"catch-up, KA, tmpfs" ' + triple("drainka", "host", "writes_per_s") + "\n")
    with open(f"{tmp}/rss.dat", "w") as f:
        f.write('"fresh" ' + triple("idle", "host", "rss_start_kib", 1 / 1024) + "\n")
        f.write('"10,000 idle held" ' + triple("idle", "host", "rss_kib", 1 / 1024) + "\n")
        if fig.all("load", "host", "hwm_kib"):
            f.write('"after the loads" ' + triple("load", "host", "hwm_kib", 1 / 1024) + "\n")
        f.write('"4 GETs of 1 GiB" ' + triple("rss4g", "host", "hwm_kib", 1 / 1024) + "\n")
    drain_top = max([6000] + [1.15 * x for w in ("drain", "drain-short", "catchup", "drainka")
                              for x in fig.all(w, "host", "writes_per_s")])
    rss_top = max([180] + [1.15 * x / 1024 for w in ("load", "rss4g")
                           for x in fig.all(w, "host", "hwm_kib")])
    refused = fig.median("putslow", "host", "refused")
    busy = fig.median("idle", "host", "busy_threads")
    script = f"""
set terminal pngcairo size 1400,1000 font ",10"
set output "{path}"
set datafile missing "-"
set multiplot layout 2,2 title "Bramblewick benchmarks: direct, host and nginx (defaults and tuned) to the same lighttpd primary (median, bars show lowest–highest)"
set style data histograms
set style histogram errorbars gap 1 lw 1
set style fill solid 0.7 border -1
set key top right
set grid ytics
set logscale y
set title "requests/s, 16 connections (log scale)"
plot "{tmp}/rps.dat" using 2:3:4:xtic(1) title "direct" lc rgb "#4c72b0", \\
     "" using 5:6:7 title "host" lc rgb "#dd8452", "" using 8:9:10 title "host KA" lc rgb "#8172b2", \\
     "" using 11:12:13 title "nginx" lc rgb "#55a868", "" using 14:15:16 title "nginx tuned" lc rgb "#64b5cd", \\
     "" using 17:18:19 title "host, spool on tmpfs" lc rgb "#c44e52"
set title "PUT 64 KiB client latency, ms (log scale)"
plot "{tmp}/lat.dat" using 2:3:4:xtic(1) title "direct" lc rgb "#4c72b0", \\
     "" using 5:6:7 title "host" lc rgb "#dd8452", "" using 8:9:10 title "nginx" lc rgb "#55a868"
unset logscale y
set yrange [0:{drain_top:.0f}]
set title sprintf("writes/s reaching the mirror (targets 2000; 5000 with KA, tmpfs); slow mirror: %s refused", "{'%.0f' % refused if refused is not None else '?'}")
set arrow 1 from graph 0, first 2000 to graph 1, first 2000 nohead dt 2 lw 2 lc rgb "red"
set arrow 3 from graph 0, first 5000 to graph 1, first 5000 nohead dt 3 lw 2 lc rgb "red"
plot "{tmp}/drain.dat" using 2:3:4:xtic(1) title "host, writes/s reaching the mirror" lc rgb "#dd8452"
unset arrow 1
unset arrow 3
set yrange [0:{rss_top:.0f}]
set title sprintf("host RSS, MiB (targets 64 idle, 160 under 4 GETs of 1 GiB); threads pinned: %s", "{'%.0f' % busy if busy is not None else '?'}")
set arrow 2 from graph 0, first 64 to graph 1, first 64 nohead dt 2 lw 2 lc rgb "red"
set arrow 4 from graph 0, first 160 to graph 1, first 160 nohead dt 3 lw 2 lc rgb "red"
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
