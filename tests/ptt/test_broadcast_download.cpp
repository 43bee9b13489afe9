// A broadcast's body goes to its file as it comes, within a cap, and takes
// the file's name only once it came whole.
#include "ptt/broadcast_download.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include "support/event_wait.h"
#include "update/fake_http_server.h"

namespace {

using testing_support::FakeHttpServer;

// The cap in bytes given to each BroadcastDownload. The table's sizes sit exactly at it, one byte
// past it and far past it.
constexpr int kCap = 100000;

// One table row gives the body size, whether the fake server sends the body chunked, and whether
// finish() should succeed and leave the file.
struct CapCase {
    const char* name;
    int size;
    bool chunked;
    bool whole;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class BroadcastCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(BroadcastCap, BodyOverTheCapIsRefused) {
    const CapCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("play.silk");
    QByteArray body(c.size, '\0');
    // Fills the body with varied bytes, so a file with any byte dropped, repeated or moved
    // compares unequal. Each value keeps only its low eight bits: i = 300 gives 2100 + 1 = 2101,
    // stored as 53.
    for (int i = 0; i < c.size; ++i) {
        body[i] = static_cast<char>(i * 7 + i / 300);
    }
    FakeHttpServer http;
    FakeHttpServer::Response r{200, body};
    r.chunked = c.chunked;
    http.route("/b.silk", r);

    QNetworkAccessManager manager;
    bool ended = false;
    bool ok = false;
    // The download is found from the reply through of(), and finish() decides the outcome. Setting
    // ended lets the wait below stop.
    QObject::connect(&manager, &QNetworkAccessManager::finished, [&](QNetworkReply* reply) {
        ok = BroadcastDownload::of(reply)->finish();
        ended = true;
        reply->deleteLater();
    });
    // Made on the reply right after get() and before the event loop runs, so it is attached before
    // any of the body is delivered.
    new BroadcastDownload(manager.get(QNetworkRequest(QUrl(http.base() + "/b.silk"))), path, kCap,
                          1);
    // Runs events until the finished handler has set ended, failing after 10000 ms.
    ASSERT_TRUE(waitForEvents([&] { return ended; }, 10000));
    EXPECT_EQ(c.whole, ok);
    QFile file(path);
    if (c.whole) {
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(body, file.readAll());
    } else {
        EXPECT_FALSE(file.exists());
    }
    // Nothing written aside is left.
    EXPECT_EQ(c.whole ? 1 : 0, QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size());
}

// Each size runs both plain and chunked. 2 << 20 is 2097152 bytes, nearly 21 times the cap.
INSTANTIATE_TEST_SUITE_P(Table, BroadcastCap,
                         ::testing::Values(CapCase{"AtTheCap", kCap, false, true},
                                           CapCase{"AtTheCapChunked", kCap, true, true},
                                           CapCase{"OneOver", kCap + 1, false, false},
                                           CapCase{"OneOverChunked", kCap + 1, true, false},
                                           CapCase{"TwoMegabytes", 2 << 20, false, false},
                                           CapCase{"TwoMegabytesChunked", 2 << 20, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    // The application object is made before the tests, since the network manager and the event
    // waits need one.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
