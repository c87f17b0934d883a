"""Serves a folder over HTTP on loopback for the HTTP client's tests.

Usage: serve.py FOLDER. Binds 127.0.0.1 on a free port and prints
"port N" once it listens. A file NAME.redirect beside a path NAME answers
that path with "302 Found" and the file's first line as Location, so that
tests can offer redirects to any scheme.
"""
import functools
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        target = self.translate_path(self.path) + ".redirect"
        if os.path.isfile(target):
            with open(target, encoding="utf-8") as f:
                location = f.readline().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def main():
    handler = functools.partial(Handler, directory=sys.argv[1])
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        print(f"port {server.server_address[1]}", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
