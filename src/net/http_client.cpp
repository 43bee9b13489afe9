// The form API is the one this client uses; it is marked deprecated in the
// installed libcurl.
#define CURL_DISABLE_DEPRECATION
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_file.h"
#include "net/socket_util.h"
#include "net/tcp_traffic.h"

namespace {

// libcurl's process-wide set-up, before main and before any thread uses the
// client; its clean-up runs at exit.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
};
const CurlGlobal curlGlobal;

// The longest libcurl may take to make a connection, and the client to
// read what comes before its request (see Watch::connecting).
constexpr long kConnectTimeoutMs = 3000;

// What the client learns of one reply's head: none of it holds for the next
// head, which starts afresh.
struct ReplyHead {
    // Begun and not yet ended.
    bool open = false;
    // Ended, as a reply's final head (not an interim reply's).
    bool finalHead = false;
    std::string statusLine;
    // The header lines, each ended by a LF (which no line holds): one
    // string, however many lines. Kept for a streamed GET's sink alone.
    std::string lines;
};

// What a transfer is held against: its owner's cancel, the largest body it
// may bring, the most it may receive besides its bodies and the longest it
// may go without moving.
struct Watch {
    Watch(const std::atomic<bool>* cancelled, curl_off_t maxBody, long stallLimitMs,
          HttpResult* result)
        : cancelled(cancelled),
          maxBody(maxBody),
          stallLimit(std::chrono::milliseconds(stallLimitMs)),
          result(result),
          lastMove(std::chrono::steady_clock::now()) {}

    // The body bytes of every reply so far (a redirect's too, which libcurl
    // reads and throws away), from libcurl's count of the current one,
    // which starts again at each reply.
    curl_off_t bodiesSoFar(curl_off_t current) {
        if (current < currentBody) {
            earlierBodies += currentBody;
        }
        currentBody = current;
        return earlierBodies + currentBody;
    }
    // Whether the chunk framing read so far is past its allowance (then
    // remembered): what libcurl read of the bodies' connection beyond their
    // bytes and the trailers.
    bool framingExceeded(curl_off_t bodies) {
        const curl_off_t framing = dataIn - trailerBytes - bodies;
        if (framing > HttpClient::kOverheadAllowance + bodies * HttpClient::kFramingPerBodyByte) {
            tooMuchOverhead = true;
        }
        return tooMuchOverhead;
    }
    // Holds the connection being made to its allowance and to the connect
    // time-out, from the bytes the transfer's sockets have received in all
    // (remembered once past either).
    void holdConnecting(uint64_t received, std::chrono::steady_clock::time_point now) {
        if (!connecting) {
            return;
        }
        if (static_cast<int64_t>(received - receivedBeforeConnecting) >
            HttpClient::kConnectAllowance) {
            tooMuchOverhead = true;
        }
        if (now - connectingSince >= std::chrono::milliseconds(kConnectTimeoutMs)) {
            connectTimedOut = true;
        }
    }
    // Counts a line libcurl read besides the bodies against the
    // allowances; false once past one.
    bool takeLine(size_t bytes, bool trailer) {
        lineBytes += static_cast<curl_off_t>(bytes);
        if (trailer) {
            trailerBytes += static_cast<curl_off_t>(bytes);
        }
        if (lineBytes > HttpClient::kHeaderAllowance ||
            trailerBytes > HttpClient::kTrailerAllowance) {
            tooMuchOverhead = true;
        }
        return !tooMuchOverhead;
    }

