#!/usr/bin/python3
"""A slow mirror for the benchmarks: a TCP proxy on 127.0.0.1 that forwards every connection to
a real WebDAV server and holds back each answer for a fixed delay before it passes it on.

Usage: slowmirror.py LISTEN_PORT UPSTREAM_PORT DELAY_MS
The delay applies to the first bytes of each answer after the client has sent something, so a
keep-alive client is slowed once per request too. It runs until SIGTERM or SIGINT.
"""
import asyncio
import signal
import sys


async def pipe_requests(reader, writer, state):
    # Client to upstream, at once; marks that the next answer must wait.
    try:
        while data := await reader.read(65536):
            state["pending"] = True
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        if writer.can_write_eof():
            try:
                writer.write_eof()
            except (ConnectionError, OSError):
                pass


async def pipe_answers(reader, writer, state, delay):
    # Upstream to client, each answer held back by the delay.
    try:
        while data := await reader.read(65536):
            if state["pending"]:
                state["pending"] = False
                await asyncio.sleep(delay)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def serve(listen_port, upstream_port, delay):
    async def handle(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
        except OSError:
            client_writer.close()
            return
        state = {"pending": False}
        await asyncio.gather(
            pipe_requests(client_reader, up_writer, state),
            pipe_answers(up_reader, client_writer, state, delay),
        )
        up_writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port, backlog=1024)
    stop = asyncio.get_running_loop().create_future()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    async with server:
        await stop


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: slowmirror.py LISTEN_PORT UPSTREAM_PORT DELAY_MS")
    listen_port, upstream_port, delay_ms = (int(a) for a in sys.argv[1:])
    asyncio.run(serve(listen_port, upstream_port, delay_ms / 1000.0))


if __name__ == "__main__":
    main()
