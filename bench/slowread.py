#!/usr/bin/python3
"""Slow readers of one large file through a relay, for bench/run.

Usage: slowread.py PORT COUNT PATH RATE SHA256 LIMIT_SECONDS MARK PID...
Opens COUNT connections to 127.0.0.1:PORT, sends a GET of PATH on each and reads the answer at
about RATE bytes a second, hashing the body. Meanwhile, every 50 ms, adds up the disk blocks of
the regular files that the processes PID... hold open whose path contains MARK (the relay's
temporary files, which are unlinked: only their descriptors show them). Prints one line:
"BENCH readers=N whole=N peak_disk_mib=X seconds=S" (whole: bodies whose SHA-256 matched).
"""
import hashlib
import os
import socket
import sys
import threading
import time


def spill_bytes(pids, mark):
    total = 0
    for pid in pids:
        folder = f"/proc/{pid}/fd"
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            try:
                if mark in os.readlink(path):
                    total += os.stat(path).st_blocks * 512
            except OSError:
                pass
    return total


def reader(port, path, rate, want, deadline, results, index):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    digest = hashlib.sha256()
    head = b""
    length = None
    got = 0
    total = 0
    start = time.monotonic()
    while time.monotonic() < deadline and (length is None or got < length):
        due = start + total / rate
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
        try:
            chunk = sock.recv(64 * 1024)
        except OSError:
            break
        if not chunk:
            break
        total += len(chunk)
        if length is None:
            head += chunk
            if b"\r\n\r\n" not in head:
                continue
            head, _, chunk = head.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
        digest.update(chunk)
        got += len(chunk)
    sock.close()
    results[index] = length is not None and got == length and digest.hexdigest() == want


def main():
    if len(sys.argv) < 9:
        sys.exit("usage: slowread.py PORT COUNT PATH RATE SHA256 LIMIT_SECONDS MARK PID...")
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rate, want, limit, mark = float(sys.argv[4]), sys.argv[5], float(sys.argv[6]), sys.argv[7]
    pids = sys.argv[8:]
    started = time.monotonic()
    deadline = started + limit
    results = [False] * count
    threads = [threading.Thread(target=reader, args=(port, path, rate, want, deadline, results, i))
               for i in range(count)]
    for thread in threads:
        thread.start()
    peak = 0
    while any(thread.is_alive() for thread in threads):
        peak = max(peak, spill_bytes(pids, mark))
        time.sleep(0.05)
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - started
    print(f"BENCH readers={count} whole={sum(results)} peak_disk_mib={peak / 1048576:.1f} "
          f"seconds={seconds:.2f}", flush=True)


if __name__ == "__main__":
    main()
