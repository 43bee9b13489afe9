#include "net/http_access_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "support/listeners.h"
#include "support/peak_memory.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace {

using testing_support::TestHttpServer;

// The bytes the test server sends for /file/<n>.
QByteArray pattern(int n) {
    QByteArray s(n, '\0');
    for (int i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return s;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

const TestHttpServer& server() {
    static const TestHttpServer s;
    return s;
}

QUrl at(const std::string& path) {
    return QUrl(QString::fromStdString(server().base() + path));
}

QNetworkRequest withPolicy(const QUrl& url, QNetworkRequest::RedirectPolicy policy) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, policy);
    return request;
}

// One reply and what it told: its body as read on readyRead, its signals.
struct Watched {
    explicit Watched(QNetworkReply* r, bool readAsItComes = true) : reply(r) {
        QObject::connect(r, &QNetworkReply::readyRead, [this, readAsItComes] {
            if (readAsItComes) {
                body += reply->readAll();
            }
        });
        QObject::connect(r, &QNetworkReply::finished, [this] {
            ++finished;
            if (reply->isOpen()) {
                body += reply->readAll();
            }
        });
        QObject::connect(r, &QNetworkReply::errorOccurred,
                         [this](QNetworkReply::NetworkError e) { errors.append(e); });
        QObject::connect(r, &QNetworkReply::redirected,
                         [this](const QUrl& u) { redirects.append(u); });
        QObject::connect(r, &QNetworkReply::downloadProgress, [this](qint64 done, qint64 total) {
            progress = {done, total};
        });
        QObject::connect(r, &QNetworkReply::metaDataChanged, [this] { ++metaData; });
    }
    bool end(int timeoutMs = 60000) {
        return waitFor([this] { return finished > 0; }, timeoutMs);
    }

    QPointer<QNetworkReply> reply;
    QByteArray body;
    int finished = 0;
    int metaData = 0;
    QList<QNetworkReply::NetworkError> errors;
    QList<QUrl> redirects;
    std::pair<qint64, qint64> progress{-2, -2};
};

class HttpAccessManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server().ok()) << "the HTTP server did not start"; }

    std::unique_ptr<HttpAccessManager> manager = std::make_unique<HttpAccessManager>();
};

