#include "net/http_client.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/event_log.h"
#include "support/flaky_stream.h"
#include "support/listeners.h"
#include "support/open_descriptors.h"
#include "support/peak_memory.h"
#include "support/test_http_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The bytes the test server sends for /file/<n>.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return s;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs tests/net/http_test_server.py on 127.0.0.1 for the whole suite. The
// server ends when its standard input closes, so it never outlives the test.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        const char* argv[] = {"/usr/bin/python3", PTT_HTTP_TEST_SERVER, nullptr};
        const int rc =
            posix_spawn(&serverPid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        ASSERT_EQ(rc, 0);
        serverStdin = toChild[1];
        FILE* out = fdopen(fromChild[0], "r");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(fscanf(out, "%d", &port), 1) << "the test server did not start";
        fclose(out);
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    static void TearDownTestSuite() {
        if (serverStdin >= 0) {
            close(serverStdin);
            serverStdin = -1;
        }
        if (serverPid > 0) {
            int status = 0;
            waitpid(serverPid, &status, 0);
            serverPid = -1;
        }
    }

    void SetUp() override {
        // A parameterised test's name holds "/": one folder all the same.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = fs::temp_directory_path() / ("ptt_http_" + std::to_string(getpid()) + "_" + name);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs transfer on a thread of its own and waits for it, for ceiling at
    // most, or until memory has grown past the bound (then cancels it: an
    // endless reply let through would take the machine's memory).
    template <typename Transfer>
    HttpResult endOf(Transfer transfer, std::chrono::seconds ceiling = std::chrono::seconds(120)) {
        testing_support::PeakMemory memory;
        EXPECT_TRUE(memory.start());
        auto running = std::async(std::launch::async, transfer);
        const auto deadline = std::chrono::steady_clock::now() + ceiling;
        bool ended = false;
        while (!ended && memory.grownKb() <= kGrowthKb &&
               std::chrono::steady_clock::now() < deadline) {
            ended = running.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
        }
        EXPECT_TRUE(ended) << "the transfer did not end";
        if (!ended) {
            client.cancel();
        }
        HttpResult r = running.get();
        EXPECT_LE(memory.grownKb(), kGrowthKb) << "kB";
        return r;
    }

    static constexpr long kGrowthKb = testing_support::kBoundedGrowthKb;

    static inline pid_t serverPid = -1;
    static inline int serverStdin = -1;
    static inline int port = 0;
    static inline std::string base;
    fs::path dir;
    HttpClient client;
};

TEST_F(HttpClientTest, DownloadWritesTheBodyToTheFile) {
    const fs::path out = dir / "a.silk";
    const HttpResult r = client.download(base + "/file/100000", out.string());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.toFile);
    EXPECT_EQ(r.file, nullptr);
    EXPECT_EQ(readFile(out), pattern(100000));
}

TEST_F(HttpClientTest, DownloadFollowsARedirectChain) {
    const fs::path out = dir / "r.bin";
    const HttpResult r = client.download(base + "/redirect/4", out.string());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(readFile(out), pattern(5000));
}

TEST_F(HttpClientTest, DownloadIntoACallersStreamLeavesItOpenForTheCaller) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    HttpResult r = client.download(base + "/file/5000", file);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.file, nullptr);
    // Flushed: the descriptor under the stream holds every byte.
    struct stat info {};
    ASSERT_EQ(fstat(fileno(file), &info), 0);
    EXPECT_EQ(info.st_size, 5000);
    std::rewind(file);
    std::string got(5000, '\0');
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), file), got.size());
    EXPECT_EQ(got, pattern(5000));
    // A failure reports itself and leaves the stream to the caller, open.
    r = client.download(base + "/status/404", file);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "HTTP 404");
    EXPECT_EQ(std::fputs("still open", file) >= 0, true);
    EXPECT_EQ(std::fclose(file), 0);

    r = client.download(base + "/file/10", static_cast<FILE*>(nullptr));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Cannot open output file");
}

// Every piece goes into the stream's buffer, and only the flush at the
// end reaches the file, and fails: the download has failed.
TEST_F(HttpClientTest, ADownloadIntoAStreamWhoseLastFlushFailsFails) {
    FlakyStream failing(1024 * 1024);
    ASSERT_NE(failing.stream(), nullptr);
    failing.failing = true;
    const HttpResult r = client.download(base + "/file/100000", failing.stream());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Failed to write to file");
    std::fclose(failing.stream());
}

TEST_F(HttpClientTest, EmptyBodyGivesAnEmptyFile) {
    const fs::path out = dir / "empty.bin";
    const HttpResult r = client.download(base + "/file/0", out.string());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
}