    CURL* curl = nullptr;
    const std::atomic<bool>* cancelled;
    curl_off_t maxBody;
    std::chrono::steady_clock::duration stallLimit;
    HttpResult* result;
    // Body bytes handed to the result so far.
    curl_off_t bodyBytes = 0;
    // The sockets libcurl has open for the transfer.
    TcpTrafficSet sockets;
    // A connection being made: from the first socket libcurl opens for it
    // until its request is about to go out. Whatever it reads meanwhile (a
    // proxy's answer to CONNECT, all of it, which libcurl reads a byte at a
    // time and throws away past its lines, and the TLS handshake) comes
    // before any reply. Since when, and what the sockets had received then.
    bool connecting = false;
    std::chrono::steady_clock::time_point connectingSince;
    uint64_t receivedBeforeConnecting = 0;
    // Everything counted as moved when it last changed, and when that was.
    uint64_t moved = 0;
    std::chrono::steady_clock::time_point lastMove;
    // What libcurl read of the bodies' part of the connection: the raw
    // bodies, chunk framing and trailers included.
    curl_off_t dataIn = 0;
    curl_off_t earlierBodies = 0;
    curl_off_t currentBody = 0;
    // Which line is which, as libcurl reads them: it logs each line of a
    // head (status line and header lines) just before it hands it to the
    // header callback, and neither the line that ends a head nor a trailer.
    // So a line handed as logged belongs to a head, the first one after a
    // head's end beginning the next head; the first line not logged after
    // it ends that head; any other line not logged is a trailer. The lines
    // of a proxy's tunnel head are logged and handed to no callback.
    const char* loggedLine = nullptr;
    size_t loggedSize = 0;
    // The head read last, or being read.
    ReplyHead head;
    // Every line libcurl read besides the bodies (the lines of every head,
    // as libcurl logged them, and the trailers), and the trailers alone.
    curl_off_t lineBytes = 0;
    curl_off_t trailerBytes = 0;
    // A streamed GET's sink, which gets each final head.
    HttpReplySink* sink = nullptr;
    bool cancelSeen = false;
    bool tooLarge = false;
    bool tooMuchOverhead = false;
    bool stalled = false;
    bool connectTimedOut = false;
};

// Whether a transfer may not go on: cancelled or past a limit.
bool mustEnd(Watch* watch) {
    if (watch->cancelled->load()) {
        watch->cancelSeen = true;
    }
    return watch->cancelSeen || watch->tooLarge || watch->tooMuchOverhead ||
           watch->connectTimedOut;
}

// libcurl's write callback: the body goes to the result (or the sink) while
// it stays within the limit; the piece that would take it past ends the
// transfer, so no more than the limit is ever held, announced or not.
size_t writeWithinLimit(char* data, size_t size, size_t count, void* userdata) {
    auto* watch = static_cast<Watch*>(userdata);
    const auto bytes = static_cast<curl_off_t>(size * count);
    if (mustEnd(watch)) {
        return 0;
    }
    if (watch->maxBody > 0 && watch->bodyBytes + bytes > watch->maxBody) {
        watch->tooLarge = true;
        return 0;
    }
    size_t handled = 0;
    if (watch->sink) {
        if (!watch->sink->body(data, size * count)) {
            return 0;
        }
        handled = size * count;
        // The sink may have waited for room: the piece moved when it was
        // taken.
        watch->lastMove = std::chrono::steady_clock::now();
    } else {
        handled = HttpClient::writeCallback(data, size, count, watch->result);
    }
    watch->bodyBytes += static_cast<curl_off_t>(handled);
    return handled;
}

// libcurl's header callback: every line of every head, interim replies and
// redirects included (a proxy's tunnel's excepted), and the trailers after a
// chunked body, each told by libcurl's own reading (see Watch::loggedLine),
// never by what the line says. A trailer is held to the allowance for lines
// and to the trailers' own (libcurl keeps each line it is given; a head's
// lines were held to it as libcurl logged them), and a streamed GET's final
// head goes to its sink.
size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) {
    auto* watch = static_cast<Watch*>(userdata);
    const size_t bytes = size * count;
    if (mustEnd(watch)) {
        return 0;
    }
    const bool logged = data == watch->loggedLine && bytes == watch->loggedSize;
    watch->loggedLine = nullptr;
    ReplyHead& head = watch->head;
    if (!logged && !head.open) {
        return watch->takeLine(bytes, true) ? bytes : 0;
    }
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (logged && !head.open) {
        head = ReplyHead{};
        head.open = true;
        head.statusLine = line;
    } else if (logged) {
        if (watch->sink) {
            head.lines.append(line).push_back('\n');
        }
    } else {
        // The head's end: an interim reply's (1xx; a 101 that switches to no
        // other protocol is final) is followed by another head, any other's
        // by its body.
        head.open = false;
        long status = 0;
        curl_easy_getinfo(watch->curl, CURLINFO_RESPONSE_CODE, &status);
        head.finalHead = status / 100 != 1 || status == 101;
        if (head.finalHead && watch->sink) {
            std::vector<std::string> lines;
            for (size_t at = 0, end = 0; at < head.lines.size(); at = end + 1) {
                end = head.lines.find('\n', at);
                lines.emplace_back(head.lines, at, end - at);
            }
            watch->sink->head(status, head.statusLine, lines);
        }
        head.lines.clear();
    }
    return bytes;
}

