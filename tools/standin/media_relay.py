#!/usr/bin/python3
"""Stand-in media relay for tests and the local service.

A UDP relay on the media address and the ports the signalling stand-in hands
out: the base port for groups, +1 for single calls, +2 and +3 for group
calls. Each port is a relay of its own:

  * A 16-byte session heartbeat (1C 11 00 00, the user id big-endian, ...)
    teaches it the sender's address for that user id; every heartbeat gets
    a 20-byte reply starting with 0x1F. Heartbeats are never relayed.
  * An RTP packet (version 2) with the 12-byte session extension from a user
    it knows is relayed byte for byte: session type 1 to every other member
    of the group named by the destination id, type 0 to the user named by
    it; never back to the sender, and only to users it knows.
  * Anything else is dropped and logged.

Group membership comes from the signalling stand-in (GET /members on its
control interface, given with --signal), asked at a talk spurt's first
packet (a new SSRC) and again after a second, so a join is known by the
next spurt; "groups" in the configuration adds members of its own. (Asking
for every packet held each one up by a round trip to the stand-in.)

An HTTP control interface on another loopback port drives it:

  GET  /log       every datagram received and what became of it (JSON list;
                  "t" ms since the relay started, "mono" ms of the
                  monotonic clock once it was relayed); one whose relaying
                  failed has "kind": "error" and the error (also written to
                  standard error); the port relays on
  GET  /members   the addresses learnt: {"<port>": {"<uin>": "addr:port"}}
  POST /clear     forget the log
  POST /config    change the faults (JSON object, merged):
                    "drop_rate": 0..1    drop each relayed copy at random
                    "drop_burst": N      drop the next N relayed copies
                    "drop_marker": true  drop every relayed RTP packet with
                                         the marker bit (a spurt's end packets)
                    "delay_ms": N        hold every relayed copy N ms
                    "reorder": true      swap every two relayed copies (a
                                         copy with no second one within
                                         the hold goes out alone; switched
                                         off, a held copy goes out at once)
                    "reorder_hold_ms": N how long a copy held back by
                                         "reorder" waits for a second one,
                                         counted from its own arrival
                                         (default 100); null: until the
                                         next copy comes, so that copies
                                         are swapped in pairs however they
                                         come; anything else is refused
                    "duplicate": true    send every relayed copy twice
                    "seed": N            seed of the random drops
                    "groups": {"<gid>": [uin, ...]}
  POST /inject    send a datagram to a member: {"port": N (default base),
                  "to": uin or "addr:port", "hex": "...",
                  "from": "relay" (the relay's own port, default) or
                  "foreign" (another port of the relay's address)}

On start it prints one line "READY <address>:<base port> <control port>".
"""

import argparse
import heapq
import json
import math
import os
import random
import socket
import struct
import sys
import threading
import time
import traceback
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import http_common  # noqa: E402

HEARTBEAT_LEN = 16
HEARTBEAT_FIRST = 0x1C
REPLY_FIRST = 0x1F
PORTS = 4
MAX_LOG = 20000
MEMBERS_FOR = 1.0  # seconds a spurt's group members are taken as known

DEFAULT_CONFIG = {
    "drop_rate": 0.0,
    "drop_burst": 0,
    "drop_marker": False,
    "delay_ms": 0,
    "reorder": False,
    # Milliseconds a copy held back by "reorder" waits for the next one to be
    # swapped with, before it goes out alone, counted from the copy's own
    # arrival. Packets that come closer together than this are swapped; a
    # talk spurt's, 200 ms apart in real time, are each held this long, so
    # their delay stays the same from the first packet to the last. Which
    # copies of a burst make a pair depends on it: one held longer (the
    # sender or the relay late by this much) goes alone, and the pairs after
    # it shift by one. None: held until the next copy comes.
    "reorder_hold_ms": 100,
    "duplicate": False,
    "seed": None,
    "groups": {},
}


def session_of(data):
    """(source id, destination id, session type) of an RTP packet, or None."""
    if len(data) < 12 or data[0] >> 6 != 2 or not data[0] & 0x10:
        return None
    at = 12 + 4 * (data[0] & 0x0F)
    if at + 4 > len(data):
        return None
    words = struct.unpack_from(">H", data, at + 2)[0]
    if words < 3 or at + 4 + 4 * words > len(data):
        return None
    src, dst = struct.unpack_from(">II", data, at + 4)
    return src, dst, data[at + 12]


