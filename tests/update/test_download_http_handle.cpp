/*
 * Tests DownloadHttpHandle::startRequest(url, target), which returns once the transfer is over: a
 * fixed success token on success, an empty array on failure. Meanwhile it emits httpFinished,
 * sgError and sgDownloadProgress, which the fixture counts. Data goes to target plus ".dl" and is
 * renamed onto target only when complete, so every failing case checks that neither name exists
 * afterwards. FakeHttpServer scripts faults such as bad statuses, truncation and redirects;
 * TestHttpServer supplies endless replies for the memory bound and a TLS endpoint for certificate
 * and scheme checks.
 */
#include "update/DownloadHttpHandle.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <string>

#include "support/peak_memory.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "update/fake_http_server.h"
#include "update/qt_test_app.h"

using testing_support::FakeHttpServer;

namespace {

// Bytes that depend on their position, so a file that is shifted, reordered or cut short does not
// compare equal to the body.
QByteArray payload(int size) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return data;
}

// Empty when the file is missing, so comparing with a non-empty body also fails when no file was
// written.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class DownloadHttpHandleTest : public ::testing::Test {
protected:
    // The single offscreen QApplication must exist before any Qt network object is made; it is
    // shared by every test.
    static void SetUpTestSuite() { testing_support::qtApp(); }

    // Each test gets a fresh handle, a fresh temporary directory (removed with the fixture) and
    // counters at zero.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        target_ = dir_.filePath(QStringLiteral("NewSetup.exe"));
        QObject::connect(&handle_, &DownloadHttpHandle::httpFinished, [this] { ++finished_; });
        QObject::connect(&handle_, &DownloadHttpHandle::sgError, [this] { ++errors_; });
        QObject::connect(&handle_, &DownloadHttpHandle::sgDownloadProgress,
                         [this](float f) { progress_.append(f); });
    }

    QByteArray get(const QString& url) { return handle_.startRequest(url, target_); }

    QTemporaryDir dir_;
    QString target_;
    FakeHttpServer server_;
    DownloadHttpHandle handle_;
    int finished_ = 0;
    int errors_ = 0;
    QList<float> progress_;
};

TEST_F(DownloadHttpHandleTest, CompleteDownloadIsRenamedAndReported) {
    const QByteArray body = payload(300000);
    server_.route("/setup", {200, body});

    EXPECT_EQ(get(server_.base() + "/setup"), QByteArray("seccess"));
    EXPECT_EQ(readAll(target_), body);
    // After the rename no partial ".dl" file may remain.
    EXPECT_FALSE(QFile::exists(target_ + ".dl"));
    EXPECT_EQ(finished_, 1);
    EXPECT_EQ(errors_, 0);
    ASSERT_FALSE(progress_.isEmpty());
    // The last progress report must be exactly 1.0, not a value just below it.
    EXPECT_FLOAT_EQ(progress_.last(), 1.0f);
}

TEST_F(DownloadHttpHandleTest, FollowsRedirectAndKeepsOnlyTheFinalBody) {
    const QByteArray body = payload(5000);
    // The 302 carries a body of its own; only the final 200 body may reach the file.
    FakeHttpServer::Response redirect{302, "redirect body that must not be written"};
    redirect.headers.push_back({"Location", "/setup"});
    server_.route("/old", redirect);
    server_.route("/setup", {200, body});

    EXPECT_EQ(get(server_.base() + "/old"), QByteArray("seccess"));
    EXPECT_EQ(readAll(target_), body);
    // The final path was fetched exactly once.
    EXPECT_EQ(server_.count("/setup"), 1);
}

TEST_F(DownloadHttpHandleTest, ChunkedBodyWithoutLengthIsComplete) {
    const QByteArray body = payload(20000);
    FakeHttpServer::Response r{200, body};
    r.chunked = true;
    server_.route("/setup", r);

    EXPECT_EQ(get(server_.base() + "/setup"), QByteArray("seccess"));
    EXPECT_EQ(readAll(target_), body);
}

TEST_F(DownloadHttpHandleTest, ReplacesAnEarlierFileOfTheSameName) {
    {
        QFile old(target_);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // The old file is far larger than the new body, so a write that did not truncate would
        // leave old bytes at the end and fail the comparison.
        old.write(payload(999999));
    }
    const QByteArray body = payload(1234);
    server_.route("/setup", {200, body});
    EXPECT_EQ(get(server_.base() + "/setup"), QByteArray("seccess"));
    EXPECT_EQ(readAll(target_), body);
}

