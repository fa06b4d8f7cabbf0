# The origin of the TUN tests, run inside the origin's network namespace: an HTTPS server that
# answers GET /<n> with n bytes, and a UDP echo on port 7, on every address given. It reports
# each request with the client's address on standard error, so a test can tell which way the
# traffic came.
import http.server
import socket
import socketserver
import ssl
import sys
import threading

addresses, cert, key = sys.argv[1].split(","), sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
CHUNK = b"v" * 65536


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        size = int(self.path.strip("/") or "0")
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        left = size
        while left > 0:
            n = min(left, len(CHUNK))
            self.wfile.write(CHUNK[:n])
            left -= n
        print("GET %s %s" % (self.client_address[0], self.server.server_address[0]),
              file=sys.stderr, flush=True)

    def log_message(self, *args):
        pass


def http_server(address):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server_class = type("Server", (socketserver.ThreadingMixIn, http.server.HTTPServer),
                        {"address_family": family, "daemon_threads": True})
    server = server_class((address, 443), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    return server


def udp_socket(address):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((address, 7))
    return sock


def serve_udp(sock, address):
    while True:
        data, peer = sock.recvfrom(65535)
        sock.sendto(b"echo:" + data, peer)
        print("UDP %s %s" % (peer[0], address), file=sys.stderr, flush=True)


# Everything is bound before "ready" is reported.
for a in addresses:
    threading.Thread(target=http_server(a).serve_forever, daemon=True).start()
    threading.Thread(target=serve_udp, args=(udp_socket(a), a), daemon=True).start()
print("ready", file=sys.stderr, flush=True)
threading.Event().wait()
