#!/usr/bin/env python3
"""The benchmark's SOCKS5 client (no authentication, CONNECT only), in three modes.

  ttfb --proxy P --target T --count N
      N requests for /small, one after another, each on a fresh connection through the proxy;
      prints {"median_ms", "p90_ms", "ok"}: time from the start of the connection to the proxy to
      the first byte of the answer.
  idle --proxy P --target T --count N --pid PID
      opens N connections through the proxy to T and leaves them idle; prints the proxy's
      resident memory before, with the connections open and after they closed (VmRSS of PID).
  load --proxy P --target T --count N --bytes B --pid PID
      opens N connections through the proxy to the echo server T, all at the same time, then
      sends B pseudo-random bytes on each and checks that exactly those come back; prints
      {"ok", "failed", "checked_bytes", "seconds", "fds_before", "fds_peak", "fds_after"} where
      fds_after is counted once the proxy's descriptors are back to the baseline, or after 30 s.
      Each connection half-closes after its echo and expects the end back with nothing more;
      with --no-half-close it closes at once instead (AnyTLS carries no half-close: its FIN ends
      the whole stream).

P and T are HOST:PORT on loopback. Every wait is bounded. Only the standard library.
"""
import argparse
import asyncio
import ipaddress
import json
import os
import random
import resource
import statistics
import struct
import sys
import time

STEP_TIMEOUT = 30  # seconds for any one network step