// Every failed download reports why and leaves nothing at the path.
struct FailCase {
    const char* path;
    const char* error;  // exact text, or empty for any libcurl text
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.path; }

std::string failCaseName(size_t i) {
    static const char* names[] = {"NotFound", "ServerError", "CutMidTransfer"};
    return names[i];
}

class HttpDownloadFailure : public HttpClientTest,
                            public ::testing::WithParamInterface<FailCase> {};

TEST_P(HttpDownloadFailure, FailsAndRemovesThePartialFile) {
    const FailCase c = GetParam();
    const fs::path out = dir / "partial.bin";
    {
        std::ofstream old(out);
        old << "older contents";
    }
    const size_t descriptors = openDescriptorCount();
    const HttpResult r = client.download(base + c.path, out.string());
    EXPECT_EQ(openDescriptorCount(), descriptors) << "the file was left open";
    EXPECT_FALSE(r.ok);
    if (*c.error) {
        EXPECT_EQ(r.error, c.error);
    } else {
        EXPECT_FALSE(r.error.empty());
    }
    EXPECT_FALSE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Errors, HttpDownloadFailure,
                         ::testing::Values(FailCase{"/status/404", "HTTP 404"},
                                           FailCase{"/status/500", "HTTP 500"},
                                           FailCase{"/cut/100000", ""}),
                         [](const auto& info) { return failCaseName(info.index); });

TEST_F(HttpClientTest, UnopenableOutputFileFailsAtOnce) {
    const fs::path out = dir / "no such dir" / "x.bin";
    for (const char* path : {"/file/1000", "/file/0"}) {
        const size_t descriptors = openDescriptorCount();
        const HttpResult r = client.download(base + path, out.string());
        EXPECT_EQ(openDescriptorCount(), descriptors) << path;
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.error, "Cannot open output file") << path;
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(HttpClientTest, ConnectionRefusedIsReported) {
    const int port = testing_support::portWithoutListener();
    ASSERT_GT(port, 0);
    const HttpResult r = client.download("http://127.0.0.1:" + std::to_string(port) + "/file/10",
                                         (dir / "x").string());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Couldn't connect to server");
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(HttpClientTest, AConnectionNotMadeWithinThreeSecondsFails) {
    testing_support::FullListener listener;
    ASSERT_GT(listener.port(), 0);
    // Long enough that only the connect time-out can end it first.
    client.setStallLimitMs(10000);
    const fs::path out = dir / "x";
    const HttpResult r =
        client.download("http://127.0.0.1:" + std::to_string(listener.port()) + "/file/10",
                        out.string());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Timeout was reached");
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(HttpClientTest, StalledTransferIsAbandoned) {
    client.setStallLimitMs(1000);
    const fs::path out = dir / "stalled.bin";
    HttpResult r = client.download(base + "/stall/1000", out.string());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, HttpClient::kStalled);
    EXPECT_FALSE(fs::exists(out));
    // An upload whose answer never comes.
    HttpRequest upload(base + "/stall/1000");
    upload.formFields["a"] = HttpFormField{1, "b"};
    r = client.postForm(std::move(upload));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, HttpClient::kStalled);
}

TEST_F(HttpClientTest, ASlowTransferThatMovesIsNeverCutOff) {
    // A byte every 50 ms for 4.5 s: more than ten times the stall limit,
    // never stalling for one. No limit on the whole transfer may end it.
    client.setStallLimitMs(400);
    const fs::path out = dir / "slow.bin";
    HttpResult r = client.download(base + "/trickle/90", out.string());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(readFile(out), pattern(90));
    // An upload whose answer trickles in the same way.
    HttpRequest upload(base + "/trickle/90");
    upload.formFields["a"] = HttpFormField{1, "b"};
    r = client.postForm(std::move(upload));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, pattern(90));
}

// Header bytes move a transfer as body bytes do: here a header line comes a
// byte every 100 ms for 3.3 s, over six stall limits.
TEST_F(HttpClientTest, HeadersThatTrickleInAreMovement) {
    client.setStallLimitMs(500);
    const fs::path out = dir / "headers.bin";
    HttpResult r = client.download(base + "/header-trickle/20", out.string());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(readFile(out), "ok");
    HttpRequest upload(base + "/header-trickle/20");
    upload.formFields["a"] = HttpFormField{1, "b"};
    r = client.postForm(std::move(upload));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "ok");
}

