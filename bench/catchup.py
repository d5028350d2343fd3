#!/usr/bin/python3
"""Helpers for bench/run's catch-up workloads.

  catchup.py put PORT COUNT BYTES CONNECTIONS PREFIX
      PUTs COUNT bodies of BYTES bytes to 127.0.0.1:PORT at PREFIX<n>, over CONNECTIONS
      keep-alive connections, within 300 s at most. Prints one line:
      "BENCH writes=N ok=N failed=N seconds=S rps=R".
  catchup.py watch DIR PREFIX EXPECTED STALL LIMIT
      Counts the files in DIR whose names start with PREFIX (not the server's temporary upload
      files) every 0.05 s until there are EXPECTED, or none came for STALL
      seconds (once one came, or from the start), or LIMIT seconds passed. Prints one line,
      times in seconds from its start: "BENCH count=N first=T first_count=N last=T".
"""
import http.client
import os
import sys
import threading
import time


def put(port, count, size, connections, prefix):
    body = b"c" * size
    lock = threading.Lock()
    state = {"next": 0, "ok": 0, "failed": 0}
    deadline = time.monotonic() + 300

    def take():
        with lock:
            if state["next"] >= count or time.monotonic() > deadline:
                return None
            state["next"] += 1
            return state["next"]

    def worker():
        conn = None
        while (n := take()) is not None:
            for _ in range(2):  # a connection the server closed is opened again once
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    conn.request("PUT", f"{prefix}{n}", body)
                    response = conn.getresponse()
                    response.read()
                    good = 200 <= response.status < 300
                    if response.getheader("Connection", "").lower() == "close":
                        conn.close()
                        conn = None
                    break
                except (OSError, http.client.HTTPException):
                    if conn is not None:
                        conn.close()
                    conn = None
                    good = False
            with lock:
                state["ok" if good else "failed"] += 1
        if conn is not None:
            conn.close()

    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    done = state["ok"] + state["failed"]
    print(f"BENCH writes={done} ok={state['ok']} failed={state['failed']} "
          f"seconds={seconds:.3f} rps={done / seconds:.1f}", flush=True)


def watch(directory, prefix, expected, stall, limit):
    start = time.monotonic()
    first = last = None
    first_count = count = 0
    while True:
        count = sum(1 for name in os.listdir(directory) if name.startswith(prefix))
        t = time.monotonic() - start
        if count > 0 and first is None:
            first, first_count = t, count
        if count > (0 if last is None else last_count):
            last, last_count = t, count
        if count >= expected or t > limit or t - (last if last is not None else 0) > stall:
            break
        time.sleep(0.05)
    fmt = lambda v: "-" if v is None else f"{v:.3f}"
    print(f"BENCH count={count} first={fmt(first)} first_count={first_count} last={fmt(last)}",
          flush=True)


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "put":
        put(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    elif len(sys.argv) == 7 and sys.argv[1] == "watch":
        watch(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
