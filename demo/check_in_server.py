#!/usr/bin/env python3
"""Serves the demo check-in page, standing in for the reservation web application.

The page is at /resv_statuses/check_resv, the kiosk's home address in the demo. Every request
is printed as one line on standard output, e.g.

    2026-12-16 23:59:01.123 GET /resv_statuses/check_resv 200

so a person, or a test, can follow what the kiosk's browser asks for.
"""

import argparse
import datetime
import http.server
import pathlib
import signal
import sys
import threading
import urllib.parse

HOME_PATH = "/resv_statuses/check_resv"


def stamp():
    now = datetime.datetime.now()
    return now.strftime("%Y-%m-%d %H:%M:%S.") + f"{now.microsecond // 1000:03d}"


def make_handler(page):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "CheckInDemo/1.0"

        def do_GET(self):
            self.answer(send_body=True)

        def do_HEAD(self):
            self.answer(send_body=False)

        def answer(self, send_body):
            path = urllib.parse.urlsplit(self.path).path
            if path == HOME_PATH:
                status, body, kind = 200, page, "text/html; charset=utf-8"
            else:
                status, body, kind = 404, b"Not found\n", "text/plain; charset=utf-8"
            print(f"{stamp()} {self.command} {self.path} {status}", flush=True)
            self.send_response(status)
            # The kiosk refuses downloads: a page must say it is HTML to be shown.
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            # Every home navigation must reach the server, as with the real application.
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if send_body:
                self.wfile.write(body)

        def log_message(self, format, *args):
            pass  # one line per request is printed above

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=9922, help="port to listen on")
    parser.add_argument(
        "--page",
        type=pathlib.Path,
        default=pathlib.Path(__file__).with_name("check_in.html"),
        help="the page to serve",
    )
    args = parser.parse_args()

    try:
        page = args.page.read_bytes()
    except OSError as e:
        print(f"check_in_server: cannot read the page {args.page}: {e.strerror}", file=sys.stderr)
        return 2
    try:
        server = http.server.ThreadingHTTPServer((args.bind, args.port), make_handler(page))
    except OSError as e:
        print(f"check_in_server: cannot listen on {args.bind}:{args.port}: {e.strerror}",
              file=sys.stderr)
        return 1
    server.daemon_threads = True

    # shutdown() waits for serve_forever(), so it must come from another thread.
    def stop(signum, frame):
        threading.Thread(target=server.shutdown).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"{stamp()} serving http://{args.bind}:{args.port}{HOME_PATH}", flush=True)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
