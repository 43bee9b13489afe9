"""Shared pieces of the stand-in HTTP services (Python 3 standard library only)."""
import http.server
import json
import socketserver
import sys
import threading


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """Logs one line per request to stderr; subclasses add do_GET."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.server.name, fmt % args))
        sys.stderr.flush()

    def send_body(self, status, body, content_type="text/plain; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True


def start(name, host, port, handler, **attributes):
    """Binds and serves on a daemon thread; returns the server (port 0: ephemeral)."""
    server = Server((host, port), handler)
    server.name = name
    for key, value in attributes.items():
        setattr(server, key, value)
    thread = threading.Thread(target=server.serve_forever, name=name, daemon=True)
    thread.start()
    return server


def announce(**ports):
    """Prints the bound ports as one JSON line on stdout, for whoever started us."""
    print(json.dumps(ports), flush=True)


def wait_forever(servers):
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        for server in servers:
            server.shutdown()
