#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""HTTPS/1.1 file server for the benchmarks: GET and HEAD over a directory, kept-alive connections, a
thread per connection. The launcher and the reference tools (curl) talk to the same server.

    mirror-server.py ROOT PORT CERT KEY [BYTES_PER_SECOND]

With a rate, the bodies of all connections together are paced to it, as a mirror behind a limited
link would send them.
"""
import functools
import http.server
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
        super().handle()

    def copyfile(self, source, outputfile):
        if self.pacer is None:
            return super().copyfile(source, outputfile)
        while True:
            piece = source.read(64 * 1024)
            if not piece:
                return
            self.pacer.wait(len(piece))
            outputfile.write(piece)


class Server(http.server.ThreadingHTTPServer):
    # socketserver listens with a backlog of 5: a client opening 16 connections at once would have the
    # others' SYNs dropped and retried a second later.
    request_queue_size = 1024


def main():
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
