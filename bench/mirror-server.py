#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""HTTPS/1.1 file server for the benchmarks: GET and HEAD over a directory, kept-alive connections, a
thread per connection. The launcher and the reference tools (curl, aria2c) talk to the same server.

    mirror-server.py ROOT PORT CERT KEY [BYTES_PER_SECOND]

With a rate, the bodies of all connections together are paced to it, as a mirror behind a limited
link would send them. As real mirrors do, every file has an ETag (its size and modification time) and
a GET may ask for one byte range (`Range: bytes=N-` or `bytes=N-M`): 206 with that part, unless an
If-Range names another validator (then 200 with the whole file); several ranges get the whole file too,
and a range that starts past the end 416.
"""
import functools
import http.server
import os
import re
import ssl
import sys
import threading
import time


class Pacer:
    """Hands out send times so that all bodies together keep to `rate` bytes per second."""

    def __init__(self, rate):
        self.rate = rate
        self.lock = threading.Lock()
        self.next = time.monotonic()

    def wait(self, size):
        with self.lock:
            start = max(self.next, time.monotonic())
            self.next = start + size / self.rate
        delay = start - time.monotonic()
        if delay > 0:
            time.sleep(delay)


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    pacer = None
    # The headers and the body go out in separate writes; with Nagle's algorithm the body of a small
    # answer would wait for the client's delayed ACK of the headers (40 ms on Linux) on every GET.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle(self):
        # The TLS handshake runs here, on the connection's own thread: done in accept() it would hold
        # every other connection back for the handshake's round trips behind a slow network.
        try:
            self.connection.do_handshake()
        except (ssl.SSLError, OSError):
            return  # the client left before the handshake ended
        try:
            super().handle()
        except (ssl.SSLError, OSError):
            pass  # the client left, or its connection was reset (rtt-proxy.py --reset-after)

    def send_head(self):
        self.remaining = None
        path = self.translate_path(self.path)
        if os.path.isdir(path) or not os.path.isfile(path):
            return super().send_head()
        try:
            f = open(path, "rb")
        except OSError:
            return super().send_head()
        st = os.fstat(f.fileno())
        size = st.st_size
        etag = '"%x-%x"' % (size, st.st_mtime_ns)
        first = None
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", "").strip())
        if_range = self.headers.get("If-Range")
        if match and (if_range is None or if_range == etag):
            first = int(match.group(1))
            last = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
            if first >= size or last < first:
                f.close()
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return None
        if first is None:
            self.send_response(200)
            self.remaining = size
        else:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            f.seek(first)
            self.remaining = last - first + 1
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Length", str(self.remaining))
        self.send_header("Last-Modified", self.date_time_string(st.st_mtime))
        self.send_header("ETag", etag)
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        return f

    def copyfile(self, source, outputfile):
        remaining = self.remaining
        while remaining is None or remaining > 0:
            piece = source.read(64 * 1024 if remaining is None else min(64 * 1024, remaining))
            if not piece:
                return
            if remaining is not None:
                remaining -= len(piece)
            if self.pacer is not None:
                self.pacer.wait(len(piece))
            outputfile.write(piece)


class Server(http.server.ThreadingHTTPServer):
    # socketserver listens with a backlog of 5: a client opening 16 connections at once would have the
    # others' SYNs dropped and retried a second later.
    request_queue_size = 1024


def main():
    if len(sys.argv) not in (5, 6) or sys.argv[1] in ("-h", "--help"):
        print("usage: mirror-server.py ROOT PORT CERT KEY [BYTES_PER_SECOND]",
              file=sys.stdout if sys.argv[1:2] in (["-h"], ["--help"]) else sys.stderr)
        sys.exit(0 if sys.argv[1:2] in (["-h"], ["--help"]) else 2)
    root, port, cert, key = sys.argv[1:5]
    if len(sys.argv) > 5:
        Handler.pacer = Pacer(float(sys.argv[5]))
    server = Server(("127.0.0.1", int(port)), functools.partial(Handler, directory=root))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.serve_forever()


if __name__ == "__main__":
    main()
