#!/usr/bin/python3
"""Stand-in update server.

Answers the update check at GET /api/getAppUpdate on port 8088 with a JSON
reply chosen by --mode, and serves the installer at GET /download/NewSetup.exe.

    update_server.py --host 127.0.0.2 [--port 8088]
                     [--mode none|offer|force] [--installer FILE]
                     [--app-url URL] [--update-point TEXT]
                     [--installer-status 200] [--installer-truncate N]

mode none: "data" is null (no update); offer: an update to take or leave;
force: an update the client starts at once. --app-url defaults to this
server's own installer URL. The default installer is a small shell script
that writes "installer-ran" in its current directory. Port 0 picks a free
port; once listening one JSON line on stdout gives it: {"port": N}.
Every update check is logged on stderr with its query.
"""
import argparse
import json
import urllib.parse

import http_common

CHECK_PATH = "/api/getAppUpdate"
INSTALLER_PATH = "/download/NewSetup.exe"
DEFAULT_INSTALLER = b"#!/bin/sh\necho ok > installer-ran\n"


class UpdateHandler(http_common.QuietHandler):
    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == CHECK_PATH:
            self.answer_check(urllib.parse.parse_qs(parts.query, keep_blank_values=True))
        elif parts.path == INSTALLER_PATH:
            self.answer_installer()
        else:
            self.send_body(404, "not found\n")

    def answer_check(self, query):
        server = self.server
        data = None
        if server.mode in ("offer", "force"):
            app_url = server.app_url or "http://%s:%d%s" % (
                self.server.server_address[0], self.server.server_address[1], INSTALLER_PATH)
            data = {
                "appUrl": app_url,
                "updatePoint": server.update_point,
                "versionCode": "2.0.0",
                "isForce": 1 if server.mode == "force" else 0,
            }
        reply = {"code": 0, "msg": "ok", "data": data}
        self.log_message("update check versionCode=%r platformName=%r appType=%r",
                         query.get("versionCode", [""])[0], query.get("platformName", [""])[0],
                         query.get("appType", [""])[0])
        self.send_body(200, json.dumps(reply), "application/json")

    def answer_installer(self):
        body = self.server.installer
        status = self.server.installer_status
        if status != 200:
            self.send_body(status, "installer not available\n")
            return
        truncate = self.server.installer_truncate
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body if truncate < 0 else body[:truncate])
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--host", default="127.0.0.2", help="address to listen on (127.0.0.x)")
    parser.add_argument("--port", type=int, default=8088, help="port (0: free port)")
    parser.add_argument("--mode", choices=("none", "offer", "force"), default="none")
    parser.add_argument("--installer", help="file served as the installer")
    parser.add_argument("--app-url", default="", help='the "appUrl" of an offer')
    parser.add_argument("--update-point", default="A new version is ready.",
                        help='the "updatePoint" of an offer')
    parser.add_argument("--installer-status", type=int, default=200, help="HTTP status of the installer")
    parser.add_argument("--installer-truncate", type=int, default=-1,
                        help="send only this many installer bytes, then close (a failed download)")
    args = parser.parse_args()

    installer = DEFAULT_INSTALLER
    if args.installer:
        with open(args.installer, "rb") as source:
            installer = source.read()
    server = http_common.start("update", args.host, args.port, UpdateHandler,
                               mode=args.mode, app_url=args.app_url, update_point=args.update_point,
                               installer=installer, installer_status=args.installer_status,
                               installer_truncate=args.installer_truncate)
    http_common.announce(port=server.server_address[1])
    http_common.wait_forever([server])


if __name__ == "__main__":
    main()