def host_port(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


async def socks_connect(proxy, target):
    """A connection through the proxy to target, with the CONNECT answered."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection(*proxy), STEP_TIMEOUT)
    try:
        host, port = target
        try:
            ip = ipaddress.ip_address(host)
            addr = (b"\x01" if ip.version == 4 else b"\x04") + ip.packed
        except ValueError:
            addr = b"\x03" + bytes([len(host)]) + host.encode()
        writer.write(b"\x05\x01\x00")  # version 5, one method: no authentication
        await writer.drain()
        method = await asyncio.wait_for(reader.readexactly(2), STEP_TIMEOUT)
        if method != b"\x05\x00":
            raise ConnectionError(f"proxy refused the greeting: {method.hex()}")
        writer.write(b"\x05\x01\x00" + addr + struct.pack(">H", port))  # CONNECT
        await writer.drain()
        reply = await asyncio.wait_for(reader.readexactly(4), STEP_TIMEOUT)
        if reply[1] != 0:
            raise ConnectionError(f"proxy refused the connect: reply {reply[1]}")
        atyp = reply[3]
        if atyp == 1:
            rest = 4 + 2
        elif atyp == 4:
            rest = 16 + 2
        elif atyp == 3:
            rest = (await asyncio.wait_for(reader.readexactly(1), STEP_TIMEOUT))[0] + 2
        else:
            raise ConnectionError(f"bad address type {atyp} in the reply")
        await asyncio.wait_for(reader.readexactly(rest), STEP_TIMEOUT)
        return reader, writer
    except BaseException:
        writer.close()
        raise


async def close(writer):
    writer.close()
    try:
        await asyncio.wait_for(writer.wait_closed(), 5)
    except (ConnectionError, asyncio.TimeoutError):
        pass


async def ttfb(args):
    proxy, target = host_port(args.proxy), host_port(args.target)
    request = f"GET /small HTTP/1.1\r\nHost: {args.target}\r\nConnection: close\r\n\r\n".encode()
    times, ok = [], 0
    for _ in range(args.count):
        start = time.perf_counter()
        try:
            reader, writer = await socks_connect(proxy, target)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            continue
        try:
            writer.write(request)
            await writer.drain()
            first = await asyncio.wait_for(reader.read(1), STEP_TIMEOUT)
            if first:
                times.append((time.perf_counter() - start) * 1000)
                rest = await asyncio.wait_for(reader.read(), STEP_TIMEOUT)
                ok += (first + rest).startswith(b"HTTP/1.1 200") and len(rest) >= 512
        except (OSError, asyncio.TimeoutError):
            pass
        finally:
            await close(writer)
    times.sort()
    return {"median_ms": round(statistics.median(times), 3) if times else None,
            "p90_ms": round(times[int(len(times) * 0.9) - 1], 3) if times else None,
            "ok": ok}


async def open_many(proxy, target, count, parallel=100):
    """count connections through the proxy, at most `parallel` being set up at once."""
    gate = asyncio.Semaphore(parallel)

    async def one():
        async with gate:
            try:
                return await socks_connect(proxy, target)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                return None

    return await asyncio.gather(*(one() for _ in range(count)))


async def idle(args):
    proxy, target = host_port(args.proxy), host_port(args.target)
    await asyncio.sleep(1)
    before = status_kib(args.pid, "VmRSS")
    conns = await open_many(proxy, target, args.count)
    opened = [c for c in conns if c]
    await asyncio.sleep(2)  # let every connection settle into its idle state
    during = status_kib(args.pid, "VmRSS")
    for _, writer in opened:
        await close(writer)
    await asyncio.sleep(2)
    after = status_kib(args.pid, "VmRSS")
    return {"opened": len(opened), "rss_before_kib": before, "rss_open_kib": during,
            "rss_after_kib": after,
            "kib_per_conn": round((during - before) / len(opened), 2) if opened else None}


async def load(args):
    proxy, target = host_port(args.proxy), host_port(args.target)
    fds_before = fd_count(args.pid)
    start = time.perf_counter()
    conns = await open_many(proxy, target, args.count)
    fds_peak = fd_count(args.pid)

    async def exchange(index, conn):
        if conn is None:
            return 0
        reader, writer = conn
        payload = random.Random(index).randbytes(args.bytes)
        sender = None
        try:
            # Send and receive at the same time: the proxy's buffers need not hold it all.
            async def send():
                writer.write(payload)
                await writer.drain()

            sender = asyncio.ensure_future(send())
            echoed = await asyncio.wait_for(reader.readexactly(len(payload)), STEP_TIMEOUT * 2)
            await asyncio.wait_for(sender, STEP_TIMEOUT)
            if args.no_half_close:
                return len(payload) if echoed == payload else 0
            # Then our end: the echo server ends too, and nothing more may arrive.
            writer.write_eof()
            tail = await asyncio.wait_for(reader.read(), STEP_TIMEOUT)
            return len(payload) if echoed == payload and not tail else 0
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return 0
        finally:
            if sender is not None and not sender.done():
                sender.cancel()
            await close(writer)

    results = await asyncio.gather(*(exchange(i, c) for i, c in enumerate(conns)))
    seconds = time.perf_counter() - start
    ok = sum(1 for r in results if r)
    # The proxy closes its side of each connection asynchronously: wait for the baseline.
    fds_after = fd_count(args.pid)
    deadline = time.monotonic() + 30
    while fds_after > fds_before and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
        fds_after = fd_count(args.pid)
    return {"ok": ok, "failed": args.count - ok, "checked_bytes": sum(results),
            "seconds": round(seconds, 3), "fds_before": fds_before, "fds_peak": fds_peak,
            "fds_after": fds_after}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["ttfb", "idle", "load"])
    parser.add_argument("--proxy", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--bytes", type=int, default=65536)
    parser.add_argument("--pid", type=int)
    parser.add_argument("--no-half-close", action="store_true",
                        help="load: close once the echo is checked, without half-closing first"
                             " (for protocols that carry no half-close, such as AnyTLS)")
    args = parser.parse_args()
    if args.mode in ("idle", "load") and not args.pid:
        parser.error("--pid is required for " + args.mode)
    raise_fd_limit()
    result = asyncio.run({"ttfb": ttfb, "idle": idle, "load": load}[args.mode](args))
    print(json.dumps(result))


if __name__ == "__main__":
    sys.exit(main())
