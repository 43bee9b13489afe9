#pragma once

// The tests' HTTP server (tests/net/http_test_server.py) as a child process
// of the test, with the endless replies it offers, and a certificate
// authority of the test's own for it to speak https under.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

// The replies that never end beneath their body (see the server's /hostile).
inline const std::vector<std::string>& hostileReplies() {
    static const std::vector<std::string> kinds = {
        "trailers", "trailers-after-http", "extension", "extension-each-byte",
        "redirect-trailers", "redirect-extension", "headers", "short-headers", "interim-100",
        "interim-102",
        // A head, then a body and trailers without end.
        "head-honest", "head-interim", "head-split", "head-lone-cr", "head-bad-version",
        "head-folded", "head-bare-lf"};
    return kinds;
}

// A test name for a hostile reply: its kind without dashes.
inline std::string hostileName(std::string kind) {
    std::string name;
    for (const char c : kind) {
        if (c != '-') {
            name += c;
        }
    }
    return name;
}

// The test server's proxy's answers to CONNECT that open no tunnel (see its
// /proxy-mode/): those with "endless" in their name never end.
inline const std::vector<std::string>& refusingProxyModes() {
    static const std::vector<std::string> modes = {
        "denied", "denied-endless-length", "denied-endless-chunked", "endless-head",
        "bad-gateway", "cut-head", "garbage"};
    return modes;
}

class TestHttpServer {
public:
    // extra: further arguments (--root DIR, --tls CERT KEY).
    explicit TestHttpServer(const std::vector<std::string>& extra = {}, bool tls = false)
        : tls_(tls) {
        std::vector<std::string> argv = {"/usr/bin/python3", PTT_TEST_HTTP_SERVER_SCRIPT,
                                         "--until-killed"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<ChildProcess>(argv, "");
        const std::string line = process_->firstLine(10000);
        port_ = line.empty() ? 0 : std::atoi(line.c_str());
    }

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string base() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    // The body of a plain-http GET of path ("" for anything but a 2xx).
    std::string get(const std::string& path) const {
        return httpRequest("127.0.0.1", port_, "GET", path, "");
    }

private:
    bool tls_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// While it lives, the process's https transfers go through the proxy of the
// test server on port, which libcurl takes from the environment
// (https_proxy), with no host exempt from it (no_proxy, NO_PROXY). The
// environment is as it was afterwards.
class HttpsProxyInEnvironment {
public:
    explicit HttpsProxyInEnvironment(int port) {
        for (const char* name : {"https_proxy", "no_proxy", "NO_PROXY"}) {
            const char* value = std::getenv(name);
            kept_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
    }
    ~HttpsProxyInEnvironment() {
        for (const auto& [name, value] : kept_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    HttpsProxyInEnvironment(const HttpsProxyInEnvironment&) = delete;
    HttpsProxyInEnvironment& operator=(const HttpsProxyInEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

// While it lives, the test server on port answers CONNECT as mode says
// (see its /proxy-mode/); afterwards it opens tunnels again.
class ProxyMode {
public:
    ProxyMode(int port, const std::string& mode) : port_(port) {
        ok_ = httpRequest("127.0.0.1", port_, "GET", "/proxy-mode/" + mode, "") == "ok";
    }
    ~ProxyMode() { httpRequest("127.0.0.1", port_, "GET", "/proxy-mode/tunnel", ""); }
    ProxyMode(const ProxyMode&) = delete;
    ProxyMode& operator=(const ProxyMode&) = delete;

    bool ok() const { return ok_; }

private:
    int port_;
    bool ok_ = false;
};

// A certificate authority and a certificate for 127.0.0.1 that it signed,
// made with the openssl tool into dir.
struct TestCertificates {
    std::string ca;    // the authority's certificate (PEM)
    std::string cert;  // the server's certificate
    std::string key;   // the server's key

    bool make(const std::string& dir) {
        ca = dir + "/ca.pem";
        cert = dir + "/server.pem";
        key = dir + "/server.key";
        const std::string caKey = dir + "/ca.key";
        const std::string request = dir + "/server.csr";
        const std::string extensions = dir + "/server.ext";
        std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1\n"
                                     "basicConstraints=CA:FALSE\n";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string quiet = " >/dev/null 2>&1";
        return std::system(("openssl req -x509" + ec + " -keyout " + caKey + " -out " + ca +
                            " -days 2 -subj /CN=ptt-test-ca" + quiet)
                               .c_str()) == 0 &&
               std::system(("openssl req" + ec + " -keyout " + key + " -out " + request +
                            " -subj /CN=127.0.0.1" + quiet)
                               .c_str()) == 0 &&
               std::system(("openssl x509 -req -in " + request + " -CA " + ca + " -CAkey " + caKey +
                            " -CAcreateserial -days 2 -out " + cert + " -extfile " + extensions +
                            quiet)
                               .c_str()) == 0;
    }
};

}  // namespace testing_support