// libcurl's debug callback (with CURLOPT_VERBOSE): each line of a head as
// libcurl reads it, a proxy's tunnel's too, and what libcurl reads of the
// bodies, before a chunked body is taken apart. Each line of a head counts
// here against the allowance for lines. Lines or framing past an allowance
// end the transfer at the next callback that can.
int onDebug(CURL* curl, curl_infotype type, char* data, size_t size, void* userdata) {
    auto* watch = static_cast<Watch*>(userdata);
    watch->loggedLine = nullptr;
    if (type == CURLINFO_HEADER_IN) {
        watch->loggedLine = data;
        watch->loggedSize = size;
        watch->takeLine(size, false);
    } else if (type == CURLINFO_DATA_IN) {
        // Everything read before this piece has been taken apart by now;
        // this piece not yet.
        curl_off_t current = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &current);
        watch->framingExceeded(watch->bodiesSoFar(current));
        watch->dataIn += static_cast<curl_off_t>(size);
    }
    return 0;
}

// libcurl's progress callback (called after each read, each byte of a
// proxy's answer to CONNECT too, and at least about once a second while
// nothing comes): non-zero ends the transfer.
int onProgress(void* data, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
    auto* watch = static_cast<Watch*>(data);
    const auto now = std::chrono::steady_clock::now();
    uint64_t received = 0;
    const uint64_t onSockets = watch->sockets.total(&received);
    watch->holdConnecting(received, now);
    if (mustEnd(watch) || watch->framingExceeded(watch->bodiesSoFar(downNow))) {
        return 1;
    }
    // The body of a redirect followed is read and thrown away without the
    // write callback, yet counted here: one past the limit ends the transfer
    // as a body held past it would.
    if (watch->maxBody > 0 && downNow > watch->maxBody) {
        watch->tooLarge = true;
        return 1;
    }
    // Any byte either way is movement: the body bytes libcurl counts and,
    // beneath them, what the connection received (headers too) and what the
    // peer took in, which goes on while an upload libcurl has handed over
    // drains from the outgoing queue. Any change counts, so a redirect's new
    // connection does too.
    const uint64_t moved = static_cast<uint64_t>(downNow + upNow) + onSockets;
    if (moved != watch->moved) {
        watch->moved = moved;
        watch->lastMove = now;
    } else if (now - watch->lastMove >= watch->stallLimit) {
        watch->stalled = true;
        return 1;
    }
    return 0;
}

// libcurl's socket callbacks: the sockets it opens and closes for the
// transfer, which the progress callback looks beneath. The first socket
// opened for a connection begins its making.
int onSocketOpened(void* data, curl_socket_t fd, curlsocktype) {
    auto* watch = static_cast<Watch*>(data);
    if (!watch->connecting) {
        watch->connecting = true;
        watch->connectingSince = std::chrono::steady_clock::now();
        watch->sockets.total(&watch->receivedBeforeConnecting);
    }
    watch->sockets.add(fd);
    return CURL_SOCKOPT_OK;
}

// libcurl's pre-request callback: the connection is made (or one kept is
// used again), the request about to go out.
int onRequestReady(void* data, char*, char*, int, int) {
    static_cast<Watch*>(data)->connecting = false;
    return CURL_PREREQFUNC_OK;
}

int onSocketClosing(void* data, curl_socket_t fd) {
    static_cast<Watch*>(data)->sockets.remove(fd);
    return sock_close(fd);
}