struct FailureCase {
    const char* name;
    FakeHttpServer::Response response;
};

// Makes gtest print each parameter by its name rather than dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadFailureTest : public DownloadHttpHandleTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, LeavesNoFileAndReportsFailure) {
    server_.route("/setup", GetParam().response);

    EXPECT_TRUE(get(server_.base() + "/setup").isEmpty());
    EXPECT_FALSE(QFile::exists(target_));
    EXPECT_FALSE(QFile::exists(target_ + ".dl"));
    EXPECT_EQ(finished_, 0);
    // Either an error signal or a progress value of -1 counts as the dialog being told; the test
    // accepts both.
    EXPECT_GE(errors_ + progress_.count(-1.0f), 1) << "the dialog was not told";
}

// Announces 100000 bytes, sends 40000 and closes, so the connection ends inside the body.
FakeHttpServer::Response truncated() {
    FakeHttpServer::Response r{200, payload(100000)};
    r.sendOnly = 40000;
    return r;
}
FakeHttpServer::Response redirectTo(const QByteArray& location) {
    FakeHttpServer::Response r{302, ""};
    r.headers.push_back({"Location", location});
    return r;
}

// An empty body fails as well, whether it comes from a 204 or a 200, and a redirect to a file: URL
// must not be followed to a local file.
INSTANTIATE_TEST_SUITE_P(
    Replies, DownloadFailureTest,
    ::testing::Values(FailureCase{"NotFound", {404, "missing"}},
                      FailureCase{"ServerError", {500, "oops"}},
                      FailureCase{"NoContent", {204, ""}}, FailureCase{"EmptyBody", {200, ""}},
                      FailureCase{"Truncated", truncated()},
                      FailureCase{"RedirectToFile", redirectTo("file:///etc/hostname")}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The installer comes from the host it was offered on: a redirect elsewhere
// is not followed, though the other host would serve it.
TEST_F(DownloadHttpHandleTest, RedirectToAnotherHostIsRefused) {
    server_.route("/old",
                  redirectTo("http://localhost:" + QByteArray::number(server_.port()) + "/setup"));
    server_.route("/setup", {200, payload(5000)});

    EXPECT_TRUE(get(server_.base() + "/old").isEmpty());
    EXPECT_EQ(server_.count("/setup"), 0);
    EXPECT_FALSE(QFile::exists(target_));
    EXPECT_FALSE(QFile::exists(target_ + ".dl"));
    EXPECT_EQ(finished_, 0);
    EXPECT_EQ(errors_, 1);
}

struct SizeCase {
    const char* name;
    int size;
    bool chunked;
    bool ok;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadSizeCapTest : public DownloadHttpHandleTest,
                            public ::testing::WithParamInterface<SizeCase> {
protected:
    // A body of exactly kCap bytes is allowed; kCap + 1 is not.
    static constexpr int kCap = 100000;
};

// Whether the server says how long the body is or not, no more than the cap
// is taken: a body over it fails and leaves no file.
TEST_P(DownloadSizeCapTest, BodyOverTheCapFails) {
    const SizeCase& c = GetParam();
    const QByteArray body = payload(c.size);
    FakeHttpServer::Response r{200, body};
    r.chunked = c.chunked;
    server_.route("/setup", r);
    // The cap is set before the request, so it applies from the first received byte.
    handle_.setMaxBytes(kCap);

    const QByteArray result = get(server_.base() + "/setup");
    if (c.ok) {
        EXPECT_EQ(result, QByteArray("seccess"));
        EXPECT_EQ(readAll(target_), body);
    } else {
        EXPECT_TRUE(result.isEmpty());
        EXPECT_FALSE(QFile::exists(target_));
        EXPECT_EQ(finished_, 0);
        EXPECT_GE(errors_, 1);
    }
    // In both outcomes the partial file must be gone.
    EXPECT_FALSE(QFile::exists(target_ + ".dl"));
}

// Boundary pairs, each with and without Content-Length: exactly the cap succeeds, one byte more
// fails, and 2 MiB, far over, must be stopped too.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadSizeCapTest,
    ::testing::Values(SizeCase{"AtTheCap", 100000, false, true},
                      SizeCase{"AtTheCapChunked", 100000, true, true},
                      SizeCase{"OneOver", 100001, false, false},
                      SizeCase{"OneOverChunked", 100001, true, false},
                      SizeCase{"TwoMegabytes", 2 * 1024 * 1024, false, false},
                      SizeCase{"TwoMegabytesChunked", 2 * 1024 * 1024, true, false}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// Empty, malformed, ftp:, file: and a host-less http: URL are each refused before any connection
// or file is made; the server's empty target list shows no request was sent.
TEST_F(DownloadHttpHandleTest, RejectsUrlsThatAreNotHttpWithoutTouchingDisk) {
    for (const QString& url :
         {QString(), QStringLiteral("not a url"), QStringLiteral("ftp://127.0.0.1/setup"),
          QStringLiteral("file:///etc/hostname"), QStringLiteral("http://")}) {
        SCOPED_TRACE(url.toStdString());
        EXPECT_TRUE(get(url).isEmpty());
        EXPECT_FALSE(QFile::exists(target_ + ".dl"));
        EXPECT_FALSE(QFile::exists(target_));
    }
    EXPECT_TRUE(server_.targets().isEmpty());
}

// The target's parent directories do not exist, so the request fails before contacting the server.
TEST_F(DownloadHttpHandleTest, UnwritableTargetDirectoryFailsAtOnce) {
    server_.route("/setup", {200, payload(10)});
    EXPECT_TRUE(
        handle_.startRequest(server_.base() + "/setup", dir_.filePath("missing/dir/NewSetup.exe"))
            .isEmpty());
    EXPECT_TRUE(server_.targets().isEmpty());
}

TEST_F(DownloadHttpHandleTest, FailedRenameIsAFailure) {
    // A non-empty directory in the way of the target name cannot be replaced.
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("NewSetup.exe/inner")));
    server_.route("/setup", {200, payload(5000)});

    // The body arrived whole, yet the rename fails, and that alone ends in one error, no finish
    // and no ".dl" left.
    EXPECT_TRUE(get(server_.base() + "/setup").isEmpty());
    EXPECT_EQ(finished_, 0);
    EXPECT_EQ(errors_, 1);
    EXPECT_FALSE(QFile::exists(target_ + ".dl"));
}

// After a truncated attempt, the next download must write the whole new body, not append to or
// resume from what was left.
TEST_F(DownloadHttpHandleTest, DownloadAgainAfterFailureWritesTheWholeFile) {
    server_.route("/setup", truncated());
    EXPECT_TRUE(get(server_.base() + "/setup").isEmpty());

    const QByteArray body = payload(100000);
    server_.route("/setup", {200, body});
    EXPECT_EQ(get(server_.base() + "/setup"), QByteArray("seccess"));
    EXPECT_EQ(readAll(target_), body);
    EXPECT_EQ(finished_, 1);
}

// ".dl" appears in a directory name on the path; the finished file must still land at exactly the
// requested path.
TEST_F(DownloadHttpHandleTest, PathContainingDlElsewhereKeepsItsName) {
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("a.dlb")));
    const QString target = dir_.filePath(QStringLiteral("a.dlb/NewSetup.exe"));
    server_.route("/setup", {200, payload(100)});
    EXPECT_EQ(handle_.startRequest(server_.base() + "/setup", target), QByteArray("seccess"));
    EXPECT_TRUE(QFile::exists(target));
}

