#!/usr/bin/env python3
"""A gRPC tunnel server for tests, on a general gRPC library (python3-grpcio).

Serves the method "Tun" of one service as a bidirectional stream of raw messages; each message is
a protobuf with field 1 (bytes) holding a piece of the tunnelled byte stream. Inside the tunnel:

  --mode echo   every byte is sent back;
  --mode vless  a VLESS request (version 0, one of --user ids, no addons, TCP command) names a
                destination on loopback; the server answers 00 00 and relays to it.

--abort-after N ends each tunnel with an error status once N bytes went downstream (a node that
breaks one stream). Listens on 127.0.0.1:--port with TLS (ALPN h2).
"""
import argparse
import concurrent.futures
import socket
import sys
import threading

import grpc


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(b, i):
    shift = value = 0
    while True:
        if i >= len(b) or shift > 63:
            raise ValueError("truncated varint")
        c = b[i]
        i += 1
        value |= (c & 0x7F) << shift
        if c < 0x80:
            return value, i
        shift += 7


def decode_hunk(msg):
    out = bytearray()
    i = 0
    while i < len(msg):
        key, i = read_varint(msg, i)
        wire = key & 7
        if wire == 0:
            _, i = read_varint(msg, i)
        elif wire == 2:
            n, i = read_varint(msg, i)
            if key >> 3 == 1:
                out += msg[i:i + n]
            i += n
        elif wire == 1:
            i += 8
        elif wire == 5:
            i += 4
        else:
            raise ValueError("wire type %d" % wire)
    return bytes(out)


def encode_hunk(data):
    return b"\x0a" + varint(len(data)) + data


class Tunnel:
    def __init__(self, args):
        self.args = args
        self.users = {bytes.fromhex(u.replace("-", "")) for u in args.user}

    def tun(self, requests, context):
        pieces = (decode_hunk(m) for m in requests)
        if self.args.mode == "echo":
            sent = 0
            for piece in pieces:
                sent += len(piece)
                if self.args.abort_after and sent > self.args.abort_after:
                    context.abort(grpc.StatusCode.UNAVAILABLE, "abort after %d" % self.args.abort_after)
                yield encode_hunk(piece)
            return
        yield from self.vless(pieces, context)

    def vless(self, pieces, context):
        buf = b""
        for piece in pieces:
            buf += piece
            if len(buf) >= 22:
                break
        if len(buf) < 22 or buf[0] != 0 or buf[1:17] not in self.users or buf[17] != 0:
            context.abort(grpc.StatusCode.PERMISSION_DENIED, "invalid request")
        i = 18
        # Read until the address is complete.
        def need(n):
            nonlocal buf
            while len(buf) < n:
                buf += next(pieces)
        need(i + 4)
        cmd = buf[i]
        port = int.from_bytes(buf[i + 1:i + 3], "big")
        atype = buf[i + 3]
        i += 4
        if cmd != 1:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "command")
        if atype == 1:
            need(i + 4)
            host = socket.inet_ntop(socket.AF_INET, buf[i:i + 4])
            i += 4
        elif atype == 2:
            need(i + 1)
            n = buf[i]
            need(i + 1 + n)
            host = buf[i + 1:i + 1 + n].decode()
            i += 1 + n
        elif atype == 3:
            need(i + 16)
            host = socket.inet_ntop(socket.AF_INET6, buf[i:i + 16])
            i += 16
        else:
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "address type")
        if host not in ("127.0.0.1", "localhost", "::1"):
            context.abort(grpc.StatusCode.PERMISSION_DENIED, "only loopback destinations")
        conn = socket.create_connection((host, port), timeout=10)
        conn.settimeout(None)
        rest = buf[i:]

        def uplink():
            try:
                if rest:
                    conn.sendall(rest)
                for piece in pieces:
                    conn.sendall(piece)
                conn.shutdown(socket.SHUT_WR)
            except Exception:
                pass

        threading.Thread(target=uplink, daemon=True).start()
        yield encode_hunk(b"\x00\x00")
        sent = 0
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                sent += len(data)
                if self.args.abort_after and sent > self.args.abort_after:
                    context.abort(grpc.StatusCode.UNAVAILABLE, "abort after %d" % self.args.abort_after)
                yield encode_hunk(data)
        finally:
            conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("--mode", choices=["echo", "vless"], default="echo")
    p.add_argument("--user", action="append", default=[])
    p.add_argument("--abort-after", type=int, default=0)
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    tunnel = Tunnel(args)
    handler = grpc.method_handlers_generic_handler(
        args.service, {"Tun": grpc.stream_stream_rpc_method_handler(tunnel.tun)})
    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=256),
                         handlers=[handler], maximum_concurrent_rpcs=512)
    with open(args.cert, "rb") as f:
        cert = f.read()
    with open(args.key, "rb") as f:
        key = f.read()
    port = server.add_secure_port("127.0.0.1:%d" % args.port,
                                  grpc.ssl_server_credentials([(key, cert)]))
    if port == 0:
        sys.exit("cannot listen on 127.0.0.1:%d" % args.port)
    server.start()
    server.wait_for_termination()


if __name__ == "__main__":
    main()
