#!/usr/bin/env python3
"""Loopback targets for the benchmark: an HTTP origin and a TCP echo server on 127.0.0.1.

HTTP (one request per connection, "Connection: close"):
  GET /small      a 512-byte body
  GET /big?n=N    N bytes (default 1 GiB) of a repeating 4 MiB pseudo-random block
Echo: every byte received is sent back; the connection closes after the peer's end.

Prints one JSON line, {"http": PORT, "echo": PORT}, once both listen; runs until SIGTERM or
SIGINT. Only the standard library.
"""
import asyncio
import json
import random
import resource
import signal
import sys
import urllib.parse

BLOCK = random.Random(7).randbytes(4 << 20)
SMALL = bytes(range(256)) * 2
DEFAULT_BIG = 1 << 30
MAX_HEAD = 16 * 1024


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def serve_http(reader, writer):
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
        if len(head) > MAX_HEAD:
            return
        parts = head.split(b"\r\n", 1)[0].split(b" ")
        target = urllib.parse.urlsplit(parts[1].decode() if len(parts) > 1 else "/")
        if target.path == "/small":
            body_size, chunks = len(SMALL), None
        elif target.path == "/big":
            query = urllib.parse.parse_qs(target.query)
            body_size, chunks = int(query.get("n", [DEFAULT_BIG])[0]), BLOCK
        else:
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            return
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % body_size)
        if chunks is None:
            writer.write(SMALL)
        else:
            view = memoryview(chunks)
            left = body_size
            while left > 0:
                n = min(left, len(view))
                writer.write(view[:n])
                await writer.drain()
                left -= n
        await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
            ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def serve_echo(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def main():
    raise_fd_limit()
    http = await asyncio.start_server(serve_http, "127.0.0.1", 0, backlog=4096,
                                      limit=MAX_HEAD * 2)
    echo = await asyncio.start_server(serve_echo, "127.0.0.1", 0, backlog=4096)
    print(json.dumps({"http": http.sockets[0].getsockname()[1],
                      "echo": echo.sockets[0].getsockname()[1]}), flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    http.close()
    echo.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