// Fails result as a transfer that libcurl ended with code: the code and
// the text of why.
void fail(CURLcode code, const Watch& watch, HttpResult* result) {
    const bool ours = code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_WRITE_ERROR;
    result->ok = false;
    result->code = code;
    if (ours && watch.cancelSeen) {
        result->error = HttpClient::kCancelled;
    } else if (ours && watch.tooLarge) {
        result->code = CURLE_FILESIZE_EXCEEDED;
        result->error = curl_easy_strerror(CURLE_FILESIZE_EXCEEDED);
    } else if (ours && watch.tooMuchOverhead) {
        result->error = HttpClient::kOverhead;
    } else if (ours && watch.connectTimedOut) {
        result->code = CURLE_OPERATION_TIMEDOUT;
        result->error = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    } else if (code == CURLE_ABORTED_BY_CALLBACK && watch.stalled) {
        result->error = HttpClient::kStalled;
    } else {
        result->error = curl_easy_strerror(code);
    }
}

void setCommonOptions(CURL* curl, const std::string& url, Watch* watch) {
    watch->curl = curl;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeWithinLimit);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, watch);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, watch);
    // The debug callback sees what libcurl reads; it writes nothing out.
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, watch);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 only, also over TLS where the server offers HTTP/2: what a
    // reply brings besides its body is counted from what libcurl reads, and
    // HTTP/2's own frames (pings, settings, header continuations) would
    // pass beneath that count, keeping a transfer going without end.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The head of a proxy's tunnel (its reply to CONNECT, for https through
    // a proxy libcurl takes from the environment) is no reply's: it goes to
    // no callback, and the head handed over is the server's alone. libcurl
    // still logs its lines, which count against the allowance for lines.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Web servers only: no local files, nor any other protocol libcurl
    // knows, whether asked for or redirected to.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // No limit on the whole transfer: one that moves goes on however long it
    // takes, and one that stalls is ended by the progress callback.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    if (watch->maxBody > 0) {
        // A body announced too large is not even begun.
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, watch->maxBody);
    }
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, watch);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &onSocketOpened);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, watch);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &onSocketClosing);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, watch);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &onRequestReady);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, watch);
}

// Keeps the status of a transfer; a failure "HTTP <code>" for 400 and
// above. A transfer that libcurl completed (code) whose last head was no
// final head read whole has no status the client could read, whatever heads
// came before it: no success either.
bool httpStatusFailed(CURL* curl, const Watch& watch, CURLcode code, HttpResult* result) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result->status = status;
    if (status >= 400) {
        result->ok = false;
        result->error = "HTTP " + std::to_string(status);
        return true;
    }
    if (code == CURLE_OK && !watch.head.finalHead) {
        result->ok = false;
        result->code = CURLE_WEIRD_SERVER_REPLY;
        result->error = HttpClient::kNoStatus;
        return true;
    }
    return false;
}

}  // namespace

HttpRequest::HttpRequest(std::string u) : url(std::move(u)) {
    headers["User-Agent"] = "libcurl";
    headers["accept"] = "application/json";
    headers["content-type"] = "application/json";
}

size_t HttpClient::writeCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* result = static_cast<HttpResult*>(userdata);
    if (!result) {
        return 0;
    }
    const size_t total = size * count;
    if (!result->toFile) {
        result->body.append(data, total);
        return total;
    }
    if (!result->file) {
        result->ok = false;
        result->error = "Cannot open output file";
        return 0;
    }
    const size_t written = std::fwrite(data, size, count, result->file.get());
    if (written < count) {
        result->ok = false;
        result->error = "Failed to write to file";
    }
    return written * size;
}

HttpResult HttpClient::download(const std::string& url, const std::string& path) {
    UniqueFile file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        HttpResult result;
        result.toFile = true;
        result.error = "Cannot open output file";
        return result;
    }
    HttpResult result = download(url, file.get());
    const bool closed = std::fclose(file.release()) == 0;
    if (result.ok && !closed) {
        result.ok = false;
        result.error = "Failed to write to file";
    }
    if (!result.ok) {
        // Leave no partial or error file behind.
        std::remove(path.c_str());
    }
    return result;
}