// An upload that the server takes in slowly, answering not a byte before it
// has all of it, moves while its bytes go: through libcurl while they fit
// nowhere else, then, once libcurl has handed the last of them to the
// system, out of the socket's queue.
struct SlowUploadCase {
    const char* name;
    size_t bytes;
    int rate;  // bytes a second the server reads
};

void PrintTo(const SlowUploadCase& c, std::ostream* os) { *os << c.name; }

class HttpSlowUpload : public HttpClientTest,
                       public ::testing::WithParamInterface<SlowUploadCase> {};

TEST_P(HttpSlowUpload, MovesWhileTheServerTakesItIn) {
    const SlowUploadCase c = GetParam();
    const fs::path file = dir / "upload.bin";
    {
        std::ofstream(file, std::ios::binary) << std::string(c.bytes, 'u');
    }
    client.setStallLimitMs(1000);
    HttpRequest upload(base + "/read-slowly/" + std::to_string(c.rate));
    upload.formFields["crashReporter"] = HttpFormField{0, file.string()};
    const HttpResult r = client.postForm(std::move(upload));
    ASSERT_TRUE(r.ok) << r.error;
    // The form: the file's bytes and the part's framing.
    ASSERT_EQ(r.body.rfind("read ", 0), 0u) << r.body;
    EXPECT_GT(std::stoul(r.body.substr(5)), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, HttpSlowUpload,
    ::testing::Values(
        // The system takes it all from libcurl at once; the server reads it
        // over some 4 s.
        SlowUploadCase{"ReadSlowlyAtItsEnd", 2'000'000, 512 * 1024},
        // More than the system buffers: libcurl hands it over for some 2 s,
        // the system's queue drains for the rest of some 4 s.
        SlowUploadCase{"BodyKeepsMoving", 12'000'000, 3 * 1024 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

// Only web servers are fetched from, whether asked for or redirected to.
TEST_F(HttpClientTest, OtherProtocolsAreRefusedAlsoBehindARedirect) {
    const fs::path local = dir / "local.silk";
    {
        std::ofstream(local) << "a file of this machine";
    }
    const std::string file = "file://" + local.string();
    const std::string ftp = "ftp://127.0.0.1:1/x.silk";
    for (const std::string& url : {file, base + "/moved/" + file, ftp, base + "/moved/" + ftp}) {
        const fs::path out = dir / "out.silk";
        const HttpResult r = client.download(url, out.string());
        EXPECT_FALSE(r.ok) << url;
        EXPECT_EQ(r.error, "Unsupported protocol") << url;
        EXPECT_FALSE(fs::exists(out)) << url;
    }
}

// The body of a reply, with or without its length announced, is held (in
// memory or in a file) only up to the limit: a larger one is refused, and
// what of it was kept until then stays within the limit.
enum class Into { kFile, kStream, kRequestBody, kPostFormBody };

struct SizeCase {
    Into into;
    bool announced;
    size_t size;
};

constexpr size_t kLimit = 60000;

std::string sizeCaseName(const SizeCase& c) {
    static const char* into[] = {"File", "Stream", "RequestBody", "PostFormBody"};
    const std::string size = c.size == kLimit       ? "AtTheLimit"
                             : c.size == kLimit + 1 ? "OneOver"
                                                    : "TwoMegabytes";
    return std::string(into[static_cast<int>(c.into)]) + "_" + size +
           (c.announced ? "_Announced" : "_Unannounced");
}

void PrintTo(const SizeCase& c, std::ostream* os) { *os << sizeCaseName(c); }

class HttpBodyLimit : public HttpClientTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(HttpBodyLimit, NoMoreThanTheLimitIsEverHeld) {
    const SizeCase c = GetParam();
    HttpClient capped;
    capped.setMaxBodyBytes(kLimit);
    const std::string url =
        base + (c.announced ? "/file/" : "/unsized/") + std::to_string(c.size);
    const fs::path out = dir / "capped.bin";
    HttpResult r;
    std::string held;
    switch (c.into) {
        case Into::kFile:
            r = capped.download(url, out.string());
            held = readFile(out);
            break;
        case Into::kStream: {
            FILE* file = std::fopen(out.string().c_str(), "w+b");
            ASSERT_NE(file, nullptr);
            r = capped.download(url, file);
            std::fclose(file);
            held = readFile(out);
            break;
        }
        case Into::kRequestBody:
            r = capped.request(HttpRequest(url));
            held = r.body;
            break;
        case Into::kPostFormBody: {
            HttpRequest upload(url);
            upload.formFields["a"] = HttpFormField{1, "b"};
            r = capped.postForm(std::move(upload));
            held = r.body;
            break;
        }
    }
    const bool within = c.size <= kLimit;
    EXPECT_EQ(r.ok, within) << r.error;
    if (within) {
        EXPECT_EQ(held, pattern(c.size));
    } else {
        EXPECT_EQ(r.error, "Maximum file size exceeded");
        EXPECT_LE(held.size(), kLimit);
        if (c.into == Into::kFile) {
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

std::vector<SizeCase> sizeCases() {
    std::vector<SizeCase> cases;
    for (const Into into : {Into::kFile, Into::kStream, Into::kRequestBody, Into::kPostFormBody}) {
        for (const bool announced : {true, false}) {
            for (const size_t size : {kLimit, kLimit + 1, size_t{2 * 1024 * 1024}}) {
                cases.push_back(SizeCase{into, announced, size});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Bodies, HttpBodyLimit, ::testing::ValuesIn(sizeCases()),
                         [](const auto& info) { return sizeCaseName(info.param); });

// A redirect's own body counts against the limit too: one far larger than
// the limit, its length not announced, is not read to its end. The server
// tells how the body ended once its connection is gone.
TEST_F(HttpClientTest, ARedirectsBodyIsHeldToTheLimit) {
    HttpClient capped;
    capped.setMaxBodyBytes(kLimit);
    const fs::path out = dir / "redirected.bin";
    const HttpResult r = capped.download(base + "/redirect-chunked/200000000", out.string());
    HttpClient other;
    std::string outcome;
    const bool told = eventually([&] {
        outcome = other.request(HttpRequest(base + "/redirect-bodies")).body;
        return !outcome.empty();
    });
    EXPECT_FALSE(r.ok) << "a 200 MB redirect body was read whole";
    EXPECT_EQ(r.error, "Maximum file size exceeded");
    EXPECT_FALSE(fs::exists(out));
    ASSERT_TRUE(told) << "the server never ended the redirect's body";
    EXPECT_EQ(outcome, "cut\n");
}

// Replies that never end beneath their body: whatever of them libcurl does
// not refuse itself is held to the allowance for what comes besides a body.
// Each transfer ends with the connection closed, nothing saved, and the
// process's memory barely grown (libcurl would keep every trailer line).
struct HostileCase {
    const char* kind;
    bool ours;  // ended by our allowance (else libcurl refuses it itself)
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.kind;
}

class HttpHostileReply : public HttpClientTest, public ::testing::WithParamInterface<HostileCase> {
protected:
    void expectFailed(const HttpResult& r) {
        EXPECT_FALSE(r.ok);
        if (GetParam().ours) {
            EXPECT_EQ(r.error, HttpClient::kOverhead);
        } else {
            EXPECT_FALSE(r.error.empty());
        }
    }
    // The server saw the client go from every hostile reply it sent.
    void expectServerSawTheEnd(int replies) {
        HttpClient other;
        std::string ends;
        EXPECT_TRUE(eventually([&] {
            ends = other.request(HttpRequest(base + "/hostile-ends")).body;
            return ends == std::to_string(hostileEnds + replies);
        })) << ends;
    }
    void SetUp() override {
        HttpClientTest::SetUp();
        HttpClient other;
        hostileEnds = std::stoi(other.request(HttpRequest(base + "/hostile-ends")).body);
        // What the process makes once (libcurl's first use) is not what is
        // measured.
        const fs::path out = dir / "first.bin";
        ASSERT_TRUE(client.download(base + "/file/10", out.string()).ok);
        fs::remove(out);
    }

    int hostileEnds = 0;
};

TEST_P(HttpHostileReply, EndsFailedWithMemoryBounded) {
    const std::string url = base + "/hostile/" + GetParam().kind;
    const fs::path out = dir / "hostile.silk";
    expectFailed(endOf([&] { return client.download(url, out.string()); }));
    EXPECT_FALSE(fs::exists(out));

    HttpRequest upload(url);
    upload.formFields["a"] = HttpFormField{1, "b"};
    expectFailed(endOf([&] { return client.postForm(std::move(upload)); }));

    struct Sink : HttpReplySink {
        void head(long, const std::string&, const std::vector<std::string>&) override {}
        bool body(const char*, size_t size) override {
            bytes += size;
            return true;
        }
        size_t bytes = 0;
    } sink;
    expectFailed(endOf([&] { return client.get(url, HttpGetOptions{}, sink); }));
    expectServerSawTheEnd(3);
}

// Every hostile reply of the shared table; those that libcurl refuses
// itself are the heads without end.
std::vector<HostileCase> hostileCases() {
    std::vector<HostileCase> cases;
    for (const std::string& kind : testing_support::hostileReplies()) {
        const bool libcurls = kind == "interim-100" || kind == "interim-102";
        cases.push_back(HostileCase{kind.c_str(), !libcurls});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Replies, HttpHostileReply, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return testing_support::hostileName(info.param.kind); });

// libcurl keeps every trailer line, at some 60 bytes besides the line: they
// have an allowance of their own, well below the one for headers.
TEST_F(HttpClientTest, TrailersAreHeldToTheirOwnAllowance) {
    const fs::path out = dir / "trailers.bin";
    HttpResult r = client.download(base + "/trailers/1000", out.string());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(readFile(out), pattern(10));
    r = client.download(base + "/trailers/" + std::to_string(HttpClient::kTrailerAllowance + 1000),
                        out.string());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, HttpClient::kOverhead);
    EXPECT_FALSE(fs::exists(out));
}

// A reply's head is what libcurl reads as its final head, however large
// (within the allowance for lines): an interim reply's head goes nowhere,
// and the heads of interim replies and redirects count against the same
// allowance.
struct HeadRecorder : HttpReplySink {
    void head(long status, const std::string& statusLine,
              const std::vector<std::string>& lines) override {
        heads.push_back({status, statusLine, lines});
    }
    bool body(const char* data, size_t size) override {
        received.append(data, size);
        return true;
    }
    struct Head {
        long status;
        std::string statusLine;
        std::vector<std::string> lines;
    };
    std::vector<Head> heads;
    std::string received;
};

// The header lines /big-head/<n> sends.
std::vector<std::string> bigHead(int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n / 54 + 1; ++i) {
        lines.push_back("X-Big-" + std::to_string(i) + ": " + std::string(40, 'v'));
    }
    lines.push_back("Content-Length: 2");
    return lines;
}

TEST_F(HttpClientTest, TheFinalHeadIsTheReplysAndEveryHeadCountsAgainstTheLines) {
    // A head of 70 kB, more than the trailers may bring, alone and after an
    // interim reply.
    for (const std::string path : {"/big-head/70000", "/big-head/70000/interim"}) {
        SCOPED_TRACE(path);
        HeadRecorder sink;
        const HttpResult r = client.get(base + path, HttpGetOptions{}, sink);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
        ASSERT_EQ(sink.heads.size(), 1u);
        EXPECT_EQ(sink.heads[0].status, 200);
        EXPECT_EQ(sink.heads[0].statusLine, "HTTP/1.1 200 OK");
        EXPECT_TRUE(sink.heads[0].lines == bigHead(70000));
        EXPECT_EQ(sink.received, "ok");
    }
    const fs::path out = dir / "head.bin";
    // The same after a redirect's head; and heads that together stay within
    // the allowance, an interim reply's or a redirect's among them.
    for (const std::string path :
         {"/moved//big-head/70000", "/big-head/70000/interim", "/big-head/40000/big-interim",
          "/big-head/40000/redirect"}) {
        SCOPED_TRACE(path);
        const HttpResult r = client.download(base + path, out.string());
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(readFile(out), "ok");
    }
    // Past the allowance, in one head or in two, or in a head and the
    // trailers after its body, each within the trailers' own allowance.
    for (const std::string path : {"/big-head/100000", "/big-head/60000/big-interim",
                                   "/big-head/60000/redirect", "/trailers/60000/40000"}) {
        SCOPED_TRACE(path);
        const HttpResult r = client.download(base + path, out.string());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, HttpClient::kOverhead);
        EXPECT_FALSE(fs::exists(out));
    }
}

// A head is what libcurl reads as one, whatever its lines say or however
// long they are: a trailer that begins as a status line does ("HTTP/: 200")
// begins no head, a head's last line as long as the line that ends it
// does not keep the head open, and a 101 that switches to no protocol is
// the final head, what follows it the body.
TEST_F(HttpClientTest, AHeadIsWhatLibcurlReadsAsOne) {
    struct Case {
        const char* path;
        const char* statusLine;
        std::string body;
    };
    for (const Case& c : {Case{"/trailers/1000", "HTTP/1.1 200 OK", pattern(10)},
                          Case{"/short-last-line", "HTTP/1.1 200 OK", "ok"},
                          Case{"/switching", "HTTP/1.1 101 Switching Protocols", "raw"}}) {
        SCOPED_TRACE(c.path);
        HeadRecorder sink;
        const HttpResult r = client.get(base + c.path, HttpGetOptions{}, sink);
        EXPECT_TRUE(r.ok) << r.error;
        ASSERT_EQ(sink.heads.size(), 1u);
        EXPECT_EQ(sink.heads[0].status, r.status);
        EXPECT_EQ(sink.heads[0].statusLine, c.statusLine);
        EXPECT_EQ(sink.received, c.body);
    }
}

// A transfer is its last reply's: a head that never ends (a status line,
// then the connection closes) is no success, alone or after a redirect's
// whole head, whether the redirect's connection stays or closes.
TEST_F(HttpClientTest, AHeadThatNeverEndsIsNoSuccessWhateverCameBefore) {
    const fs::path out = dir / "unended.bin";
    for (const std::string path :
         {"/unended-head", "/moved//unended-head", "/moved-close//unended-head"}) {
        SCOPED_TRACE(path);
        const HttpResult r = client.download(base + path, out.string());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, HttpClient::kNoStatus);
        EXPECT_FALSE(fs::exists(out));
    }
    HeadRecorder sink;
    const HttpResult r = client.get(base + "/unended-head", HttpGetOptions{}, sink);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, HttpClient::kNoStatus);
    EXPECT_TRUE(sink.heads.empty());
}

// https through the test server's proxy, which libcurl takes from the
// environment, to an https server of the test's own.
class HttpClientThroughProxy : public HttpClientTest {
protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        ASSERT_TRUE(certificates.make(dir.string())) << "openssl could not make the certificates";
        tls = std::make_unique<testing_support::TestHttpServer>(
            std::vector<std::string>{"--tls", certificates.cert, certificates.key}, true);
        ASSERT_TRUE(tls->ok()) << "the https server did not start";
        tunnels = std::stoi(ask("/tunnels"));
        proxy = std::make_unique<testing_support::HttpsProxyInEnvironment>(port);
    }
    // What the proxy's server answers a GET of path, which no proxy carries.
    static std::string ask(const std::string& path) {
        return HttpClient().request(HttpRequest(base + path)).body;
    }

    testing_support::TestCertificates certificates;
    std::unique_ptr<testing_support::TestHttpServer> tls;
    std::unique_ptr<testing_support::HttpsProxyInEnvironment> proxy;
    int tunnels = 0;
};

// The head of the proxy's tunnel is no reply's: the sink gets the server's
// head alone.
TEST_F(HttpClientThroughProxy, TheReplyIsTheServersAlone) {
    HttpGetOptions options;
    options.caCertificates = readFile(certificates.ca);
    HeadRecorder sink;
    const HttpResult r = client.get(tls->base() + "/file/10", options, sink);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(sink.heads.size(), 1u);
    EXPECT_EQ(sink.heads[0].status, 200);
    EXPECT_EQ(sink.heads[0].statusLine, "HTTP/1.1 200 OK");
    std::vector<std::string> names;
    for (const std::string& line : sink.heads[0].lines) {
        names.push_back(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length"}));
    EXPECT_EQ(sink.received, pattern(10));
    EXPECT_EQ(ask("/tunnels"), std::to_string(tunnels + 1));
}

// The proxy's lines count against the allowance for lines as the server's
// do: 100 kB of them end the transfer, where libcurl alone would take them.
TEST_F(HttpClientThroughProxy, TheProxysLinesCountAgainstTheAllowanceForLines) {
    ASSERT_EQ(ask("/proxy-head/100000"), "ok");
    const fs::path out = dir / "proxied.bin";
    const HttpResult r = client.download(tls->base() + "/file/10", out.string());
    ask("/proxy-head/0");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, HttpClient::kOverhead);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(ask("/tunnels"), std::to_string(tunnels + 1));
}

// An honest tunnel carries a big head of the server's: the proxy's answer,
// the TLS handshake and the server's head of 87 kB stay within the
// allowances.
TEST_F(HttpClientThroughProxy, AnHonestTunnelCarriesABigHeadOfTheServers) {
    HttpGetOptions options;
    options.caCertificates = readFile(certificates.ca);
    HeadRecorder sink;
    HttpResult r = client.get(tls->base() + "/big-head/87000", options, sink);
    EXPECT_TRUE(r.ok) << r.error;
    ASSERT_EQ(sink.heads.size(), 1u);
    EXPECT_EQ(sink.heads[0].statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(sink.heads[0].lines == bigHead(87000));
    EXPECT_EQ(sink.received, "ok");
    const fs::path out = dir / "proxied.bin";
    r = client.download(tls->base() + "/big-head/87000", out.string());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(readFile(out), "ok");
    EXPECT_EQ(ask("/tunnels"), std::to_string(tunnels + 2));
}

// A proxy that opens no tunnel fails the transfer, the sink getting no head:
// at once when it refuses or breaks off; past an allowance or at the
// connect time-out when its answer never ends (a 407 whose body, by length
// or chunked, never ends; a head whose lines never end), with memory barely
// grown. The ceiling only guards against a transfer that never ends.
class HttpClientRefusedByProxy : public HttpClientThroughProxy,
                                 public ::testing::WithParamInterface<std::string> {
protected:
    static constexpr std::chrono::seconds kCeiling{30};
};

TEST_P(HttpClientRefusedByProxy, FailsWithoutAHead) {
    const testing_support::ProxyMode mode(port, GetParam());
    ASSERT_TRUE(mode.ok());
    const bool endless = GetParam().find("endless") != std::string::npos;
    const auto expectFailed = [&](const HttpResult& r) {
        EXPECT_FALSE(r.ok);
        if (endless) {
            EXPECT_TRUE(r.error == HttpClient::kOverhead ||
                        r.error == curl_easy_strerror(CURLE_OPERATION_TIMEDOUT))
                << r.error;
        } else {
            EXPECT_FALSE(r.error.empty());
        }
    };
    const std::string url = tls->base() + "/file/10";
    const fs::path out = dir / "refused.bin";
    expectFailed(endOf([&] { return client.download(url, out.string()); }, kCeiling));
    EXPECT_FALSE(fs::exists(out));
    HeadRecorder sink;
    expectFailed(endOf([&] { return client.get(url, HttpGetOptions{}, sink); }, kCeiling));
    EXPECT_TRUE(sink.heads.empty());
    EXPECT_TRUE(sink.received.empty());
    EXPECT_EQ(ask("/tunnels"), std::to_string(tunnels));
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpClientRefusedByProxy,
                         ::testing::ValuesIn(testing_support::refusingProxyModes()),
                         [](const auto& info) { return testing_support::hostileName(info.param); });

// Honest chunk framing is no overhead to refuse: 8 MB in chunks of 64 bytes
// bring 0.75 MB of framing, more than the fixed allowance, within the share
// the body adds to it.
TEST_F(HttpClientTest, SmallChunksOfAnHonestBodyAreAllowed) {
    const fs::path out = dir / "chunks.bin";
    const HttpResult r = client.download(base + "/chunked/8388608/64", out.string());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(fs::file_size(out), 8388608u);
}

// However small its chunks, an honest body is saved whole: their framing
// costs no memory, and grows with the body (6 MB sent a byte a chunk bring
// 30 MB of it).
class HttpSmallChunks : public HttpClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(HttpSmallChunks, AnHonestBodyIsSavedWhole) {
    constexpr size_t kSize = 6 * 1024 * 1024;
    const fs::path out = dir / "chunks.bin";
    const HttpResult r = client.download(
        base + "/chunked/" + std::to_string(kSize) + "/" + std::to_string(GetParam()),
        out.string());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(readFile(out) == pattern(kSize));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HttpSmallChunks, ::testing::Values(1, 8, 32, 96),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

TEST_F(HttpClientTest, CancelEndsAStalledTransferAndEveryLaterOne) {
    HttpClient other;  // asks the server what it saw
    auto get = [&](const std::string& path) { return other.request(HttpRequest(base + path)).body; };
    ASSERT_EQ(get("/upload-mode/stall"), "ok");
    auto stalled = std::async(std::launch::async, [&] {
        HttpRequest upload(base + "/logCollection/add");
        upload.formFields["a"] = HttpFormField{1, "b"};
        return client.postForm(std::move(upload));
    });
    // The server has the upload and holds its answer back.
    const bool arrived = eventually([&] { return get("/uploads").find("stall ") == 0; });
    client.cancel();
    const bool ended = stalled.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    get("/upload-mode/accept");  // lets a transfer that was not cancelled end
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(ended) << "the cancelled upload went on";
    const HttpResult r = stalled.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, HttpClient::kCancelled);

    const fs::path out = dir / "later.bin";
    EXPECT_EQ(client.download(base + "/file/10", out.string()).error, HttpClient::kCancelled);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(HttpClientTest, PostFormSendsValuesAndFileContents) {
    const fs::path upload = dir / "rec.mp3";
    const std::string fileBytes = pattern(3000) + std::string("\0\r\n--x", 6);
    {
        std::ofstream f(upload, std::ios::binary);
        f << fileBytes;
    }
    HttpRequest req(base + "/form");
    req.formFields["crashReporter"] = HttpFormField{0, upload.string()};
    req.formFields["note"] = HttpFormField{1, "hello world"};
    const HttpResult r = client.postForm(req);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.toFile);
    // Parts arrive in name order.
    EXPECT_EQ(r.body, "name=crashReporter;filename=rec.mp3;data=" + hex(fileBytes) +
                          "\nname=note;filename=;data=" + hex("hello world") + "\n");
}

TEST_F(HttpClientTest, PostFormFailures) {
    HttpRequest missing(base + "/form");
    missing.formFields["crashReporter"] = HttpFormField{0, (dir / "gone.mp3").string()};
    HttpResult r = client.postForm(missing);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.status, 0);

    HttpRequest rejected(base + "/status/500");
    rejected.formFields["a"] = HttpFormField{1, "b"};
    r = client.postForm(rejected);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "HTTP 500");
    EXPECT_EQ(r.status, 500);

    // A redirect is not followed: the transfer completes, and its status
    // tells the caller it was not taken.
    HttpRequest moved(base + "/status/302");
    moved.formFields["a"] = HttpFormField{1, "b"};
    r = client.postForm(moved);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, 302);
}

TEST_F(HttpClientTest, RequestSendsHeadersWithTrailingSemicolons) {
    HttpRequest req(base + "/echo");
    req.headers["X-Extra"] = "1";
    const HttpResult r = client.request(req);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body.rfind("GET /echo\n", 0), 0u) << r.body;
    for (const char* line : {"\naccept: application/json;\n", "\ncontent-type: application/json;\n",
                             "\nuser-agent: libcurl;\n", "\nx-extra: 1;\n"}) {
        EXPECT_NE(r.body.find(line), std::string::npos) << line << " in\n" << r.body;
    }
}

struct MethodCase {
    int method;
    const char* body;
    const char* expectStart;
    const char* expectBody;
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.expectStart; }

std::string methodCaseName(size_t i) {
    static const char* names[] = {"Get", "PostBody", "PostEmpty", "Put", "Delete"};
    return names[i];
}

class HttpRequestMethod : public HttpClientTest,
                          public ::testing::WithParamInterface<MethodCase> {};

TEST_P(HttpRequestMethod, SendsMethodAndBody) {
    const MethodCase c = GetParam();
    HttpRequest req(base + "/echo");
    req.method = c.method;
    req.body = c.body;
    const HttpResult r = client.request(req);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body.rfind(c.expectStart, 0), 0u) << r.body;
    const size_t split = r.body.find("\n\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(r.body.substr(split + 2), c.expectBody);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, HttpRequestMethod,
    ::testing::Values(MethodCase{HttpRequest::kGet, "", "GET /echo", ""},
                      MethodCase{HttpRequest::kPost, "{\"a\":1}", "POST /echo", "{\"a\":1}"},
                      MethodCase{HttpRequest::kPost, "", "POST /echo", ""},
                      MethodCase{HttpRequest::kPut, "{}", "PUT /echo", "{}"},
                      MethodCase{HttpRequest::kDelete, "", "DELETE /echo", ""}),
    [](const auto& info) { return methodCaseName(info.index); });

TEST_F(HttpClientTest, RequestReportsErrorStatus) {
    const HttpResult r = client.request(HttpRequest(base + "/status/404"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "HTTP 404");
}

// A result handed on keeps everything it holds: here a streamed GET's
// redirect, not followed, with where it points.
TEST_F(HttpClientTest, AMovedResultKeepsWhereARedirectPointsAndLibcurlsCode) {
    struct : HttpReplySink {
        void head(long, const std::string&, const std::vector<std::string>&) override {}
        bool body(const char*, size_t) override { return true; }
    } sink;
    HttpResult r = client.get(base + "/redirect/1", HttpGetOptions{}, sink);
    ASSERT_TRUE(r.ok) << r.error;
    const std::string target = base + "/redirect/0";
    ASSERT_EQ(r.location, target);
    HttpResult moved(std::move(r));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.location, target);
    HttpResult assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.status, 302);
    EXPECT_EQ(assigned.location, target);

    // A failure keeps how libcurl ended it.
    const int port = testing_support::portWithoutListener();
    ASSERT_GT(port, 0);
    HttpResult refused =
        client.get("http://127.0.0.1:" + std::to_string(port) + "/file/10", HttpGetOptions{}, sink);
    ASSERT_EQ(refused.code, CURLE_COULDNT_CONNECT);
    HttpResult movedFailure(std::move(refused));
    EXPECT_EQ(movedFailure.code, CURLE_COULDNT_CONNECT);
    assigned = std::move(movedFailure);
    EXPECT_EQ(assigned.code, CURLE_COULDNT_CONNECT);
    EXPECT_FALSE(assigned.ok);
}

}  // namespace
