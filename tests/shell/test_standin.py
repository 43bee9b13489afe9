"""Tests of the stand-in region and update servers (tools/standin/)."""
import json
import os
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "standin")


class StandIn:
    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(STANDIN, script), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(self.proc.stderr.read())
        self.ports = json.loads(line)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def get(url, timeout=10):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


class RegionServerTest(unittest.TestCase):
    def start(self, *args):
        server = StandIn("region_server.py", "--host", "127.0.0.1", "--list-port", "0",
                         "--page-port", "0", *args)
        self.addCleanup(server.close)
        return server

    def list_url(self, server):
        return "http://127.0.0.1:%d/phpapi/cGetserverIp.php" % server.ports["list_port"]

    def test_serves_the_list_exactly_as_given(self):
        for body in ("127.0.0.4", "127.0.0.4;127.0.0.5;", ""):
            with self.subTest(body=body):
                server = self.start("--servers", body)
                status, _, reply = get(self.list_url(server))
                self.assertEqual(status, 200)
                self.assertEqual(reply.decode(), body)

    def test_list_status_and_no_answer(self):
        status, _, _ = get(self.list_url(self.start("--list-status", "500")))
        self.assertEqual(status, 500)
        silent = self.start("--no-answer")
        with self.assertRaises(OSError):
            get(self.list_url(silent), timeout=0.5)

    def test_page_is_html_and_stays_in_its_folder(self):
        server = self.start()
        base = "http://127.0.0.1:%d" % server.ports["page_port"]
        status, headers, body = get(base + "/home/login/index")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn(b"<html", body)
        self.assertEqual(get(base + "/%2e%2e/region_server.py")[0], 404)
        self.assertEqual(get(base + "/../../etc/passwd")[0], 404)

    def test_redirect_sends_the_visitor_to_the_target(self):
        server = self.start()
        base = "http://127.0.0.1:%d" % server.ports["page_port"]
        opener = urllib.request.build_opener(NoRedirect)
        with self.assertRaises(urllib.error.HTTPError) as caught:
            opener.open(base + "/redirect?to=http%3A%2F%2F127.0.0.9%3A8%2Fx", timeout=10)
        self.assertEqual(caught.exception.code, 302)
        self.assertEqual(caught.exception.headers["Location"], "http://127.0.0.9:8/x")
        caught.exception.close()
        self.assertEqual(get(base + "/redirect")[0], 400)

    def test_page_reports_are_kept_in_order(self):
        server = self.start()
        url = "http://127.0.0.1:%d/report" % server.ports["page_port"]
        for body in (b'{"call": "sosCall(1002)", "seq": 1}', b'{"event": "ready", "seq": 2}'):
            request = urllib.request.Request(url, data=body, method="POST",
                                             headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=10) as reply:
                self.assertEqual(reply.status, 200)
        for bad in (b"[1, 2]", b"not json"):
            with self.subTest(bad=bad):
                request = urllib.request.Request(url, data=bad, method="POST")
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    urllib.request.urlopen(request, timeout=10)
                self.assertEqual(caught.exception.code, 400)
                caught.exception.close()
        status, _, body = get(url)
        self.assertEqual(status, 200)
        self.assertEqual([r["seq"] for r in json.loads(body)], [1, 2])


class UpdateServerTest(unittest.TestCase):
    def start(self, *args):
        server = StandIn("update_server.py", "--host", "127.0.0.1", "--port", "0", *args)
        self.addCleanup(server.close)
        return "http://127.0.0.1:%d" % server.ports["port"]

    def check(self, base):
        status, _, body = get(base + "/api/getAppUpdate?appType=1&versionCode=1.0.0&platformName=vantrel")
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_modes(self):
        self.assertIsNone(self.check(self.start("--mode", "none"))["data"])
        for mode, force in (("offer", 0), ("force", 1)):
            with self.subTest(mode=mode):
                base = self.start("--mode", mode)
                data = self.check(base)["data"]
                self.assertEqual(data["isForce"], force)
                self.assertEqual(data["appUrl"], base + "/download/NewSetup.exe")
                self.assertIsInstance(data["updatePoint"], str)

    def test_installer_download_and_failures(self):
        base = self.start("--mode", "offer")
        status, _, body = get(base + "/download/NewSetup.exe")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"#!/bin/sh"))
        self.assertEqual(get(self.start("--installer-status", "404") + "/download/NewSetup.exe")[0], 404)
        with self.assertRaises(Exception):
            get(self.start("--installer-truncate", "3") + "/download/NewSetup.exe")


if __name__ == "__main__":
    unittest.main()
