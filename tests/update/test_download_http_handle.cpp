#include "update/DownloadHttpHandle.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "update/fake_http_server.h"
#include "update/qt_test_app.h"

using testing_support::FakeHttpServer;

namespace {

QByteArray payload(int size) {
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return data;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class DownloadHttpHandleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing_support::qtApp(); }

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
    EXPECT_FALSE(QFile::exists(target_ + ".dl"));
    EXPECT_EQ(finished_, 1);
    EXPECT_EQ(errors_, 0);
    ASSERT_FALSE(progress_.isEmpty());
    EXPECT_FLOAT_EQ(progress_.last(), 1.0f);
}

TEST_F(DownloadHttpHandleTest, FollowsRedirectAndKeepsOnlyTheFinalBody) {
    const QByteArray body = payload(5000);
    FakeHttpServer::Response redirect{302, "redirect body that must not be written"};
    redirect.headers.push_back({"Location", "/setup"});
    server_.route("/old", redirect);
    server_.route("/setup", {200, body});

    EXPECT_EQ(get(server_.base() + "/old"), QByteArray("seccess"));
    EXPECT_EQ(readAll(target_), body);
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
    EXPECT_GE(errors_ + progress_.count(-1.0f), 1) << "the dialog was not told";
}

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
    EXPECT_FALSE(QFile::exists(target_ + ".dl"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadSizeCapTest,
    ::testing::Values(SizeCase{"AtTheCap", 100000, false, true},
                      SizeCase{"AtTheCapChunked", 100000, true, true},
                      SizeCase{"OneOver", 100001, false, false},
                      SizeCase{"OneOverChunked", 100001, true, false},
                      SizeCase{"TwoMegabytes", 2 * 1024 * 1024, false, false},
                      SizeCase{"TwoMegabytesChunked", 2 * 1024 * 1024, true, false}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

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

    EXPECT_TRUE(get(server_.base() + "/setup").isEmpty());
    EXPECT_EQ(finished_, 0);
    EXPECT_EQ(errors_, 1);
    EXPECT_FALSE(QFile::exists(target_ + ".dl"));
}

TEST_F(DownloadHttpHandleTest, DownloadAgainAfterFailureWritesTheWholeFile) {
    server_.route("/setup", truncated());
    EXPECT_TRUE(get(server_.base() + "/setup").isEmpty());

    const QByteArray body = payload(100000);
    server_.route("/setup", {200, body});
    EXPECT_EQ(get(server_.base() + "/setup"), QByteArray("seccess"));
    EXPECT_EQ(readAll(target_), body);
    EXPECT_EQ(finished_, 1);
}

TEST_F(DownloadHttpHandleTest, PathContainingDlElsewhereKeepsItsName) {
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("a.dlb")));
    const QString target = dir_.filePath(QStringLiteral("a.dlb/NewSetup.exe"));
    server_.route("/setup", {200, payload(100)});
    EXPECT_EQ(handle_.startRequest(server_.base() + "/setup", target), QByteArray("seccess"));
    EXPECT_TRUE(QFile::exists(target));
}

}  // namespace
