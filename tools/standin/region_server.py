#!/usr/bin/python3
"""Stand-in region server.

Serves the list of signalling servers at GET /phpapi/cGetserverIp.php
(plain text, entries separated by ";") on the list port, and the web page at
GET /home/login/index (text/html) with the files beside it on the page port.
The page reports the page calls it receives from the client with
POST /report (a JSON object) on its own origin; GET /report lists them in
the order they arrived. GET /redirect?to=URL answers with a redirect to URL,
as a server that sends its visitors elsewhere would.

    region_server.py --host 127.0.0.2 [--list-port 80] [--page-port 9995]
                     [--servers "127.0.0.4;127.0.0.5"] [--list-status 200]
                     [--no-answer] [--page-dir DIR]

Port 0 picks a free port. Once listening, one JSON line on stdout gives the
bound ports: {"list_port": N, "page_port": M}.
"""
import argparse
import json
import mimetypes
import os
import posixpath
import threading
import urllib.parse

import http_common

HERE = os.path.dirname(os.path.abspath(__file__))
LIST_PATH = "/phpapi/cGetserverIp.php"
PAGE_PATH = "/home/login/index"
REPORT_PATH = "/report"
REDIRECT_PATH = "/redirect"
MAX_REPORT = 64 * 1024


class ListHandler(http_common.QuietHandler):
    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path != LIST_PATH:
            self.send_body(404, "not found\n")
            return
        if self.server.no_answer:
            # Hold the connection without a reply, as an unreachable server would.
            threading.Event().wait()
        self.send_body(self.server.list_status, self.server.servers)


class PageHandler(http_common.QuietHandler):
    def do_POST(self):
        if urllib.parse.urlsplit(self.path).path != REPORT_PATH:
            self.send_body(404, "not found\n")
            return
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_REPORT:
            self.send_body(400, "bad report length\n")
            return
        try:
            report = json.loads(self.rfile.read(length) or b"null")
        except ValueError:
            report = None
        if not isinstance(report, dict):
            self.send_body(400, "a report is one JSON object\n")
            return
        with self.server.reports_lock:
            self.server.reports.append(report)
        self.send_body(200, "{}", "application/json")

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        path = parts.path
        if path == REDIRECT_PATH:
            target = urllib.parse.parse_qs(parts.query).get("to", [""])[0]
            if not target:
                self.send_body(400, "no target\n")
                return
            self.send_body(302, "", headers=[("Location", target)])
            return
        if path == REPORT_PATH:
            with self.server.reports_lock:
                body = json.dumps(self.server.reports)
            self.send_body(200, body, "application/json", headers=[("Cache-Control", "no-store")])
            return
        if path == PAGE_PATH:
            name = "index.html"
        else:
            # Files next to the page (scripts, styles), never outside its folder.
            name = posixpath.normpath(urllib.parse.unquote(path)).lstrip("/")
            if name.startswith("..") or not name:
                self.send_body(404, "not found\n")
                return
        full = os.path.join(self.server.page_dir, name)
        if not os.path.isfile(full):
            self.send_body(404, "not found\n")
            return
        with open(full, "rb") as page:
            body = page.read()
        kind = "text/html; charset=utf-8" if name.endswith(".html") else (
            mimetypes.guess_type(name)[0] or "application/octet-stream")
        self.send_body(200, body, kind, headers=[("Cache-Control", "no-store")])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--host", default="127.0.0.2", help="address to listen on (127.0.0.x)")
    parser.add_argument("--list-port", type=int, default=80, help="port of the server list (0: free port)")
    parser.add_argument("--page-port", type=int, default=9995, help="port of the web page (0: free port)")
    parser.add_argument("--servers", default="127.0.0.4",
                        help='the server-list reply body, e.g. "127.0.0.4;127.0.0.5" (may be empty)')
    parser.add_argument("--list-status", type=int, default=200, help="HTTP status of the server-list reply")
    parser.add_argument("--no-answer", action="store_true", help="accept server-list requests, never answer")
    parser.add_argument("--page-dir", default=os.path.join(HERE, "page"),
                        help="folder of index.html and the files it loads")
    args = parser.parse_args()

    lists = http_common.start("region-list", args.host, args.list_port, ListHandler,
                              servers=args.servers, list_status=args.list_status,
                              no_answer=args.no_answer)
    page = http_common.start("region-page", args.host, args.page_port, PageHandler,
                             page_dir=os.path.abspath(args.page_dir),
                             reports=[], reports_lock=threading.Lock())
    http_common.announce(list_port=lists.server_address[1], page_port=page.server_address[1])
    http_common.wait_forever([lists, page])


if __name__ == "__main__":
    main()
