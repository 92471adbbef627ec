#!/usr/bin/env python3
"""A web server for the fetcher's failure paths: serves ROOT like http.server and adds

  /redirect/<path>  302 to /<path>
  /cut/<path>       directories as usual; a file announces its full length and is cut
                    off after half of it
  /trickle/<path>   a file sent in four pieces one second apart, without a length
  /trickle-length/<path>  the same with its length announced

Usage: faultServer.py PORT ROOT
"""
import functools
import http.server
import os
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        for prefix, action in (("/redirect/", self.redirect), ("/cut/", self.cut),
                               ("/trickle/", self.trickle_unknown), ("/trickle-length/", self.trickle_known)):
            if self.path == prefix.rstrip("/"):
                return self.moved(prefix)
            if self.path.startswith(prefix):
                return action(prefix)
        return super().do_GET()

    def moved(self, location):
        self.send_response(301)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def redirect(self, prefix):
        self.send_response(302)
        self.send_header("Location", "/" + self.path[len(prefix):])
        self.send_header("Content-Length", "0")
        self.end_headers()

    def special_file(self, prefix, send):
        original = self.path
        self.path = "/" + original[len(prefix):]
        local = self.translate_path(self.path)
        if os.path.isdir(local):
            if not original.endswith("/"):
                return self.moved(original + "/")
            return super().do_GET()
        if not os.path.isfile(local):
            return self.send_error(404)
        with open(local, "rb") as f:
            send(f.read())

    def cut(self, prefix):
        def send(data):
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        self.special_file(prefix, send)

    def trickle(self, prefix, announce):
        def send(data):
            self.send_response(200)
            if announce:
                self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            step = max(1, (len(data) + 3) // 4)
            for start in range(0, len(data), step):
                self.wfile.write(data[start:start + step])
                self.wfile.flush()
                time.sleep(1)
            self.close_connection = True
        self.special_file(prefix, send)

    def trickle_unknown(self, prefix):
        self.trickle(prefix, False)

    def trickle_known(self, prefix):
        self.trickle(prefix, True)


def main():
    port, root = int(sys.argv[1]), sys.argv[2]
    handler = functools.partial(Handler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
