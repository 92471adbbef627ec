#!/usr/bin/env python3
"""A web server for the fetcher's failure paths: serves ROOT like http.server and adds

  /redirect/<path>  302 to /<path>
  /cut/<path>       directories as usual; a file announces its full length and is cut
                    off after half of it
  /trickle/<path>   a file sent in four pieces one second apart, without a length
  /trickle-length/<path>  the same with its length announced
  /crawl/<path>     a file sent in four pieces two seconds apart, without a length
  /html/<path>      a file is answered with status 200 and an HTML page instead
  /loop/<path>      a file redirects to its own address, for ever
  /oversized<anything>  status 200 and 24 MiB of text without links, then the end of
                    the connection: a listing larger than any client should hold
  /stall/<path>     a file announces its length, sends a quarter of it, writes
                    "stalled <address>" on standard output and then sends nothing more
                    until the client hangs up (a minute at most)
  /os-503/<path>    like /<path>, but the directory "flaky" at the top, asked for without
                    a trailing slash, answers 503; its index.html is served as usual (a
                    404 unless the directory holds one)
  /os-403/<path>    the same with 403, a refusal
  /os-hangup/<path> the same, but the directory "flaky" closes the connection unanswered

Every request's address is written on standard output first, one a line, so that a
test can count the requests.

Usage: faultServer.py PORT ROOT
"""
import functools
import http.server
import os
import select
import sys
import time


def say(line):
    # One write per line, so that lines of concurrent requests never run into each other.
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        say(self.path)
        if self.path.startswith("/oversized"):
            return self.oversized()
        for prefix, action in (("/redirect/", self.redirect), ("/cut/", self.cut),
                               ("/trickle/", self.trickle_unknown), ("/trickle-length/", self.trickle_known),
                               ("/crawl/", self.crawl),
                               ("/html/", self.html), ("/loop/", self.loop), ("/stall/", self.stall),
                               ("/os-503/", self.os_unavailable), ("/os-403/", self.os_refused),
                               ("/os-hangup/", self.os_hangup)):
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

    def trickle(self, prefix, announce, pause=1):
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
                time.sleep(pause)
            self.close_connection = True
        self.special_file(prefix, send)

    def html(self, prefix):
        def send(data):
            page = b"<html><head><title>Welcome</title></head><body>Sign in first.</body></html>\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
        self.special_file(prefix, send)

    def loop(self, prefix):
        original = self.path
        def send(data):
            self.send_response(302)
            self.send_header("Location", original)
            self.send_header("Content-Length", "0")
            self.end_headers()
        self.special_file(prefix, send)

    def stall(self, prefix):
        original = self.path
        def send(data):
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 4])
            self.wfile.flush()
            say("stalled " + original)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 0.2)
                if readable and not self.connection.recv(4096):
                    break
            self.close_connection = True
        self.special_file(prefix, send)

    def oversized(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"<p>no links here</p>\n" * 4096
        sent = 0
        try:
            while sent < 24 * 1024 * 1024:
                self.wfile.write(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def flaky_directory(self, prefix, answer):
        inner = "/" + self.path[len(prefix):]
        if inner == "/flaky":
            return answer()
        if os.path.isdir(self.translate_path(inner)) and not inner.endswith("/"):
            return self.moved(self.path + "/")
        self.path = inner
        return super().do_GET()

    def os_unavailable(self, prefix):
        self.flaky_directory(prefix, lambda: self.send_error(503))

    def os_refused(self, prefix):
        self.flaky_directory(prefix, lambda: self.send_error(403))

    def os_hangup(self, prefix):
        def hang_up():
            self.close_connection = True
        self.flaky_directory(prefix, hang_up)

    def trickle_unknown(self, prefix):
        self.trickle(prefix, False)

    def trickle_known(self, prefix):
        self.trickle(prefix, True)

    def crawl(self, prefix):
        self.trickle(prefix, False, 2)


def main():
    port, root = int(sys.argv[1]), sys.argv[2]
    handler = functools.partial(Handler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