class Relay:
    def __init__(self, addr, base_port, signal):
        self.addr = addr
        self.base_port = base_port
        self.signal = signal
        self.lock = threading.Lock()
        self.config = dict(DEFAULT_CONFIG)
        self.random = random.Random()
        self.log = []
        self.members = {}  # port -> {uin: (host, port)}
        # (port, sender, ssrc, group) -> (when asked, members): the members a
        # spurt's group had at its first packet.
        self.spurt_members = {}
        self.t0 = time.monotonic()
        self.socks = {}
        for i in range(PORTS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((addr, base_port + i))
            self.socks[base_port + i] = sock
        self.foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.foreign.bind((addr, 0))
        # Delayed copies: (due, order, sock, data, to).
        self.due = []
        self.order = 0
        self.held = None  # the copies kept back by "reorder"
        self.held_since = 0.0
        self.timer = threading.Condition(self.lock)

    # -- routing --------------------------------------------------------------
    def spurt_group_members(self, port, sender, data, gid):
        """The group's members for a spurt's packet, asked for once a second."""
        key = (port, sender, struct.unpack_from(">I", data, 8)[0], gid)
        now = time.monotonic()
        with self.lock:
            cached = self.spurt_members.get(key)
        if cached is not None and now - cached[0] < MEMBERS_FOR:
            return cached[1]
        members = self.group_members(gid)
        with self.lock:
            if len(self.spurt_members) > 256:
                self.spurt_members.clear()
            self.spurt_members[key] = (now, members)
        return members

    def group_members(self, gid):
        with self.lock:
            members = set(int(u) for u in self.config["groups"].get(str(gid), []))
        if self.signal:
            try:
                with urllib.request.urlopen("http://%s/members" % self.signal, timeout=2) as r:
                    members |= set(json.loads(r.read()).get(str(gid), []))
            except OSError as e:
                sys.stderr.write("media relay: membership unavailable: %s\n" % e)
        return members

    def serve(self, port):
        sock = self.socks[port]
        while True:
            data, sender = b"", ("", 0)
            try:
                data, sender = sock.recvfrom(65536)
                self.handle(port, data, sender)
            except Exception as e:  # one datagram never ends relaying on a port
                sys.stderr.write("media relay: port %d: %s\n%s" % (port, e, traceback.format_exc()))
                self.record(port, data, sender, kind="error",
                            error="%s: %s" % (type(e).__name__, e))

    def record(self, port, data, sender, **what):
        now = time.monotonic()
        rec = {"t": round((now - self.t0) * 1000.0, 1), "mono": round(now * 1000.0, 2),
               "port": port,
               "from": "%s:%d" % sender, "len": len(data), "hex": data.hex()}
        rec.update(what)
        with self.lock:
            self.log.append(rec)
            del self.log[:-MAX_LOG]

    def handle(self, port, data, sender):
        if len(data) == HEARTBEAT_LEN and data[0] == HEARTBEAT_FIRST:
            uin = struct.unpack_from(">I", data, 4)[0]
            with self.lock:
                self.members.setdefault(port, {})[uin] = sender
            reply = bytes([REPLY_FIRST]) + data[1:16] + bytes(4)
            self.socks[port].sendto(reply, sender)
            self.record(port, data, sender, kind="heartbeat", uin=uin)
            return
        session = session_of(data)
        with self.lock:
            known = dict(self.members.get(port, {}))
        by_addr = {a: u for u, a in known.items()}
        if session is None:
            self.record(port, data, sender, kind="other", dropped="not a session packet")
            return
        if sender not in by_addr:
            self.record(port, data, sender, kind="rtp", dropped="unknown sender")
            return
        src, dst, stype = session
        if stype == 1:
            uins = self.spurt_group_members(port, sender, data, dst)
        elif stype == 0:
            uins = {dst}
        else:
            self.record(port, data, sender, kind="rtp", dropped="session type %d" % stype)
            return
        targets = sorted(known[u] for u in uins if u in known and known[u] != sender)
        sent = [t for t in targets if self.relay(port, data, t)]
        self.record(port, data, sender, kind="rtp", src=src, dst=dst, type=stype,
                    to=["%s:%d" % t for t in sent])

    # -- faults ---------------------------------------------------------------
    def relay(self, port, data, to):
        """Sends one copy through the configured faults; False when dropped."""
        sock = self.socks[port]
        with self.lock:
            cfg = self.config
            if cfg["drop_burst"] > 0:
                cfg["drop_burst"] -= 1
                return False
            if cfg["drop_marker"] and len(data) > 1 and data[1] & 0x80:
                return False
            if cfg["drop_rate"] and self.random.random() < cfg["drop_rate"]:
                return False
            copies = 2 if cfg["duplicate"] else 1
            out = [(sock, data, to)] * copies
            if cfg["reorder"]:
                if self.held is None:
                    self.held, self.held_since = out, time.monotonic()
                    self.timer.notify()
                    out = []
                else:
                    out, self.held = out + self.held, None
            delay = cfg["delay_ms"] / 1000.0
            if delay > 0:
                for item in out:
                    self.order += 1
                    heapq.heappush(self.due, (time.monotonic() + delay, self.order) + item)
                self.timer.notify()
                return True
        for s, d, t in out:
            s.sendto(d, t)
        return True

    def held_until(self):
        """When the copies held back for reordering go out alone, or None
        (none held, or they wait for a partner); lock held."""
        hold = self.config["reorder_hold_ms"]
        if self.held is None or hold is None:
            return None
        return self.held_since + hold / 1000.0

    def send_held(self):
        """Sends the copies held back for reordering; lock held."""
        held, self.held = self.held or [], None
        for s, d, t in held:
            s.sendto(d, t)

    def run_delays(self):
        with self.lock:
            while True:
                now = time.monotonic()
                # A copy held back for reordering goes out alone when no
                # second one came in time.
                until = self.held_until()
                if until is not None and now >= until:
                    self.send_held()
                if self.due and self.due[0][0] <= now:
                    _, _, s, d, t = heapq.heappop(self.due)
                    s.sendto(d, t)
                    continue
                wake = [self.due[0][0]] if self.due else []
                until = self.held_until()
                if until is not None:
                    wake.append(until)
                self.timer.wait(min(wake) - now if wake else None)

    # -- control --------------------------------------------------------------
    def configure(self, order):
        hold = order.get("reorder_hold_ms")
        if hold is not None and not (type(hold) in (int, float) and math.isfinite(hold)):
            raise ValueError("reorder_hold_ms must be a number of milliseconds or null, not %s"
                             % json.dumps(hold))
        with self.lock:
            self.spurt_members.clear()
            self.config.update(order)
            if not self.config["reorder"]:
                self.send_held()
            self.timer.notify()  # the hold may have changed
            if order.get("seed") is not None:
                self.random.seed(order["seed"])

    def inject(self, order):
        port = int(order.get("port", self.base_port))
        to = order["to"]
        if isinstance(to, int) or str(to).isdigit():
            with self.lock:
                to = self.members.get(port, {}).get(int(to))
            if to is None:
                raise ValueError("user %s unknown on port %d" % (order["to"], port))
        else:
            host, p = str(to).rsplit(":", 1)
            to = (host, int(p))
        sock = self.foreign if order.get("from") == "foreign" else self.socks[port]
        sock.sendto(bytes.fromhex(order["hex"]), to)


def make_control(relay):
    class Control(http_common.QuietHandler):
        def log_message(self, *args):
            pass

        def reply(self, obj, status=200):
            self.send_body(status, json.dumps(obj), "application/json")

        def do_GET(self):
            with relay.lock:
                if self.path == "/log":
                    return self.reply(list(relay.log))
                if self.path == "/members":
                    return self.reply({str(p): {str(u): "%s:%d" % a for u, a in m.items()}
                                       for p, m in relay.members.items()})
                if self.path == "/config":
                    return self.reply(dict(relay.config))
            self.reply({}, 404)

        def do_POST(self):
            try:
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if n else b""
                order = json.loads(raw) if raw.strip() else {}
                if self.path == "/clear":
                    with relay.lock:
                        relay.log.clear()
                elif self.path == "/config":
                    relay.configure(order)
                elif self.path == "/inject":
                    relay.inject(order)
                else:
                    return self.reply({}, 404)
                self.reply({})
            except Exception as e:  # a bad order is answered, never fatal
                self.reply({"error": str(e)}, 400)

    return Control


def bind_relay(args):
    if not args.auto_addr:
        return Relay(args.addr, args.port, args.signal)
    candidates = ["127.0.%d.%d" % (b, c) for b in range(0, 4) for c in range(2, 255)]
    start = os.getpid() % len(candidates)
    for addr in candidates[start:] + candidates[:start]:
        try:
            return Relay(addr, args.port, args.signal)
        except OSError:
            continue
    raise SystemExit("media relay: no free address for UDP ports %d-%d"
                     % (args.port, args.port + PORTS - 1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--addr", default="127.0.0.2", help="UDP address (127.0.0.x)")
    ap.add_argument("--auto-addr", action="store_true", help="pick a free 127.0.x.y address")
    ap.add_argument("--port", type=int, default=30000, help="base port (groups)")
    ap.add_argument("--control-port", type=int, default=0, help="HTTP control port (0: any)")
    ap.add_argument("--signal", default="", help="signalling stand-in control, host:port")
    ap.add_argument("--config", default="{}", help="initial configuration as JSON")
    args = ap.parse_args()

    relay = bind_relay(args)
    relay.configure(json.loads(args.config))
    control = http_common.start("media_relay", relay.addr, args.control_port, make_control(relay))
    for port in relay.socks:
        threading.Thread(target=relay.serve, args=(port,), daemon=True).start()
    threading.Thread(target=relay.run_delays, daemon=True).start()
    print("READY %s:%d %d" % (relay.addr, relay.base_port, control.server_address[1]), flush=True)
    http_common.wait_forever([control])


if __name__ == "__main__":
    main()
