#!/usr/bin/env python3
"""HTTPS/1.1 file server for the benchmarks: GET and HEAD over a directory, kept-alive connections, a
thread per connection. The launcher and the reference tools (curl) talk to the same server.

    mirror-server.py ROOT PORT CERT KEY
"""
import functools
import http.server
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def main():
    root, port, cert, key = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), functools.partial(Handler, directory=root))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
