#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/unique_file.h"

// One part of a multipart form: kind non-zero means value is the part's
// contents, kind 0 means value is the path of a file whose contents make the
// part.
struct HttpFormField {
    int kind = 1;
    std::string value;
};

struct HttpRequest {
    enum Method { kGet = 0, kPost = 1, kPut = 2, kDelete = 3 };

    // Adds the default headers "User-Agent: libcurl", "accept:
    // application/json" and "content-type: application/json".
    explicit HttpRequest(std::string url);

    std::string url;
    std::string body;
    std::map<std::string, std::string> headers;
    int method = kGet;
    std::map<std::string, HttpFormField> formFields;
};

// Outcome of one transfer. A status of 400 or more counts as a failure with
// the error "HTTP <code>".
struct HttpResult {
    bool ok = false;
    long status = 0;  // the reply's HTTP status; 0 when no reply came
    // How libcurl ended the transfer: CURLE_OK when it completed, whatever
    // its status, or when it never began for a cause of this side (a file
    // that would not open). A body past the limit is
    // CURLE_FILESIZE_EXCEEDED, whether libcurl or the limit's check refused
    // it.
    CURLcode code = CURLE_OK;
    // Where a redirect not followed points, made absolute; empty otherwise.
    std::string location;
    std::string error;
    std::string body;  // the response body when it is not written to a file
    bool toFile = false;
    UniqueFile file;  // the output file while a download runs, closed with the result
};

// Takes a reply as it arrives, for HttpClient::get.
class HttpReplySink {
public:
    virtual ~HttpReplySink() = default;
    // The reply's head, once: the status, the status line and the header
    // lines, without their line ends. Interim replies (1xx) are not handed
    // over.
    virtual void head(long status, const std::string& statusLine,
                      const std::vector<std::string>& headerLines) = 0;
    // The next piece of the body; false abandons the transfer. It may take
    // its time: waiting for room for the piece is no stall.
    virtual bool body(const char* data, size_t size) = 0;
};

// How HttpClient::get talks to the server.
struct HttpGetOptions {
    // Request header lines ("Name: value") besides libcurl's own.
    std::vector<std::string> headers;
    // Whether the server's certificate (and name) is checked, against
    // caCertificates (PEM) when given, else against the system's.
    bool verifyPeer = true;
    std::string caCertificates;
};

// Blocking HTTP client over libcurl; every call performs one whole transfer
// on the calling thread and may run on any thread. Only http and https are
// spoken, in HTTP/1.1 (also where a server offers HTTP/2), redirects
// included; a connection must be made within 3 s, through a proxy its
// answer to CONNECT read and the TLS handshake done, however fast bytes keep
// coming (else the transfer fails with libcurl's time-out). A transfer that
// keeps moving is never cut off, however long it takes; one that moves no
// byte either way for the stall limit ends with kStalled. Every byte on the
// connection counts: headers as well as bodies, and an upload's bytes while
// the server takes them in, also after libcurl has handed the last of them
// to the system.
//
// What a transfer receives besides its bodies is held to allowances, so no
// reply can keep a transfer going, or libcurl taking memory, without end:
// every line libcurl reads besides the bodies (the status lines and header
// lines of every head, interim replies, redirects and a proxy's tunnel
// included, and trailers) to kHeaderAllowance for the whole transfer,
// trailers alone to kTrailerAllowance, and chunk framing, which libcurl
// reads and does not keep, to kOverheadAllowance and kFramingPerBodyByte for
// each byte of body received so far; what a connection receives before its
// request goes out (a proxy's answer to CONNECT, its body too, and the TLS
// handshake) to kConnectAllowance. A reply that sends more fails with
// kOverhead. Which line is a head's and which a trailer is told by libcurl's
// own reading, never by what the line says. A transfer is judged by its
// last head: one whose last head was no final head read whole fails with
// kNoStatus, whatever heads came before it. Through a proxy (which libcurl
// takes from the environment, as https_proxy), the head of the proxy's
// tunnel is no reply's.
class HttpClient {
public:
    static constexpr long kDefaultStallLimitMs = 30000;
    // libcurl keeps every line it hands over, at some 60 bytes besides the
    // line (the shortest, 3 bytes, cost 64): 2 MB at most, where an honest
    // reply's heads take a few kB.
    static constexpr int64_t kHeaderAllowance = 96 * 1024;
    static constexpr int64_t kTrailerAllowance = 64 * 1024;
    // What a connection receives before its request goes out: a proxy's
    // answer to CONNECT (whose lines count besides against
    // kHeaderAllowance) and the server's TLS handshake, whose certificate
    // chain OpenSSL takes up to 100 kB. An honest one brings a few kB.
    static constexpr int64_t kConnectAllowance = 256 * 1024;
    static constexpr int64_t kOverheadAllowance = 512 * 1024;
    // Chunk framing, which libcurl reads and does not keep, grows with the
    // body: one sent a byte a chunk brings 5 bytes of it for each byte, in
    // larger chunks less.
    static constexpr int64_t kFramingPerBodyByte = 8;

    // The stall limit, from the transfer's start or its last byte sent or
    // received (checked about once a second). Set it before the client is
    // used.
    void setStallLimitMs(long ms) { stallLimitMs_ = ms; }
    // A reply whose body is larger than bytes is abandoned: at once when
    // its length is announced, else at the piece that would take it past
    // the limit, so no more than bytes of it is ever held or written. 0 (the
    // default) sets no limit. Set it before the client is used.
    void setMaxBodyBytes(int64_t bytes) { maxBodyBytes_ = bytes; }

    // Abandons the transfer under way (within about a second) and fails
    // every later one with kCancelled: for the owner's shutdown. Any thread.
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }

    // Downloads url into the file at path, following redirects. On failure
    // nothing is left at path.
    HttpResult download(const std::string& url, const std::string& path);
    // Downloads url into file, an open stream that stays the caller's: it
    // is flushed, never closed. On failure what was written stays in it for
    // the caller to discard.
    HttpResult download(const std::string& url, FILE* file);
    // Multipart form post of request.formFields; the reply is in body.
    HttpResult postForm(HttpRequest request);
    // Generic request with request's headers, method and body.
    HttpResult request(HttpRequest request);
    // GET of url whose reply goes to sink as it arrives. A redirect is not
    // followed: it is the reply, and result.location says where it points.
    // An HTTP status of 400 or more fails as for the other calls, its body
    // handed over all the same.
    HttpResult get(const std::string& url, const HttpGetOptions& options, HttpReplySink& sink);

    // libcurl write callback; userdata is the HttpResult.
    static size_t writeCallback(char* data, size_t size, size_t count, void* userdata);

    // The error of a transfer ended by cancel().
    static constexpr const char* kCancelled = "Transfer cancelled";
    // The error of a transfer that moved nothing for the stall limit.
    static constexpr const char* kStalled = "Transfer stalled";
    // The error of a reply that sent too much besides its body.
    static constexpr const char* kOverhead = "Reply too large besides its body";
    // The error of a transfer libcurl completed whose last head was no
    // final head read whole.
    static constexpr const char* kNoStatus = "Reply without a status";

private:
    long stallLimitMs_ = kDefaultStallLimitMs;
    int64_t maxBodyBytes_ = 0;
    std::atomic<bool> cancelled_{false};
};
