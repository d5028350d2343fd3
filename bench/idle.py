#!/usr/bin/python3
"""Holds idle keep-alive connections open for bench/run.

Usage: idle.py PORT COUNT PATH HOLD_SECONDS
Opens COUNT connections to 127.0.0.1:PORT, sends one GET of PATH on each and reads its answer,
so each is an idle keep-alive connection. Prints "ready opened=N", holds them until a line
arrives on standard input (or HOLD_SECONDS pass), then prints "done still_open=N" with the
number the server had not closed, and exits.
"""
import select
import socket
import sys


def read_answer(sock):
    # Reads one response framed by Content-Length; False when the connection ended first.
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        body += chunk
    return True


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: idle.py PORT COUNT PATH HOLD_SECONDS")
    port, count, path, hold = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    socks = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.sendall(request)
        if read_answer(sock):
            socks.append(sock)
        else:
            sock.close()
    print(f"ready opened={len(socks)}", flush=True)
    select.select([sys.stdin], [], [], hold)
    still_open = 0
    for sock in socks:
        sock.setblocking(False)
        try:
            still_open += 1 if sock.recv(1) else 0
        except BlockingIOError:
            still_open += 1  # nothing to read and not closed: still open
        except OSError:
            pass
        sock.close()
    print(f"done still_open={still_open}", flush=True)


if __name__ == "__main__":
    main()