TEST_F(HttpAccessManagerTest, AReplyCarriesHeadBodyProgressAndTheManagersFinished) {
    QList<QNetworkReply*> managerFinished;
    QObject::connect(manager.get(), &QNetworkAccessManager::finished,
                     [&](QNetworkReply* r) { managerFinished.append(r); });
    Watched w(manager->get(QNetworkRequest(at("/file/300000"))));
    ASSERT_TRUE(w.end());
    EXPECT_EQ(w.reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(w.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(w.reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), "OK");
    EXPECT_EQ(w.reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 300000);
    EXPECT_EQ(w.metaData, 1);
    EXPECT_TRUE(w.body == pattern(300000));
    EXPECT_EQ(w.progress, std::make_pair(qint64{300000}, qint64{300000}));
    EXPECT_EQ(managerFinished, QList<QNetworkReply*>{w.reply.data()});
    EXPECT_EQ(w.reply->manager(), manager.get());
    EXPECT_FALSE(w.reply->isRunning());
}

TEST_F(HttpAccessManagerTest, AnErrorStatusIsTheErrorQtGivesItWithTheBodyReadable) {
    Watched w(manager->get(QNetworkRequest(at("/status/404"))));
    ASSERT_TRUE(w.end());
    EXPECT_EQ(w.reply->error(), QNetworkReply::ContentNotFoundError);
    EXPECT_EQ(w.errors, QList<QNetworkReply::NetworkError>{QNetworkReply::ContentNotFoundError});
    EXPECT_EQ(w.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    EXPECT_EQ(w.body, "<html>error page</html>");
}

// The thread holds no more than the read buffer's size (and one piece) of
// body that was not read; reading lets it go on to the end.
TEST_F(HttpAccessManagerTest, AFullReadBufferHoldsTheTransferUntilItIsRead) {
    constexpr qint64 kBuffer = 16384;
    constexpr int kSize = 4 * 1024 * 1024;
    QNetworkReply* reply = manager->get(QNetworkRequest(at("/file/" + std::to_string(kSize))));
    reply->setReadBufferSize(kBuffer);
    Watched w(reply, false);
    ASSERT_TRUE(waitFor([&] { return reply->bytesAvailable() >= kBuffer; }));
    settle(300);
    EXPECT_LE(reply->bytesAvailable(), 2 * kBuffer);
    EXPECT_EQ(w.finished, 0);

    QByteArray body;
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { body += reply->readAll(); });
    body += reply->readAll();
    ASSERT_TRUE(w.end());
    body += w.body;
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_TRUE(body == pattern(kSize));
}

// The reply's head is its final one, an interim reply's going nowhere, and
// a redirect followed brings its target's head however large (each
// request is a transfer of its own).
TEST_F(HttpAccessManagerTest, TheHeadIsTheFinalReplysWhateverCameBefore) {
    for (const auto& [size, before] : {std::pair{70000, "interim"}, std::pair{70000, "redirect"}}) {
        const std::string path = "/big-head/" + std::to_string(size) + "/" + before;
        SCOPED_TRACE(path);
        Watched w(manager->get(withPolicy(at(path), QNetworkRequest::NoLessSafeRedirectPolicy)));
        ASSERT_TRUE(w.end());
        EXPECT_EQ(w.reply->error(), QNetworkReply::NoError)
            << w.reply->errorString().toStdString();
        EXPECT_EQ(w.metaData, 1);
        EXPECT_EQ(w.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        EXPECT_EQ(w.reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(),
                  "OK");
        EXPECT_FALSE(w.reply->hasRawHeader("Link"));
        // The server's X-Big-<i> lines and Content-Length.
        EXPECT_EQ(w.reply->rawHeaderList().size(), size / 54 + 2);
        EXPECT_TRUE(w.reply->hasRawHeader("X-Big-0"));
        EXPECT_EQ(w.body, "ok");
    }
}

// A head that never ends (a status line, then the connection closes) is no
// reply, alone or after a redirect followed, whether the redirect's
// connection stays or closes.
TEST_F(HttpAccessManagerTest, AHeadThatNeverEndsIsNoReplyWhateverCameBefore) {
    for (const auto& [path, redirects] :
         {std::pair{"/unended-head", 0}, std::pair{"/moved//unended-head", 1},
          std::pair{"/moved-close//unended-head", 1}}) {
        SCOPED_TRACE(path);
        Watched w(manager->get(withPolicy(at(path), QNetworkRequest::NoLessSafeRedirectPolicy)));
        ASSERT_TRUE(w.end());
        EXPECT_NE(w.reply->error(), QNetworkReply::NoError);
        EXPECT_EQ(w.reply->errorString(), QString::fromLatin1(HttpClient::kNoStatus));
        EXPECT_EQ(w.redirects.size(), redirects);
        EXPECT_EQ(w.metaData, 0);
        EXPECT_TRUE(w.body.isEmpty());
    }
}

// A body read only once the reply has finished is kept in about its own
// bytes, however small the pieces it came in: 4 MB in chunks of a byte.
TEST_F(HttpAccessManagerTest, ABodyReadAtTheEndIsKeptInAboutItsOwnBytes) {
    constexpr int kSize = 4 * 1024 * 1024;
    Watched first(manager->get(QNetworkRequest(at("/file/10"))));
    ASSERT_TRUE(first.end());
    testing_support::PeakMemory memory;
    ASSERT_TRUE(memory.start());
    // The body twice (kept, then read out whole) and what any transfer
    // takes.
    constexpr long kBoundKb = 2 * kSize / 1024 + testing_support::kBoundedGrowthKb;
    Watched w(manager->get(QNetworkRequest(at("/chunked/" + std::to_string(kSize) + "/1"))),
              false);
    ASSERT_TRUE(waitFor([&] { return w.finished > 0 || memory.grownKb() > kBoundKb; }, 120000));
    EXPECT_LE(memory.grownKb(), kBoundKb) << "kB";
    ASSERT_EQ(w.finished, 1);
    EXPECT_EQ(w.reply->error(), QNetworkReply::NoError);
    EXPECT_TRUE(w.body == pattern(kSize));
}

// abort() ends the reply there and then, whatever its thread is doing,
// and never waits for that thread: it waits for room in the buffer, for a
// server that sends nothing, or for a redirect to be allowed. The transfer
// ends at once too, while the reply lives on: where the server tells how a
// transfer ended, it sees the connection closed. The manager going
// afterwards ends the threads.
struct AbortCase {
    const char* name;
    const char* path;
    QNetworkRequest::RedirectPolicy policy;
    std::function<bool(const Watched&)> waiting;  // the thread is where the case wants it
    const char* ends = nullptr;  // where the server tells how each such transfer ended
};

void PrintTo(const AbortCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpAccessManagerAbort : public HttpAccessManagerTest,
                               public ::testing::WithParamInterface<AbortCase> {};

TEST_P(HttpAccessManagerAbort, EndsTheReplyAtOnce) {
    const AbortCase& c = GetParam();
    const std::string endedBefore = c.ends ? server().get(c.ends) : "";
    QNetworkReply* reply = manager->get(withPolicy(at(c.path), c.policy));
    reply->setReadBufferSize(4096);
    Watched w(reply, false);
    ASSERT_TRUE(waitFor([&] { return c.waiting(w); }));
    settle(100);
    ASSERT_EQ(w.finished, 0);

    reply->abort();
    EXPECT_EQ(w.finished, 1);
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_FALSE(reply->isRunning());
    settle(200);
    EXPECT_EQ(w.finished, 1);
    if (c.ends) {
        EXPECT_TRUE(waitFor([&] { return server().get(c.ends) == endedBefore + "cut\n"; }))
            << "the transfer went on";
    }
    manager.reset();
    EXPECT_TRUE(w.reply.isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HttpAccessManagerAbort,
    ::testing::Values(
        AbortCase{"ForRoomInTheBuffer", "/file/4000000", QNetworkRequest::NoLessSafeRedirectPolicy,
                  [](const Watched& w) { return w.reply->bytesAvailable() >= 4096; }},
        AbortCase{"ForAServerSendingNothing", "/stall/1000",
                  QNetworkRequest::NoLessSafeRedirectPolicy,
                  [](const Watched& w) { return w.reply->bytesAvailable() >= 10; }},
        AbortCase{"ForARedirectToBeAllowed", "/redirect/1",
                  QNetworkRequest::UserVerifiedRedirectPolicy,
                  [](const Watched& w) { return w.redirects.size() == 1; }},
        // A byte every 50 ms for 100 s.
        AbortCase{"ForTheNextByte", "/trickle/2000", QNetworkRequest::NoLessSafeRedirectPolicy,
                  [](const Watched& w) { return w.reply->bytesAvailable() >= 1; }, "/trickles"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply deleted while its thread waits for it, and the manager going
// while a transfer stalls: nothing is left running, nothing written into
// what is gone.
TEST_F(HttpAccessManagerTest, DeletingTheReplyOrTheManagerLeavesNoTransferBehind) {
    QNetworkReply* waiting = manager->get(QNetworkRequest(at("/file/4000000")));
    waiting->setReadBufferSize(4096);
    ASSERT_TRUE(waitFor([&] { return waiting->bytesAvailable() >= 4096; }));
    delete waiting;
    QNetworkReply* stalled = manager->get(QNetworkRequest(at("/stall/1000")));
    ASSERT_TRUE(waitFor([&] { return stalled->bytesAvailable() >= 10; }));
    QPointer<QNetworkReply> gone(stalled);
    manager.reset();
    EXPECT_TRUE(gone.isNull());
    settle(200);
}

// A manager never destroyed (as the client's own live until the process
// ends) with a transfer under way: the process still ends cleanly, its
// transfer's thread stopped before libcurl is cleaned up.
TEST_F(HttpAccessManagerTest, TheProcessEndsCleanlyWithATransferUnderWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto* kept = new HttpAccessManager();
            QNetworkReply* reply = kept->get(QNetworkRequest(at("/stall/1000")));
            waitFor([&] { return reply->bytesAvailable() >= 10; }, 20000);
            std::exit(reply->bytesAvailable() >= 10 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpAccessManagerTest, RedirectsFollowTheRequestsPolicy) {
    {
        SCOPED_TRACE("the manager's default: not followed");
        Watched w(manager->get(QNetworkRequest(at("/redirect/1"))));
        ASSERT_TRUE(w.end());
        EXPECT_EQ(w.reply->error(), QNetworkReply::NoError);
        EXPECT_EQ(w.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
        EXPECT_EQ(w.reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(),
                  QUrl("/redirect/0"));
        EXPECT_TRUE(w.redirects.isEmpty());
    }
    {
        SCOPED_TRACE("no less safe: followed");
        Watched w(
            manager->get(withPolicy(at("/redirect/2"), QNetworkRequest::NoLessSafeRedirectPolicy)));
        ASSERT_TRUE(w.end());
        EXPECT_EQ(w.reply->error(), QNetworkReply::NoError);
        EXPECT_TRUE(w.body == pattern(5000));
        EXPECT_EQ(w.redirects.size(), 3);
        EXPECT_EQ(w.reply->url(), at("/file/5000"));
    }
    {
        SCOPED_TRACE("user verified: followed once allowed");
        QNetworkReply* reply = manager->get(
            withPolicy(at("/redirect/0"), QNetworkRequest::UserVerifiedRedirectPolicy));
        Watched w(reply);
        ASSERT_TRUE(waitFor([&] { return w.redirects.size() == 1; }));
        settle(300);
        EXPECT_EQ(w.finished, 0);
        Q_EMIT reply->redirectAllowed();
        ASSERT_TRUE(w.end());
        EXPECT_EQ(reply->error(), QNetworkReply::NoError);
        EXPECT_TRUE(w.body == pattern(5000));
    }
    {
        SCOPED_TRACE("never to anything but http or https");
        Watched w(manager->get(withPolicy(at("/moved/file:///etc/hostname"),
                                          QNetworkRequest::NoLessSafeRedirectPolicy)));
        ASSERT_TRUE(w.end());
        EXPECT_EQ(w.reply->error(), QNetworkReply::ProtocolUnknownError);
        EXPECT_TRUE(w.body.isEmpty());
    }
    // As many as the request allows and no more: /redirect/<k> redirects
    // k + 1 times.
    for (const auto& [path, allowed] :
         {std::pair{"/redirect/1", true}, std::pair{"/redirect/2", false},
          std::pair{"/redirect/4", false}}) {
        SCOPED_TRACE(std::string("two redirects allowed: ") + path);
        QNetworkRequest request = withPolicy(at(path), QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setMaximumRedirectsAllowed(2);
        Watched w(manager->get(request));
        ASSERT_TRUE(w.end());
        EXPECT_EQ(w.redirects.size(), 2);
        if (allowed) {
            EXPECT_EQ(w.reply->error(), QNetworkReply::NoError);
            EXPECT_TRUE(w.body == pattern(5000));
        } else {
            EXPECT_EQ(w.reply->error(), QNetworkReply::TooManyRedirectsError);
            EXPECT_TRUE(w.body.isEmpty());
        }
    }
}

// A redirect's own body is no part of the reply: a long one (here 200 MB)
// is not read to its end, and the redirect is not followed.
TEST_F(HttpAccessManagerTest, ARedirectsLongBodyEndsTheReply) {
    Watched w(manager->get(
        withPolicy(at("/redirect-chunked/200000000"), QNetworkRequest::NoLessSafeRedirectPolicy)));
    ASSERT_TRUE(w.end());
    EXPECT_EQ(w.reply->error(), QNetworkReply::ProtocolFailure);
    EXPECT_TRUE(w.redirects.isEmpty());
    EXPECT_TRUE(w.body.isEmpty());
    std::string outcome;
    EXPECT_TRUE(waitFor([&] { return !(outcome = server().get("/redirect-bodies")).empty(); }));
    EXPECT_EQ(outcome, "cut\n");
}

// A slot may delete the reply at any of its signals, as Qt's own replies
// allow: the reply touches nothing of itself afterwards. Each case comes
// through a redirect, so that every signal it has comes; downloadProgress
// is the last one, the reply's end's (not the one that follows readyRead).
struct DeleteCase {
    const char* name;
    const char* path;  // reached through a redirect to it
    bool abort;        // aborted once the first of its body came
    const char* signal;
};

void PrintTo(const DeleteCase& c, std::ostream* os) {
    *os << c.name << " in " << c.signal;
}

class HttpAccessManagerDelete : public HttpAccessManagerTest,
                                public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(HttpAccessManagerDelete, InASignalIsSafe) {
    const DeleteCase& c = GetParam();
    QPointer<QNetworkReply> reply = manager->get(
        withPolicy(at(std::string("/moved/") + c.path), QNetworkRequest::NoLessSafeRedirectPolicy));
    std::string last;
    bool bodyCame = false;
    std::string deletedIn;
    auto slotFor = [&](std::string signal) {
        return [&, signal] {
            const bool now =
                signal == c.signal && (signal != "downloadProgress" || last != "readyRead");
            last = signal;
            bodyCame = bodyCame || signal == "readyRead";
            if (now) {
                deletedIn = signal;
                delete reply.data();
            }
        };
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, slotFor("metaDataChanged"));
    QObject::connect(reply, &QNetworkReply::readyRead, slotFor("readyRead"));
    QObject::connect(reply, &QNetworkReply::downloadProgress, slotFor("downloadProgress"));
    QObject::connect(reply, &QNetworkReply::errorOccurred, slotFor("errorOccurred"));
    QObject::connect(reply, &QNetworkReply::redirected, slotFor("redirected"));
    QObject::connect(reply, &QNetworkReply::readChannelFinished, slotFor("readChannelFinished"));
    QObject::connect(reply, &QNetworkReply::finished, slotFor("finished"));
    if (c.abort) {
        ASSERT_TRUE(waitFor([&] { return !reply || bodyCame; }));
        if (reply) {
            reply->abort();
        }
    }
    ASSERT_TRUE(waitFor([&] { return reply.isNull(); })) << "the reply was not deleted";
    EXPECT_EQ(deletedIn, c.signal);
}

std::vector<DeleteCase> deleteCases() {
    struct Ending {
        const char* name;
        const char* path;
        bool abort;
        bool error;             // errorOccurred comes
        bool progressAtTheEnd;  // as it does but for an abort's end
    };
    const Ending endings[] = {{"Ok", "/file/5000", false, false, true},
                              {"NotFound", "/status/404", false, true, true},
                              {"Aborted", "/stall/1000", true, true, false},
                              {"Hostile", "/hostile/trailers", false, true, true}};
    std::vector<DeleteCase> cases;
    for (const Ending& e : endings) {
        for (const char* signal : {"metaDataChanged", "readyRead", "downloadProgress",
                                   "errorOccurred", "redirected", "readChannelFinished",
                                   "finished"}) {
            const std::string s = signal;
            if ((s == "errorOccurred" && !e.error) ||
                (s == "downloadProgress" && !e.progressAtTheEnd)) {
                continue;
            }
            cases.push_back(DeleteCase{e.name, e.path, e.abort, signal});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, HttpAccessManagerDelete, ::testing::ValuesIn(deleteCases()),
                         [](const auto& info) {
                             return std::string(info.param.name) + "_" + info.param.signal;
                         });

// A transfer that fails otherwise than by its status fails the reply with
// the error Qt gives that failure.
struct FailureCase {
    const char* name;
    std::function<QUrl()> url;
    QNetworkReply::NetworkError error;
    long stallLimitMs = 1000;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

QUrl refusingUrl() {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/file/10")
                    .arg(testing_support::portWithoutListener()));
}

class HttpAccessManagerFailure : public HttpAccessManagerTest,
                                 public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpAccessManagerFailure, IsTheErrorQtGivesIt) {
    const FailureCase& c = GetParam();
    manager->setStallLimitMs(c.stallLimitMs);
    manager->setMaxBodyBytes(1000);
    Watched w(manager->get(QNetworkRequest(c.url())));
    ASSERT_TRUE(w.end());
    EXPECT_EQ(w.reply->error(), c.error) << w.reply->errorString().toStdString();
    EXPECT_EQ(w.errors, QList<QNetworkReply::NetworkError>{c.error});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HttpAccessManagerFailure,
    ::testing::Values(
        FailureCase{"ConnectionRefused", refusingUrl, QNetworkReply::ConnectionRefusedError},
        FailureCase{"Stalled", [] { return at("/stall/1000"); }, QNetworkReply::TimeoutError},
        FailureCase{"ConnectTimedOut",
                    [] {
                        static const testing_support::FullListener listener;
                        return QUrl(QStringLiteral("http://127.0.0.1:%1/file/10")
                                        .arg(listener.port()));
                    },
                    // Long enough that only the connect time-out (3 s) can
                    // end it first.
                    QNetworkReply::TimeoutError, 10000},
        // Past the body's limit, refused as announced or as it comes.
        FailureCase{"AnnouncedBodyTooLarge", [] { return at("/file/5000"); },
                    QNetworkReply::UnknownContentError},
        FailureCase{"UnannouncedBodyTooLarge", [] { return at("/unsized/5000"); },
                    QNetworkReply::UnknownContentError}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever a reply brings beneath its body, it ends, failed, with the
// connection closed and the process's memory barely grown.
class HttpAccessManagerHostile : public HttpAccessManagerTest,
                                 public ::testing::WithParamInterface<std::string> {};

// Whether w's reply finished within timeoutMs, while the process's memory
// grew by no more than the bound since memory started (waiting no longer
// once it did: an endless reply let through would take the machine's
// memory).
bool endsWithMemoryBounded(const Watched& w, const testing_support::PeakMemory& memory,
                           int timeoutMs) {
    waitFor([&] {
        return w.finished > 0 || memory.grownKb() > testing_support::kBoundedGrowthKb;
    }, timeoutMs);
    EXPECT_LE(memory.grownKb(), testing_support::kBoundedGrowthKb) << "kB";
    return w.finished == 1;
}

// What the process makes once (a transfer's thread, libcurl's and Qt's
// first use) is not what is measured.
void warmUp(HttpAccessManager& manager) {
    Watched first(manager.get(QNetworkRequest(at("/file/10"))));
    ASSERT_TRUE(first.end());
}

TEST_P(HttpAccessManagerHostile, EndsFailedWithMemoryBounded) {
    const int ends = std::stoi(server().get("/hostile-ends"));
    warmUp(*manager);
    testing_support::PeakMemory memory;
    ASSERT_TRUE(memory.start());
    Watched w(manager->get(
        withPolicy(at("/hostile/" + GetParam()), QNetworkRequest::NoLessSafeRedirectPolicy)));
    ASSERT_TRUE(endsWithMemoryBounded(w, memory, 120000)) << "the reply did not end";
    EXPECT_NE(w.reply->error(), QNetworkReply::NoError);
    // No more than the body sent before what never ends (1 MB at most).
    EXPECT_LE(w.body.size(), 1 << 20);
    EXPECT_TRUE(waitFor([&] { return server().get("/hostile-ends") == std::to_string(ends + 1); }));
}

INSTANTIATE_TEST_SUITE_P(Replies, HttpAccessManagerHostile,
                         ::testing::ValuesIn(testing_support::hostileReplies()),
                         [](const auto& info) { return testing_support::hostileName(info.param); });

// https: the peer is checked against the request's CA certificates, and
// a redirect from https to http is not followed where the policy says so.
class HttpAccessManagerTls : public HttpAccessManagerTest {
protected:
    void SetUp() override {
        HttpAccessManagerTest::SetUp();
        ASSERT_TRUE(certificates.make(dir.path())) << "openssl could not make the certificates";
        tls = std::make_unique<TestHttpServer>(
            std::vector<std::string>{"--tls", certificates.cert, certificates.key}, true);
        ASSERT_TRUE(tls->ok()) << "the https server did not start";
    }
    QNetworkRequest request(const std::string& path, bool trusted) {
        QNetworkRequest r = withPolicy(QUrl(QString::fromStdString(tls->base() + path)),
                                       QNetworkRequest::NoLessSafeRedirectPolicy);
        if (trusted) {
            QSslConfiguration ssl = r.sslConfiguration();
            ssl.setCaCertificates(
                QSslCertificate::fromPath(QString::fromStdString(certificates.ca)));
            r.setSslConfiguration(ssl);
        }
        return r;
    }

    TempDir dir{"ptt_tls_"};
    testing_support::TestCertificates certificates;
    std::unique_ptr<TestHttpServer> tls;
};

TEST_F(HttpAccessManagerTls, ThePeerIsCheckedAgainstTheRequestsAuthorities) {
    Watched trusted(manager->get(request("/file/5000", true)));
    ASSERT_TRUE(trusted.end());
    EXPECT_EQ(trusted.reply->error(), QNetworkReply::NoError)
        << trusted.reply->errorString().toStdString();
    EXPECT_TRUE(trusted.body == pattern(5000));

    Watched unknown(manager->get(request("/file/5000", false)));
    ASSERT_TRUE(unknown.end());
    EXPECT_EQ(unknown.reply->error(), QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(unknown.body.isEmpty());
}

// Through a proxy, which libcurl takes from the environment, the reply is
// the server's: its reason phrase and headers, none of the proxy's tunnel.
TEST_F(HttpAccessManagerTls, ThroughAProxyTheReplyIsTheServers) {
    const int tunnels = std::stoi(server().get("/tunnels"));
    const testing_support::HttpsProxyInEnvironment proxy(server().port());
    Watched w(manager->get(request("/file/5000", true)));
    ASSERT_TRUE(w.end());
    EXPECT_EQ(w.reply->error(), QNetworkReply::NoError) << w.reply->errorString().toStdString();
    EXPECT_EQ(w.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(w.reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray(), "OK");
    EXPECT_EQ(w.reply->rawHeaderList(),
              (QList<QByteArray>{"Server", "Date", "Content-Type", "Content-Length"}));
    EXPECT_TRUE(w.body == pattern(5000));
    EXPECT_EQ(server().get("/tunnels"), std::to_string(tunnels + 1));
}

// An honest proxy's tunnel carries a big head of the server's.
TEST_F(HttpAccessManagerTls, ThroughAnHonestProxyABigHeadPasses) {
    const testing_support::HttpsProxyInEnvironment proxy(server().port());
    Watched w(manager->get(request("/big-head/87000", true)));
    ASSERT_TRUE(w.end());
    EXPECT_EQ(w.reply->error(), QNetworkReply::NoError) << w.reply->errorString().toStdString();
    // The server's X-Big-<i> lines and Content-Length.
    EXPECT_EQ(w.reply->rawHeaderList().size(), 87000 / 54 + 2);
    EXPECT_EQ(w.body, "ok");
}

// A proxy that opens no tunnel fails the reply, which gets no head: at once
// when it refuses or breaks off, past an allowance or the connect time-out
// when its answer never ends, with memory barely grown. The time-out only
// guards against a reply that never ends.
class HttpAccessManagerRefusedByProxy : public HttpAccessManagerTls,
                                        public ::testing::WithParamInterface<std::string> {};

TEST_P(HttpAccessManagerRefusedByProxy, FailsWithoutAHead) {
    warmUp(*manager);
    const testing_support::ProxyMode mode(server().port(), GetParam());
    ASSERT_TRUE(mode.ok());
    const testing_support::HttpsProxyInEnvironment proxy(server().port());
    testing_support::PeakMemory memory;
    ASSERT_TRUE(memory.start());
    Watched w(manager->get(request("/file/10", true)));
    ASSERT_TRUE(endsWithMemoryBounded(w, memory, 30000)) << "the reply did not end";
    EXPECT_NE(w.reply->error(), QNetworkReply::NoError);
    if (GetParam().find("endless") != std::string::npos) {
        EXPECT_TRUE(w.reply->error() == QNetworkReply::ProtocolFailure ||
                    w.reply->error() == QNetworkReply::TimeoutError)
            << w.reply->errorString().toStdString();
    }
    EXPECT_EQ(w.metaData, 0);
    EXPECT_TRUE(w.body.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpAccessManagerRefusedByProxy,
                         ::testing::ValuesIn(testing_support::refusingProxyModes()),
                         [](const auto& info) { return testing_support::hostileName(info.param); });

TEST_F(HttpAccessManagerTls, NoLessSafeRefusesARedirectToHttp) {
    Watched w(manager->get(request("/moved/" + server().base() + "/file/10", true)));
    ASSERT_TRUE(w.end());
    EXPECT_EQ(w.reply->error(), QNetworkReply::InsecureRedirectError);
    EXPECT_TRUE(w.body.isEmpty());
    EXPECT_TRUE(w.redirects.isEmpty());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