HttpResult HttpClient::download(const std::string& url, FILE* file) {
    HttpResult result;
    result.ok = true;
    result.toFile = true;
    if (!file) {
        result.ok = false;
        result.error = "Cannot open output file";
        return result;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.ok = false;
        result.code = CURLE_FAILED_INIT;
        result.error = "Failed to init CURL";
        return result;
    }
    // The transfer writes through the result; the stream goes back to the
    // caller at its end.
    result.file.reset(file);

    Watch watch(&cancelled_, maxBodyBytes_, stallLimitMs_, &result);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    setCommonOptions(curl, url, &watch);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // A redirect loop ends instead of running for ever.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
    // Stop at an error status before its page reaches the file.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        fail(code, watch, &result);
    }
    httpStatusFailed(curl, watch, code, &result);
    curl_easy_cleanup(curl);

    // The stream stays the caller's, flushed.
    result.file.release();
    if (std::fflush(file) != 0 && result.ok) {
        result.ok = false;
        result.error = "Failed to write to file";
    }
    return result;
}

HttpResult HttpClient::postForm(HttpRequest request) {
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.code = CURLE_FAILED_INIT;
        result.error = "Failed to init CURL";
        return result;
    }
    Watch watch(&cancelled_, maxBodyBytes_, stallLimitMs_, &result);
    setCommonOptions(curl, request.url, &watch);

    curl_httppost* form = nullptr;
    curl_httppost* last = nullptr;
    for (const auto& [name, field] : request.formFields) {
        if (field.kind != 0) {
            curl_formadd(&form, &last, CURLFORM_COPYNAME, name.c_str(), CURLFORM_COPYCONTENTS,
                         field.value.c_str(), CURLFORM_CONTENTSLENGTH,
                         static_cast<long>(field.value.size()), CURLFORM_END);
        } else {
            curl_formadd(&form, &last, CURLFORM_COPYNAME, name.c_str(), CURLFORM_FILE,
                         field.value.c_str(), CURLFORM_END);
        }
    }
    curl_easy_setopt(curl, CURLOPT_HTTPPOST, form);

    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        result.ok = true;
        httpStatusFailed(curl, watch, code, &result);
    } else {
        fail(code, watch, &result);
    }
    if (form) {
        curl_formfree(form);
    }
    curl_easy_cleanup(curl);
    return result;
}

HttpResult HttpClient::request(HttpRequest request) {
    HttpResult result;
    result.ok = true;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.ok = false;
        result.code = CURLE_FAILED_INIT;
        result.error = "Failed to init CURL";
        return result;
    }
    Watch watch(&cancelled_, maxBodyBytes_, stallLimitMs_, &result);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    setCommonOptions(curl, request.url, &watch);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value + ";";
        headers = curl_slist_append(headers, line.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    switch (request.method) {
        case HttpRequest::kPost:
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            break;
        case HttpRequest::kPut:
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case HttpRequest::kDelete:
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        default:
            break;
    }
    // The body goes out from memory; a POST without one sends an empty body
    // (rather than reading libcurl's default source, standard input).
    if (!request.body.empty() || request.method == HttpRequest::kPost) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        fail(code, watch, &result);
    } else {
        httpStatusFailed(curl, watch, code, &result);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

HttpResult HttpClient::get(const std::string& url, const HttpGetOptions& options,
                           HttpReplySink& sink) {
    HttpResult result;
    result.ok = true;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.ok = false;
        result.code = CURLE_FAILED_INIT;
        result.error = "Failed to init CURL";
        return result;
    }
    Watch watch(&cancelled_, maxBodyBytes_, stallLimitMs_, &result);
    watch.sink = &sink;
    setCommonOptions(curl, url, &watch);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.verifyPeer ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.verifyPeer ? 2L : 0L);
    if (options.verifyPeer && !options.caCertificates.empty()) {
        curl_blob blob{};
        blob.data = const_cast<char*>(options.caCertificates.data());
        blob.len = options.caCertificates.size();
        blob.flags = CURL_BLOB_COPY;
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_slist* headers = nullptr;
    for (const std::string& line : options.headers) {
        headers = curl_slist_append(headers, line.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        fail(code, watch, &result);
    } else {
        httpStatusFailed(curl, watch, code, &result);
        const char* location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            result.location = location;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}
