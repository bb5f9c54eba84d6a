#!/usr/bin/python3
"""A small HTTPS file server on 127.0.0.1 for the updater's tests.

Serves the files of --root; prints the bound port on the first line of its
standard output. "/redirect-to-http" answers a redirect to a plain-http
address, "/stall" sends a few bytes and then nothing, "/trickle" announces a
megabyte and sends 100 bytes every 0.2 s (for two minutes at most),
"/bursts" announces no length and sends 60 KiB at once every 2 s (for two
minutes at most): fast in each burst, slow on average.
"""
import argparse
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/redirect-to-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/feed.json")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            time.sleep(120)
            return
        if self.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b"x" * 100)
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            return
        if self.path == "/bursts":
            # HTTP/1.0 without a length: the body ends when the connection
            # closes.
            self.send_response(200)
            self.end_headers()
            try:
                for _ in range(60):
                    self.wfile.write(b"x" * 60 * 1024)
                    self.wfile.flush()
                    time.sleep(2)
            except OSError:
                pass
            return
        path = os.path.join(self.root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # Ends with the test: its standard input is a pipe that closes then.
    import threading
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