// An installer whose reply never ends beneath its body: the download
// fails, leaves no file, and the process's memory barely grows.
class DownloadHostileTest : public DownloadHttpHandleTest,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(DownloadHostileTest, FailsWithNoFileAndMemoryBounded) {
    // Static, so one server process serves every parameter of this suite.
    static const testing_support::TestHttpServer http;
    ASSERT_TRUE(http.ok()) << "the HTTP server did not start";
    // What the process makes once (a transfer's thread, libcurl's and Qt's
    // first use) is not what is measured.
    {
        // A 10-byte warm-up download through the same server, so one-time allocations happen
        // before memory is measured.
        DownloadHttpHandle first;
        ASSERT_EQ(first.startRequest(QString::fromStdString(http.base() + "/file/10"),
                                     dir_.filePath(QStringLiteral("first.exe"))),
                  QByteArray("seccess"));
    }
    testing_support::PeakMemory memory;
    ASSERT_TRUE(memory.start());
    // Should the download not end, or take memory without end, the dialog's
    // time-out ends it, and the test fails.
    bool guarded = false;
    QElapsedTimer running;
    running.start();
    QTimer guard;
    // Every 20 ms: if memory has grown past the bound or 120 s have passed, handleTimeOut() ends
    // the download as the dialog would, and guarded fails the test.
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (memory.grownKb() > testing_support::kBoundedGrowthKb || running.elapsed() > 120000) {
            guarded = true;
            guard.stop();
            handle_.handleTimeOut();
        }
    });
    guard.start(20);

    const QByteArray result =
        get(QString::fromStdString(http.base() + "/hostile/" + GetParam() + "/NewSetup.exe"));
    EXPECT_FALSE(guarded) << "the download did not end";
    EXPECT_LE(memory.grownKb(), testing_support::kBoundedGrowthKb) << "kB";
    EXPECT_TRUE(result.isEmpty());
    EXPECT_FALSE(QFile::exists(target_));
    EXPECT_FALSE(QFile::exists(target_ + ".dl"));
    EXPECT_EQ(finished_, 0);
    EXPECT_GE(errors_ + progress_.count(-1.0f), 1) << "the dialog was not told";
}

