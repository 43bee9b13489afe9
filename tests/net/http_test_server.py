#!/usr/bin/python3
"""Small HTTP server for the HTTP client tests.

Listens on 127.0.0.1 with an ephemeral port and prints the port on the first
line of standard output; with --tls CERT KEY it speaks https with that
certificate chain (PEM) and key. Runs until its standard input closes, or with
--until-killed until it is killed. Paths (a path may go on after its
argument, e.g. /cut/1000/a.silk):
  /file/<n>        n bytes of a fixed pattern
  /redirect/<k>    302 to /redirect/<k-1>; /redirect/0 goes to /file/5000
  /redirect-chunked/<n>  302 to /file/10 with a chunked body of n bytes;
                   how it ended goes to /redirect-bodies
  /chunked/<n>/<k> n bytes of the pattern in chunks of k bytes
  /trailers/<n>    10 bytes of the pattern, chunked, then n bytes of trailer
                   lines, the first of which begins as a status line does
                   ("HTTP/: 200"); /trailers/<n>/<h> the same with h bytes
                   of header lines (X-Big-<i>: v...) in its head
  /moved/<url>     302 to the rest of the path, e.g. /moved/file:///etc/hosts;
                   /moved-close/<url> the same, closing the connection
  /unended-head    the status line of a 200 alone, then the connection closes
  /switching       a 101 that names no protocol, then "raw" and the
                   connection closes
  /short-last-line 200 whose last header line, ":" ended by a bare LF, is as
                   long as the CRLF that ends the head; the body "ok"
  /big-head/<n>    200 with n bytes of header lines (X-Big-<i>: v...) and the
                   body "ok"; /big-head/<n>/interim the same after a 103
                   with the line "Link: </a>", /big-head/<n>/big-interim
                   after a 103 with that line and n bytes of them;
                   /big-head/<n>/redirect a 302 to /big-head/<n> with n bytes
                   of them
  /status/<code>   that status with a short error page
  /cut/<n>         announces n bytes, sends n/10 and closes the connection
  /stall/<n>       announces n bytes, sends 10 and then sends nothing more
  /trickle/<n>     announces n bytes and sends one every 50 ms
  /header-trickle/<n>  a header line with a value of n bytes, sent a byte
                   every 100 ms, then a body of 2 bytes
  /read-slowly/<r> reads the request body at r bytes a second, sends not a
                   byte before it has all of it, then answers 200 with
                   "read <n>", n the bytes it read
  /trickles        how each trickle ended, in order: "done" when it was sent
                   whole, "cut" when the client went first
  /redirect-bodies how each chunked redirect's body ended, as for /trickles
  /slow/<ms>/<name>  the file of that name in the --root directory, sent in
                   pieces 100 ms apart over some ms milliseconds
  /unsized/<n>     n bytes of the pattern without announcing a length
  /files/<name>    the file of that name in the --root directory, or 404
  /echo            any method: the method, the headers and the body, as text
  /form            POST multipart/form-data: one line per part,
                   "name=<name>;filename=<file name>;data=<hex of the bytes>"
  /logCollection/add  POST multipart/form-data, answered as the upload mode
                   says: "accept" (the default) 200 with the lines of /form; a
                   status code ("500", "302", ...) that status; "stall" no
                   answer until the mode changes, then the connection closes;
                   "slow" 200 with the lines of /form sent in pieces 100 ms
                   apart over 4 s; "huge" 200 with 2 MB, its length not
                   announced; "sized:<n>" 200 with n bytes of the pattern;
                   "unsized:<n>" the same, its length not announced
                   "hostile:<kind>" the reply of /hostile/<kind>
  /hostile/<kind>  a reply that never ends beneath its body, sent as fast as
                   the client takes it until it goes: "trailers" a whole
                   chunked body, then trailer lines without end;
                   "trailers-after-http" the same with a first trailer line
                   that begins as a status line does ("HTTP/: 200") and the
                   shortest lines after it; "extension"
                   a chunk-size line whose extension never ends;
                   "extension-each-byte" chunks of a byte without end, each
                   with an extension of 40 bytes;
                   "redirect-trailers" and "redirect-extension" the same in
                   the chunked body of a 302 to /file/10; "headers" header
                   lines without end; "short-headers" the shortest header
                   lines libcurl keeps, without end; "interim-100" and "interim-102" interim
                   replies without end; "endless-body" a body without end, its
                   length not announced; "head-<head>" a head, then 1 MB of
                   chunked body and the shortest trailer lines without end,
                   the head: "honest"; "interim" a 103 before the 200;
                   "split" the status line's "HTTP/" sent alone, in a segment
                   of its own; "lone-cr" a last line of a lone CR and a
                   letter; "bad-version" a status line whose version is no
                   number ("HTTP/x 100 X"); "folded" a line folded onto the
                   next; "bare-lf" every line ended by a bare LF
  /hostile-ends    how many hostile replies ended with the client gone
  /hostile-mode/<kind>  from then on every other path but these two gets the
                   reply of /hostile/<kind>; "off" ends that
  /upload-mode/<m> sets the upload mode
  /uploads         every upload received, in order: one line per part, the
                   mode it met, a space and the part's line as for /form

A proxy (see do_CONNECT): CONNECT <host>:<port> opens a tunnel to that
port, its head "HTTP/1.1 200 Connection established" with the line
"Proxy-Agent: ptt-test-proxy":
  /proxy-head/<n>  from then on the head of each tunnel also carries n bytes
                   of header lines (X-Big-<i>: v...)
  /proxy-mode/<m>  from then on CONNECT is answered as the mode says (see
                   proxy_answer): "tunnel" (the default) opens the tunnel
  /tunnels         how many tunnels were opened

A file's bytes with another status than 200 (see answer_file):
  /answer/<code>/<name>  the file of that name in the --root directory,
                   answered with that status; 206 with a Content-Range that
                   makes it the first half of a file twice as long
"""

