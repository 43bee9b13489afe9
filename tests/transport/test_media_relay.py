"""Tests of the stand-in media relay (tools/standin/media_relay.py) with the
stand-in signalling server it learns group membership from."""
import http.server
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "standin")
sys.path.insert(0, STANDIN)
import signal_server  # noqa: E402

GROUP = 100


def start(script, *args):
    proc = subprocess.Popen([sys.executable, os.path.join(STANDIN, script), "--auto-addr", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().split()
    if not line or line[0] != "READY":
        proc.kill()
        raise RuntimeError("%s did not start" % script)
    host, port = line[1].rsplit(":", 1)
    return proc, host, int(port), int(line[2])


def heartbeat(uin):
    return bytes.fromhex("1c110000") + struct.pack(">I", uin) + bytes.fromhex("000000780000001c")


def rtp(src, dst, stype, seq, payload=b"voice", ssrc=0x1234):
    ext = struct.pack(">IIBBH", src, dst, stype, 0x21, 0)
    return struct.pack(">BBHII", 0x90, 96, seq, 0, ssrc) + struct.pack(">HH", 0, 3) + ext + payload


def eventually(predicate, seconds=20):
    """Whether predicate holds within seconds (a bound for a broken relay)."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class NotJson(http.server.BaseHTTPRequestHandler):
    """A signalling control interface whose every reply is no JSON."""

    def do_GET(self):
        body = b"not json"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Member:
    def __init__(self, relay, uin, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(5)
        self.to = (relay, port)
        self.uin = uin
        self.sock.sendto(heartbeat(uin), self.to)
        reply = self.sock.recv(2048)
        assert len(reply) == 20 and reply[0] == 0x1F, reply

    def send(self, data):
        self.sock.sendto(data, self.to)

    def recv(self, timeout=5):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(2048)
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pb = signal_server.load_schema(signal_server.DEFAULT_PROTO)

    def setUp(self):
        self.signal, self.saddr, self.sport, self.sctl = start("signal_server.py")
        self.relay, self.addr, self.base, self.ctl = start(
            "media_relay.py", "--signal", "%s:%d" % (self.saddr, self.sctl))
        self.members = []

    def tearDown(self):
        for m in self.members:
            m.close()
        for p in (self.relay, self.signal):
            p.terminate()
            p.wait()
            p.stdout.close()

    def control(self, method, path, body=None, port=None, addr=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://%s:%d%s" % (addr or self.addr, port or self.ctl, path),
                                     data=data, method=method)
        with urllib.request.urlopen(req, timeout=5) as r:
            return json.loads(r.read() or b"{}")

    def member(self, uin, offset=0):
        m = Member(self.addr, uin, self.base + offset)
        self.members.append(m)
        return m

    def join(self, uin, gid):
        """A real join request to the signalling stand-in."""
        req = self.pb.GroupUserActionReq()
        req.BaseRequest.SessionKey = b"sk"
        req.BaseRequest.Uin = uin
        req.BaseRequest.DeviceID = 1
        req.BaseRequest.ClientVersion.String = "1"
        req.BaseRequest.DeviceType = b"0"
        req.cmd = 3
        req.GroupId = gid
        body = req.SerializeToString()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(5)
        s.sendto(signal_server.HEADER.pack(16 + len(body), 16, 1, 20, 1) + body,
                 (self.saddr, self.sport))
        s.recv(2048)  # the join reply: the stand-in has noted the member
        s.close()

    def test_group_packets_reach_the_other_members_learnt_from_joins(self):
        a, b, c, outsider = (self.member(u) for u in (1, 2, 3, 4))
        for uin in (1, 2, 3):
            self.join(uin, GROUP)
        packet = rtp(1, GROUP, 1, 0)
        a.send(packet)
        self.assertEqual(b.recv(), packet)
        self.assertEqual(c.recv(), packet)
        self.assertIsNone(a.recv(0.3))
        self.assertIsNone(outsider.recv(0.1))
        # Heartbeats are answered, never relayed.
        a.send(heartbeat(1))
        self.assertEqual(a.recv()[0], 0x1F)
        self.assertIsNone(b.recv(0.3))

    def test_call_packets_reach_the_called_user_on_the_call_port(self):
        a, b, c = (self.member(u, 1) for u in (1, 2, 3))
        packet = rtp(1, 2, 0, 0)
        a.send(packet)
        self.assertEqual(b.recv(), packet)
        self.assertIsNone(c.recv(0.3))
        self.assertIsNone(a.recv(0.1))

    def test_unknown_senders_and_other_datagrams_are_dropped(self):
        b = self.member(2)
        self.control("POST", "/config", {"groups": {str(GROUP): [1, 2]}})
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.sendto(rtp(1, GROUP, 1, 0), (self.addr, self.base))
        stranger.close()
        a = self.member(1)
        a.send(b"\x80\x00garbage")
        a.send(rtp(1, GROUP, 1, 7))
        self.assertEqual(struct.unpack_from(">H", b.recv(), 2)[0], 7)
        dropped = [r["dropped"] for r in self.control("GET", "/log") if "dropped" in r]
        self.assertEqual(dropped, ["unknown sender", "not a session packet"])

    def test_faults(self):
        a, b = self.member(1), self.member(2)
        self.control("POST", "/config", {"groups": {str(GROUP): [1, 2]}})
        seqs = lambda n: [struct.unpack_from(">H", b.recv(), 2)[0] for _ in range(n)]  # noqa

        self.control("POST", "/config", {"drop_burst": 2})
        for s in range(3):
            a.send(rtp(1, GROUP, 1, s))
        self.assertEqual(seqs(1), [2])

        self.control("POST", "/config", {"drop_marker": True})
        end = bytearray(rtp(1, GROUP, 1, 100))
        end[1] |= 0x80
        a.send(bytes(end))
        a.send(rtp(1, GROUP, 1, 101))
        self.assertEqual(seqs(1), [101])
        self.control("POST", "/config", {"drop_marker": False})

        self.control("POST", "/config", {"duplicate": True})
        a.send(rtp(1, GROUP, 1, 3))
        self.assertEqual(seqs(2), [3, 3])

        # Swapped in pairs however the copies come: with the default hold a
        # late one (this test or the relay held up 0.1 s by the machine's
        # load) would go alone and shift the pairs.
        self.control("POST", "/config",
                     {"duplicate": False, "reorder": True, "reorder_hold_ms": None})
        for s in (4, 5, 6, 7):
            a.send(rtp(1, GROUP, 1, s))
        self.assertEqual(seqs(4), [5, 4, 7, 6])
        a.send(rtp(1, GROUP, 1, 20))
        self.assertIsNone(b.recv(0.3))  # longer than the default hold
        a.send(rtp(1, GROUP, 1, 21))
        self.assertEqual(seqs(2), [21, 20])
        self.control("POST", "/config", {"reorder_hold_ms": 100})
        a.send(rtp(1, GROUP, 1, 8))  # no partner comes: it goes out alone
        self.assertEqual(seqs(1), [8])

        # A delayed copy is overtaken by one sent after it without delay.
        self.control("POST", "/config", {"reorder": False, "delay_ms": 2000})
        a.send(rtp(1, GROUP, 1, 9))
        # The copy is held before the delay goes.
        self.assertTrue(eventually(lambda: any(r["hex"] == rtp(1, GROUP, 1, 9).hex()
                                               for r in self.control("GET", "/log"))))
        self.control("POST", "/config", {"delay_ms": 0})
        a.send(rtp(1, GROUP, 1, 99))
        self.assertEqual(seqs(2), [99, 9])

        self.control("POST", "/config", {"delay_ms": 0, "drop_rate": 1.0, "seed": 1})
        a.send(rtp(1, GROUP, 1, 10))
        self.assertIsNone(b.recv(0.3))

    def test_a_reorder_hold_that_is_no_number_of_milliseconds_is_refused(self):
        """Anything but a number of milliseconds or null is answered with an
        error and the order changes nothing: taken, a string would end the
        thread that sends the copies held back (NaN would keep it spinning),
        and every copy held after it would be lost."""
        a, b = self.member(1), self.member(2)
        self.control("POST", "/config", {"groups": {str(GROUP): [1, 2]}})
        for bad in ("100", True, [100], {}, float("nan"), float("inf")):
            with self.subTest(reorder_hold_ms=bad):
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    self.control("POST", "/config", {"reorder": True, "reorder_hold_ms": bad})
                with refused.exception as reply:
                    self.assertEqual(reply.code, 400)
                    self.assertIn("reorder_hold_ms", json.loads(reply.read())["error"])
                config = self.control("GET", "/config")
                self.assertEqual((config["reorder"], config["reorder_hold_ms"]), (False, 100))
        self.control("POST", "/config", {"reorder": True})
        a.send(rtp(1, GROUP, 1, 1))  # no partner comes: it goes out alone
        got = b.recv()
        self.assertIsNotNone(got)
        self.assertEqual(struct.unpack_from(">H", got, 2)[0], 1)

    def test_a_failure_never_ends_relaying_on_a_port(self):
        """A membership reply that is no JSON fails the relaying of a group
        packet: logged as an error, and the port relays on."""
        garbage = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotJson)
        threading.Thread(target=garbage.serve_forever, daemon=True).start()
        self.addCleanup(garbage.server_close)
        self.addCleanup(garbage.shutdown)
        relay, addr, base, ctl = start("media_relay.py", "--signal",
                                       "127.0.0.1:%d" % garbage.server_address[1])
        self.addCleanup(relay.wait)
        self.addCleanup(relay.stdout.close)
        self.addCleanup(relay.terminate)
        a, b = Member(addr, 1, base), Member(addr, 2, base)
        self.members += [a, b]
        a.send(rtp(1, GROUP, 1, 1))
        a.send(rtp(1, 2, 0, 2))  # a call packet asks for no membership
        got = b.recv()
        self.assertIsNotNone(got)
        self.assertEqual(struct.unpack_from(">H", got, 2)[0], 2)
        errors = [r for r in self.control("GET", "/log", port=ctl, addr=addr)
                  if r["kind"] == "error"]
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0]["error"].startswith("JSONDecodeError"), errors)
        self.assertEqual(errors[0]["hex"], rtp(1, GROUP, 1, 1).hex())

    def test_inject_from_the_relay_port_or_a_foreign_one(self):
        b = self.member(2)
        self.control("POST", "/inject", {"to": 2, "hex": "deadbeef"})
        got, frm = b.sock.recvfrom(2048)
        self.assertEqual((got, frm), (b"\xde\xad\xbe\xef", (self.addr, self.base)))
        self.control("POST", "/inject", {"to": 2, "hex": "01", "from": "foreign"})
        got, frm = b.sock.recvfrom(2048)
        self.assertEqual(got, b"\x01")
        self.assertEqual(frm[0], self.addr)
        self.assertNotIn(frm[1], range(self.base, self.base + 4))
        members = self.control("GET", "/members")
        self.assertEqual(members[str(self.base)]["2"], "127.0.0.1:%d" % b.sock.getsockname()[1])


if __name__ == "__main__":
    unittest.main()