INSTANTIATE_TEST_SUITE_P(Replies, DownloadHostileTest,
                         ::testing::ValuesIn(testing_support::hostileReplies()),
                         [](const auto& info) { return testing_support::hostileName(info.param); });

// Over https the installer's server is checked (here against an authority
// the test made, which Qt's default SSL configuration trusts for the test),
// and a redirect from https to http is refused, though the host is the
// same and would serve the installer.
class DownloadHttpsTest : public DownloadHttpHandleTest {
protected:
    void SetUp() override {
        DownloadHttpHandleTest::SetUp();
        ASSERT_TRUE(certificates_.make(certDir_.path())) << "openssl could not make certificates";
        tls_ = std::make_unique<testing_support::TestHttpServer>(
            std::vector<std::string>{"--tls", certificates_.cert, certificates_.key}, true);
        ASSERT_TRUE(tls_->ok()) << "the https server did not start";
        // Kept so TearDown can restore it; the copy that trusts the test authority is installed
        // for this test only.
        saved_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = saved_;
        trusting.setCaCertificates(
            QSslCertificate::fromPath(QString::fromStdString(certificates_.ca)));
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    // Restored so later tests do not trust the test authority.
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(saved_); }

    QString tls(const std::string& path) const {
        return QString::fromStdString(tls_->base() + path);
    }

    TempDir certDir_{"ptt_update_tls_"};
    testing_support::TestCertificates certificates_;
    std::unique_ptr<testing_support::TestHttpServer> tls_;
    QSslConfiguration saved_;
};

// The bytes the test server sends for /file/<n>.
QByteArray serverPattern(int n) {
    QByteArray s(n, '\0');
    for (int i = 0; i < n; ++i) {
        // For i = 0, 1, 2 this gives 3, 10, 17; it must match TestHttpServer's output byte for
        // byte.
        s[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return s;
}

TEST_F(DownloadHttpsTest, ARedirectOnHttpsIsFollowed) {
    // The path after "/moved/" is where the TLS server redirects; here it is its own base, so the
    // redirect stays on https and the same host.
    EXPECT_EQ(get(tls("/moved/" + tls_->base() + "/file/5000")), QByteArray("seccess"));
    EXPECT_EQ(readAll(target_), serverPattern(5000));
    EXPECT_EQ(finished_, 1);
}

TEST_F(DownloadHttpsTest, ARedirectFromHttpsToHttpIsRefused) {
    server_.route("/setup", {200, payload(5000)});
    const std::string plain = server_.base().toStdString() + "/setup";

    // The redirect leads to the plain http fake server, which records no request for "/setup".
    EXPECT_TRUE(get(tls("/moved/" + plain)).isEmpty());
    EXPECT_EQ(server_.count("/setup"), 0);
    EXPECT_FALSE(QFile::exists(target_));
    EXPECT_FALSE(QFile::exists(target_ + ".dl"));
    EXPECT_EQ(finished_, 0);
    EXPECT_EQ(errors_, 1);
}

TEST_F(DownloadHttpsTest, AServerTheAuthoritiesDoNotKnowIsRefused) {
    // The configuration without the test authority is put back before the request, so the server's
    // certificate is unknown.
    QSslConfiguration::setDefaultConfiguration(saved_);
    EXPECT_TRUE(get(tls("/file/5000")).isEmpty());
    EXPECT_FALSE(QFile::exists(target_));
    EXPECT_EQ(finished_, 0);
}

}  // namespace