import argparse
import email.parser
import functools
import email.policy
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


PATTERN_CYCLE = bytes((i * 7 + 3) % 251 for i in range(251))


def pattern(n):
    return (PATTERN_CYCLE * (n // 251 + 1))[:n]


HOSTILE_LINE = b"X-Endless: " + b"t" * 8 + b"\r\n"
# The shortest header line libcurl keeps, a name left empty: the most lines
# for the bytes.
SHORT_LINE = b":\r\n"


@functools.lru_cache(maxsize=1)
def chunked_megabyte():
    """1 MB that begins as a SILK file does, in chunks of 64 kB, up to its
    last chunk (what follows it is trailers)."""
    body = b"#!SILK_V3" + bytes(range(64))
    return chunked(body + pattern((1 << 20) - len(body)), 65536)[:-len(b"\r\n")]


def hostile_reply(kind):
    """The opening and the block repeated for ever of a hostile reply. The
    opening may be a tuple of pieces, each sent as a segment of its own."""
    lines = HOSTILE_LINE * (65536 // len(HOSTILE_LINE))
    short_lines = SHORT_LINE * (65536 // len(SHORT_LINE))
    te_chunked = b"Transfer-Encoding: chunked\r\n"
    redirect = b"HTTP/1.1 302 Found\r\nLocation: /file/10\r\n" + te_chunked + b"\r\n"
    ok = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
    body = b"#!SILK_V3" + bytes(range(64))
    whole = b"%x\r\n" % len(body) + body + b"\r\n0\r\n"
    # After each head: a body of 1 MB in chunks, its last chunk, then the
    # shortest trailer lines without end.
    megabyte = chunked_megabyte()
    heads = {
        "head-honest": ok + te_chunked + b"\r\n",
        "head-interim": (b"HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n" +
                         ok + te_chunked + b"\r\n"),
        "head-split": (b"HTTP/", b"1.1 200 OK\r\n" + te_chunked + b"\r\n"),
        "head-lone-cr": ok + te_chunked + b"\rX\r\n",
        "head-bad-version": b"HTTP/x 100 X\r\n" + te_chunked + b"\r\n",
        "head-folded": ok + b"X-Folded: a\r\n b\r\n" + te_chunked + b"\r\n",
        "head-bare-lf": b"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n",
    }
    if kind in heads:
        head = heads[kind] if isinstance(heads[kind], tuple) else (heads[kind],)
        line = b":\n" if kind == "head-bare-lf" else SHORT_LINE
        return (head[:-1] + (head[-1] + megabyte,), line * (65536 // len(line)))
    return {
        "trailers": (ok + te_chunked + b"\r\n" + whole, lines),
        "trailers-after-http": (ok + te_chunked + b"\r\n" + whole + b"HTTP/: 200\r\n",
                                short_lines),
        "extension": (ok + te_chunked + b"\r\n" + b"2;", b"e" * 65536),
        # Chunks of a byte, each with an extension of 40 bytes.
        "extension-each-byte": (ok + te_chunked + b"\r\n",
                                (b"1;" + b"e" * 40 + b"\r\nx\r\n") * 1024),
        "redirect-trailers": (redirect + whole, lines),
        "redirect-extension": (redirect + b"2;", b"e" * 65536),
        "headers": (b"HTTP/1.1 200 OK\r\n", lines),
        "short-headers": (b"HTTP/1.1 200 OK\r\n", short_lines),
        "interim-100": (b"", b"HTTP/1.1 100 Continue\r\n\r\n" * 2000),
        "interim-102": (b"", b"HTTP/1.1 102 Processing\r\n\r\n" * 2000),
        "endless-body": (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", b"1.2.3.4;" * 8192),
    }.get(kind)


def proxy_answer(mode):
    """The proxy's answer to CONNECT in that mode, as for hostile_reply: the
    opening and the block sent after it for ever (None: the connection
    closes after the opening). None for "tunnel", which opens the tunnel."""
    denied = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
              b"Proxy-Authenticate: Basic realm=\"ptt-test-proxy\"\r\n")
    return {
        # A 407 with a short body.
        "denied": (denied + b"Content-Length: 10\r\n\r\nno access\n", None),
        # A 407 whose body never ends, announced as 10^15 bytes or chunked.
        "denied-endless-length": (denied + b"Content-Length: 1000000000000000\r\n\r\n",
                                  b"x" * 65536),
        "denied-endless-chunked": (denied + b"Transfer-Encoding: chunked\r\n\r\n",
                                   b"%x\r\n" % 65536 + b"x" * 65536 + b"\r\n"),
        # A tunnel's head whose lines never end.
        "endless-head": (b"HTTP/1.1 200 Connection established\r\n",
                         HOSTILE_LINE * (65536 // len(HOSTILE_LINE))),
        "bad-gateway": (b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", None),
        # The connection closes in the middle of the head.
        "cut-head": (b"HTTP/1.1 200 Connection established\r\nProxy-Ag", None),
        "garbage": (bytes(range(256)) * 4, None),
    }.get(mode)


def big_lines(n):
    """Header lines (X-Big-<i>: v...) of n bytes and up to a line more."""
    return b"".join(b"X-Big-%d: %s\r\n" % (i, b"v" * 40) for i in range(n // 54 + 1))


def chunked(body, k):
    """body framed in chunks of k bytes (the last one shorter), laid out a
    byte of a chunk's frame at a time: quick also for the smallest chunks."""
    whole = len(body) // k
    size = b"%x\r\n" % k
    stride = len(size) + k + 2
    framed = bytearray(whole * stride)
    for at, byte in enumerate(size + bytes(k) + b"\r\n"):
        if at < len(size) or at >= len(size) + k:
            framed[at::stride] = bytes([byte]) * whole
    for at in range(k):
        framed[len(size) + at::stride] = body[at:whole * k:k]
    rest = body[whole * k:]
    if rest:
        framed += b"%x\r\n" % len(rest) + rest + b"\r\n"
    return bytes(framed) + b"0\r\n\r\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body, content_type="application/octet-stream", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_hostile(self, kind):
        """The hostile reply of that kind until the client goes."""
        reply = hostile_reply(kind)
        if reply is None:
            self.reply(404, b"unknown hostile reply")
            return
        opening, block = reply
        self.close_connection = True
        try:
            for i, piece in enumerate(opening if isinstance(opening, tuple) else (opening,)):
                if i:
                    time.sleep(0.05)
                self.wfile.write(piece)
            while True:
                self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError):
            pass
        with self.server.upload_changed:
            self.server.hostile_ends += 1

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def route(self):
        if self.answer_file():
            return
        parts = self.path.strip("/").split("/")
        kind, arg = parts[0], parts[1] if len(parts) > 1 else ""
        with self.server.upload_changed:
            hostile_mode = self.server.hostile_mode
        if kind == "hostile-mode":
            with self.server.upload_changed:
                self.server.hostile_mode = None if arg == "off" else arg
            self.reply(200, b"ok")
            return
        if hostile_mode and kind != "hostile-ends":
            self.send_hostile(hostile_mode)
            return
        if kind in ("file", "unsized"):
            self.read_body()  # a post's body, read before the answer
        if kind == "file":
            self.reply(200, pattern(int(arg)))
        elif kind == "redirect":
            k = int(arg)
            target = "/redirect/%d" % (k - 1) if k > 0 else "/file/5000"
            self.reply(302, b"", headers=[("Location", target)])
        elif kind == "redirect-chunked":
            # 302 to /file/10 with a body of n bytes in chunks, its length
            # not announced; how it ended goes to /redirect-bodies.
            n = int(arg)
            self.send_response(302)
            self.send_header("Location", "/file/10")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"x" * 65536
            sent = 0
            outcome = "done"
            try:
                while sent < n:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    sent += len(piece)
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
                outcome = "cut"
            with self.server.upload_changed:
                self.server.redirect_bodies.append(outcome)
        elif kind == "chunked":
            n, k = int(arg), int(parts[2])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(chunked(pattern(n), k))
        elif kind == "trailers":
            n = int(arg)
            head = big_lines(int(parts[2])) if len(parts) > 2 else b""
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + head + b"\r\n")
            lines = b"HTTP/: 200\r\n"
            lines += HOSTILE_LINE * ((n - len(lines)) // len(HOSTILE_LINE))
            lines += b"X-Rest: " + b"r" * (n - len(lines) - 10) + b"\r\n" if n > len(lines) + 10 else b""
            try:
                self.wfile.write(b"a\r\n" + pattern(10) + b"\r\n0\r\n" + lines + b"\r\n")
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
        elif kind == "big-head":
            # 200 with a head of header lines of n bytes in all and the body
            # "ok", and what comes before it (see the paths above).
            n = int(arg)
            before = parts[2] if len(parts) > 2 else ""
            head = big_lines(n)
            if before == "redirect":
                self.wfile.write(b"HTTP/1.1 302 Found\r\nLocation: /big-head/%d\r\n" % n + head +
                                 b"Content-Length: 0\r\n\r\n")
                return
            if before in ("interim", "big-interim"):
                self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n" +
                                 (head if before == "big-interim" else b"") + b"\r\n")
            self.wfile.write(b"HTTP/1.1 200 OK\r\n" + head + b"Content-Length: 2\r\n\r\nok")
        elif kind in ("moved", "moved-close"):
            close = [("Connection", "close")] if kind == "moved-close" else []
            self.reply(302, b"", headers=[("Location", self.path[len(kind) + 2:])] + close)
        elif kind == "unended-head":
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            self.close_connection = True
        elif kind == "switching":
            self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\n\r\nraw")
            self.close_connection = True
        elif kind == "short-last-line":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n:\n\r\nok")
        elif kind == "unsized":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(pattern(int(arg)))
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client refused it
            self.close_connection = True
        elif kind == "status":
            self.reply(int(arg), b"<html>error page</html>", "text/html")
        elif kind in ("cut", "stall"):
            n = int(arg)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            if kind == "cut":
                self.wfile.write(pattern(n // 10))
                self.wfile.flush()
                self.close_connection = True
            else:
                self.wfile.write(pattern(10))
                self.wfile.flush()
                time.sleep(30)
                self.close_connection = True
        elif kind == "trickle":
            n = int(arg)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            outcome = "done"
            try:
                for b in pattern(n):
                    self.wfile.write(bytes([b]))
                    self.wfile.flush()
                    time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
                outcome = "cut"
            with self.server.upload_changed:
                self.server.trickles.append(outcome)
        elif kind == "header-trickle":
            line = b"X-Trickle: " + b"t" * int(arg) + b"\r\n"
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                for b in line:
                    self.wfile.flush()
                    time.sleep(0.1)
                    self.wfile.write(bytes([b]))
                self.wfile.write(b"Content-Length: 2\r\n\r\nok")
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
        elif kind == "read-slowly":
            rate = int(arg)
            left = int(self.headers.get("Content-Length") or 0)
            got = 0
            while left > 0:
                time.sleep(0.05)
                piece = self.rfile.read(min(left, max(1, rate // 20)))
                if not piece:
                    break
                got += len(piece)
                left -= len(piece)
            self.reply(200, b"read %d" % got, "text/plain")
        elif kind == "hostile":
            self.send_hostile(arg)
        elif kind == "proxy-head":
            with self.server.upload_changed:
                self.server.proxy_head = int(arg)
            self.reply(200, b"ok")
        elif kind == "proxy-mode":
            with self.server.upload_changed:
                self.server.proxy_mode = arg
            self.reply(200, b"ok")
        elif kind == "tunnels":
            with self.server.upload_changed:
                text = "%d" % self.server.tunnels
            self.reply(200, text.encode(), "text/plain")
        elif kind == "hostile-ends":
            with self.server.upload_changed:
                text = "%d" % self.server.hostile_ends
            self.reply(200, text.encode(), "text/plain")
        elif kind == "trickles":
            with self.server.upload_changed:
                text = "".join(line + "\n" for line in self.server.trickles)
            self.reply(200, text.encode(), "text/plain")
        elif kind == "redirect-bodies":
            with self.server.upload_changed:
                text = "".join(line + "\n" for line in self.server.redirect_bodies)
            self.reply(200, text.encode(), "text/plain")
        elif kind == "slow":
            path = os.path.join(self.server.root or "", parts[2] if len(parts) > 2 else "")
            if not self.server.root or len(parts) != 3 or not os.path.isfile(path):
                self.reply(404, b"no such file")
                return
            with open(path, "rb") as f:
                self.send_slowly(f.read(), int(arg) / 1000.0)
        elif kind == "files":
            path = os.path.join(self.server.root or "", arg)
            if self.server.root and "/" not in arg and os.path.isfile(path):
                with open(path, "rb") as f:
                    self.reply(200, f.read())
            else:
                self.reply(404, b"no such file")
        elif kind == "echo":
            body = self.read_body()
            lines = [self.command + " " + self.path]
            for name, value in self.headers.items():
                lines.append(name.lower() + ": " + value)
            text = "\n".join(lines).encode() + b"\n\n" + body
            self.reply(200, text, "text/plain")
        elif kind == "form":
            lines = self.form_lines()
            if lines is None:
                self.reply(400, b"not multipart")
                return
            self.reply(200, ("\n".join(lines) + "\n").encode(), "text/plain")
        elif self.path == "/logCollection/add":
            self.upload()
        elif kind == "upload-mode":
            with self.server.upload_changed:
                self.server.upload_mode = arg
                self.server.upload_changed.notify_all()
            self.reply(200, b"ok")
        elif kind == "uploads":
            with self.server.upload_changed:
                text = "".join(line + "\n" for line in self.server.uploads)
            self.reply(200, text.encode(), "text/plain")
        else:
            self.reply(404, b"unknown path")

    def send_slowly(self, body, seconds):
        """200 with body in pieces 100 ms apart over about seconds."""
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        pieces = max(1, int(seconds / 0.1))
        size = -(-len(body) // pieces)
        try:
            for at in range(0, len(body), size):
                self.wfile.write(body[at:at + size])
                self.wfile.flush()
                if at + size < len(body):
                    time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def form_lines(self):
        """The parts of a multipart form body as lines, or None."""
        body = self.read_body()
        head = ("Content-Type: %s\r\n\r\n" % self.headers["Content-Type"]).encode()
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        if not msg.is_multipart():
            return None
        lines = []
        for part in msg.iter_parts():
            name = part.get_param("name", header="content-disposition")
            filename = part.get_filename() or ""
            data = part.get_payload(decode=True) or b""
            lines.append("name=%s;filename=%s;data=%s" % (name, filename, data.hex()))
        return lines

    def upload(self):
        lines = self.form_lines() or []
        server = self.server
        with server.upload_changed:
            mode = server.upload_mode
            server.uploads.extend(mode + " " + line for line in lines)
            server.upload_changed.notify_all()
            if mode == "stall":
                server.upload_changed.wait_for(lambda: server.upload_mode != "stall")
        if mode == "stall":
            self.close_connection = True
        elif mode == "accept":
            self.reply(200, ("\n".join(lines) + "\n").encode(), "text/plain")
        elif mode == "slow":
            self.send_slowly(("\n".join(lines) + "\n").encode(), 4.0)
        elif mode.startswith("hostile:"):
            self.send_hostile(mode[len("hostile:"):])
        elif mode == "huge":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(pattern(2 * 1024 * 1024))
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
        elif mode.startswith("sized:"):
            self.reply(200, pattern(int(mode[len("sized:"):])))
        elif mode.startswith("unsized:"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(pattern(int(mode[len("unsized:"):])))
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
        else:
            code = int(mode)
            self.reply(code, b"" if code == 204 else b"upload refused", "text/plain")

    # --- A file's bytes with another status than 200 ---

    def answer_file(self):
        """/answer/<code>/<name>: True when the path was one of these."""
        parts = self.path.strip("/").split("/")
        if parts[0] != "answer" or len(parts) != 3:
            return False
        path = os.path.join(self.server.root or "", parts[2])
        if not self.server.root or not os.path.isfile(path):
            self.reply(404, b"no such file")
            return True
        with open(path, "rb") as f:
            body = f.read()
        code = int(parts[1])
        headers = []
        if code == 206:
            headers.append(("Content-Range",
                            "bytes 0-%d/%d" % (len(body) - 1, 2 * len(body))))
        self.reply(code, body, headers=headers)
        return True

    def do_CONNECT(self):
        """A proxy's tunnel to the host and port asked for: its head, then
        the bytes both ways until either side closes; or the answer of the
        proxy mode."""
        host, _, port = self.path.rpartition(":")
        with self.server.upload_changed:
            answer = proxy_answer(self.server.proxy_mode)
            if answer is None:
                self.server.tunnels += 1
            extra = self.server.proxy_head
        self.close_connection = True
        if answer is not None:
            opening, block = answer
            try:
                self.wfile.write(opening)
                while block:
                    self.wfile.write(block)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        try:
            upstream = socket.create_connection((host, int(port)))
        except (OSError, ValueError):
            self.send_error(502)
            return
        head = b"HTTP/1.1 200 Connection established\r\nProxy-Agent: ptt-test-proxy\r\n"
        head += big_lines(extra) if extra else b""
        ends = [self.connection, upstream]
        try:
            self.wfile.write(head + b"\r\n")
            self.wfile.flush()
            while True:
                for end in select.select(ends, [], [])[0]:
                    data = end.recv(65536)
                    if not data:
                        return
                    other = upstream if end is self.connection else self.connection
                    other.sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()

    do_GET = route
    do_POST = route
    do_PUT = route
    do_DELETE = route


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", help="directory served under /files/")
    parser.add_argument("--until-killed", action="store_true")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.tls:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        # HTTP/2 offered first: a client that would speak it picks it, and
        # then fails here, where only HTTP/1.1 is spoken.
        context.set_alpn_protocols(["h2", "http/1.1"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    server.root = args.root
    server.upload_mode = "accept"
    server.uploads = []
    server.trickles = []
    server.redirect_bodies = []
    server.hostile_ends = 0
    server.hostile_mode = None
    server.proxy_head = 0
    server.proxy_mode = "tunnel"
    server.tunnels = 0
    server.upload_changed = threading.Condition()
    # Made before the first hostile reply, which must come at once.
    chunked_megabyte()
    print(server.server_address[1], flush=True)
    if args.until_killed:
        server.serve_forever()
        return
    # Ends with the test: standard input closes when the test process goes.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
