// The desktop program end to end, in real windows under a private Xvfb with
// the real browser engine: the start-up dialog, the main window with the
// local page, the page's calls through "webobj" to the stand-in signalling
// server, the client's calls back into the page, and the exit question.
//
// Each test process has its own X server, its own browser profile and cache
// and its own working directory; each test its own stand-in service on a
// free 127.0.x.y address (the page's port 9995 and the signalling port 22346
// are fixed).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ptt/ptt_fixture.h"
#include "ptt/ptt_server.h"
#include "support/signal_standin.h"
#include "support/child_process.h"
#include "shell/ipview.h"
#include "shell/mainwindown.h"

#ifndef PTT_SOURCE_DIR
#error "PTT_SOURCE_DIR must name the source tree"
#endif
#ifndef PTT_STANDIN_PAGE
#error "PTT_STANDIN_PAGE must name the built page folder"
#endif

namespace {

// The process's scratch directory: working directory, browser profile, logs.
std::string g_scratch;

// Runs the event loop until pred holds or timeoutMs pass; returns pred().
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return pred();
        }
        QEventLoop loop;
        QTimer::singleShot(25, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

std::string standinScript(const char* name) {
    return std::string(PTT_SOURCE_DIR) + "/tools/standin/" + name;
}

// A stand-in HTTP server (region or update) that announces its ports as one
// JSON line.
struct HttpStandin {
    HttpStandin(const char* script, const std::vector<std::string>& args, const char* log) {
        std::vector<std::string> argv{"/usr/bin/python3", standinScript(script)};
        argv.insert(argv.end(), args.begin(), args.end());
        process = std::make_unique<ChildProcess>(argv, g_scratch + "/" + log);
        ports =
            QJsonDocument::fromJson(QByteArray::fromStdString(process->firstLine(30000))).object();
    }
    int port(const char* name) const { return ports.value(name).toInt(); }

    std::unique_ptr<ChildProcess> process;
    QJsonObject ports;
};

// What the exit question looked like and what was answered.
struct SeenQuestion {
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

class MainWindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        signal = std::make_unique<SignalStandin>();
        ASSERT_TRUE(signal->ready()) << "signalling stand-in did not start";
        addr = signal->address();
        region = std::make_unique<HttpStandin>(
            "region_server.py",
            std::vector<std::string>{"--host", addr, "--list-port", "0", "--page-port", "9995",
                                     "--servers", addr, "--page-dir", PTT_STANDIN_PAGE},
            "region.err");
        ASSERT_EQ(9995, region->port("page_port")) << "region stand-in did not start on " << addr;
        update = std::make_unique<HttpStandin>(
            "update_server.py",
            std::vector<std::string>{"--host", addr, "--port", "0", "--mode", "none"},
            "update.err");
        ASSERT_GT(update->port("port"), 0) << "update stand-in did not start";

        ShellConfig config;
        const QString host = QString::fromStdString(addr);
        config.regions = {{QStringLiteral("US"), host}};
        config.updateHost = host;
        config.serverListPort = static_cast<quint16>(region->port("list_port"));
        config.updatePort = static_cast<quint16>(update->port("port"));
        config.installerUrl = QStringLiteral("http://%1/download/NewSetup.exe").arg(host);

        IpViewHooks hooks;
        hooks.createAudioDevices = [] {};
        hooks.openMainWindow = [this](const QString& signalServer, const QString& regionAddress) {
            ++windowsOpened;
            window = new mainwindown(regionAddress, signalServer, &voice);
            window->show();
        };
        dialog = std::make_unique<IpView>(nullptr, hooks, config);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        QTest::mouseClick(dialog->form().pushButton, Qt::LeftButton);

        ASSERT_TRUE(waitFor([&] { return window && window->isVisible(); })) << "no main window";
        ASSERT_TRUE(waitFor([&] { return pageReady(); }, 60000))
            << "the page did not connect to webobj";
    }

    void TearDown() override {
        delete window.data();
        dialog.reset();
    }

    // Everything the page reported, in the order the page sent it.
    std::vector<QJsonObject> reports() {
        const std::string body = httpRequest(addr, 9995, "GET", "/report", "");
        std::vector<QJsonObject> out;
        for (const auto& v : QJsonDocument::fromJson(QByteArray::fromStdString(body)).array()) {
            out.push_back(v.toObject());
        }
        std::sort(out.begin(), out.end(), [](const QJsonObject& a, const QJsonObject& b) {
            return a.value("seq").toInt() < b.value("seq").toInt();
        });
        return out;
    }
    // The page functions the client called, as the client wrote them.
    QStringList pageCalls() {
        QStringList out;
        for (const auto& r : reports()) {
            if (r.contains("call")) {
                out << r.value("call").toString();
            }
        }
        return out;
    }
    bool pageReady() {
        for (const auto& r : reports()) {
            if (r.value("event").toString() == "ready") {
                return true;
            }
        }
        return false;
    }
    bool waitPageCall(const QString& call) {
        return waitFor([&] { return pageCalls().contains(call); });
    }
    bool waitSent(int cmd, size_t count = 1) {
        return waitFor([&] { return signal->received(cmd).size() >= count; });
    }

    // Runs script in the page, as a person's actions there would.
    void inPage(const QString& script) { g_webView->page()->runJavaScript(script); }

    // Closes the main window and answers the exit question with act.
    SeenQuestion closeAnswering(const std::function<void(QMessageBox*)>& act) {
        SeenQuestion seen;
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) {
                return;
            }
            poll.stop();
            seen.shown = true;
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.buttons = box->standardButtons();
            seen.defaultButton = box->standardButton(box->defaultButton());
            act(box);
        });
        poll.start();
        window->close();
        return seen;
    }

    std::unique_ptr<SignalStandin> signal;
    std::string addr;
    std::unique_ptr<HttpStandin> region;
    std::unique_ptr<HttpStandin> update;
    std::unique_ptr<IpView> dialog;
    QPointer<mainwindown> window;
    int windowsOpened = 0;
    // The voice engine handed to the window.
    FakeVoice voice;
};

TEST_F(MainWindowE2E, PageSignsInThroughWebobjAndHearsTheClientBack) {
    EXPECT_EQ(1, windowsOpened);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ("VANTREL", window->windowTitle());
    EXPECT_EQ(QString("http://%1:9995/home/login/index").arg(QString::fromStdString(addr)),
              g_webView->url().toString());
    EXPECT_EQ(Qt::NoContextMenu, g_webView->contextMenuPolicy());
    EXPECT_FALSE(qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING"));
    window->resize(800, 600);
    ASSERT_TRUE(waitFor([&] { return g_webView->size() == QSize(800, 600); }));

    // Nothing reaches the signalling server before the page signs in.
    EXPECT_TRUE(signal->log().empty());

    // A group name with quotes reaches the page's function intact.
    signal->configure(QJsonObject{{"group_name", "Team 'A' {gid}"}});
    inPage(
        "document.getElementById('uin').value = '1001';"
        "document.getElementById('groupid').value = '7';"
        "document.getElementById('signin-button').click();");
    ASSERT_TRUE(waitSent(545)) << "group entry did not finish";
    const auto pings = signal->received(17);
    ASSERT_FALSE(pings.empty());
    EXPECT_EQ(1001, pings[0].fields.value("BaseRequest").toObject().value("Uin").toInt());
    const auto status = signal->received(769);
    ASSERT_EQ(1u, status.size());
    EXPECT_EQ(1, status[0].fields.value("status").toInt());
    const auto joins = signal->received(20);
    ASSERT_FALSE(joins.empty());
    EXPECT_EQ(3, joins.back().fields.value("cmd").toInt());
    EXPECT_EQ(7, joins.back().fields.value("GroupId").toInt());

    ASSERT_TRUE(waitPageCall("againGroup('Team 'A' 7',7)")) << pageCalls().join(" ").toStdString();
    EXPECT_EQ((QStringList{"usingroupStaus(1001,1,2)", "againGroup('Team 'A' 7',7)"}), pageCalls());

    // The talk button, pressed and released on the page.
    inPage("document.getElementById('talk').dispatchEvent(new PointerEvent('pointerdown'));");
    ASSERT_TRUE(waitPageCall("uschatStaus(1001,1,1)"));
    inPage("document.getElementById('talk').dispatchEvent(new PointerEvent('pointerup'));");
    ASSERT_TRUE(waitPageCall("uschatStaus(1001,1,0)"));
    // Through the voice engine the window handed to the client.
    EXPECT_TRUE(voice.saw("scheduler start"));
    EXPECT_TRUE(voice.saw("speak 1001 7 1"));
    EXPECT_TRUE(voice.saw("stop speak"));

    // A server push reaches the page from the network thread; the page's own
    // button stops the alarm.
    signal->push(2082, {{"senduin", 1002},
                        {"sendname", QJsonObject{{"String", "B"}}},
                        {"lat", 22},
                        {"lon", 113},
                        {"time", 1700000000}});
    ASSERT_TRUE(waitPageCall("sosCall(1002)"));
    const QStringList calls = pageCalls();
    EXPECT_EQ(calls.indexOf("Open_SOS(0,1700000000,1002,22,113)") + 1,
              calls.indexOf("sosCall(1002)"));
    EXPECT_TRUE(g_pttServer->alarmPlaying());
    inPage("document.getElementById('stop-alarm').click();");
    EXPECT_TRUE(waitFor([] { return !g_pttServer->alarmPlaying(); }));
}

// The published client reaches only documents of the region server's
// origin: whatever takes the main frame elsewhere (the page's script, a link,
// a redirect of the region server), no document of another origin gets
// "webobj"; the page on its own origin goes on working.
TEST_F(MainWindowE2E, DocumentsOfOtherOriginsNeverGetWebobj) {
    const QString host = QString::fromStdString(addr);
    const QString home = QString("http://%1:9995/home/login/index").arg(host);
    const QString foreignOrigin = QString("http://%1:%2").arg(host).arg(update->port("port"));
    const QString foreign = foreignOrigin + "/elsewhere";
    const QString redirect = QString("http://%1:9995/redirect?to=%2")
                                 .arg(host, QString::fromLatin1(QUrl::toPercentEncoding(foreign)));
    struct Case {
        const char* name;
        QString script;
    };
    const Case cases[] = {
        {"Script", "location.href = '" + foreign + "';"},
        {"Link", "const a = document.createElement('a'); a.href = '" + foreign +
                     "'; document.body.appendChild(a); a.click();"},
        {"Redirect", "location.href = '" + redirect + "';"},
    };
    int loads = 0;
    QObject::connect(g_webView->page(), &QWebEnginePage::loadFinished, [&](bool) { ++loads; });
    // [origin, has the channel's transport] of the document shown now.
    auto shown = [&] {
        QVariantList result;
        bool done = false;
        g_webView->page()->runJavaScript(
            "[location.origin, typeof qt !== 'undefined' && !!qt && !!qt.webChannelTransport]",
            [&](const QVariant& v) {
                result = v.toList();
                done = true;
            });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return result;
    };
    auto readyCount = [&] {
        int n = 0;
        for (const auto& r : reports()) {
            n += r.value("event").toString() == "ready";
        }
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = loads;
        inPage(c.script);
        ASSERT_TRUE(waitFor([&] { return loads > before; })) << "the navigation never ended";
        const QVariantList now = shown();
        ASSERT_EQ(2, now.size());
        if (now[0].toString() == foreignOrigin) {
            EXPECT_FALSE(now[1].toBool()) << "a document of " << foreignOrigin.toStdString()
                                          << " got webobj";
            const int ready = readyCount();
            g_webView->load(QUrl(home));
            ASSERT_TRUE(waitFor([&] { return readyCount() > ready; }));
        } else {
            EXPECT_EQ(QString("http://%1:9995").arg(host), now[0].toString());
            EXPECT_TRUE(now[1].toBool());
        }
    }
    // Its own origin: a reload connects to webobj again, and signing in works.
    const int ready = readyCount();
    inPage("location.reload();");
    ASSERT_TRUE(waitFor([&] { return readyCount() > ready; }));
    inPage(
        "document.getElementById('uin').value = '1001';"
        "document.getElementById('groupid').value = '7';"
        "document.getElementById('signin-button').click();");
    EXPECT_TRUE(waitSent(17));
}

TEST_F(MainWindowE2E, ExitQuestionClosesOnlyOnYesAndSetsTheUserOfflineOnce) {
    struct Case {
        const char* name;
        std::function<void(QMessageBox*)> act;
    };
    const auto click = [](QMessageBox::StandardButton b) {
        return [b](QMessageBox* box) { QTest::mouseClick(box->button(b), Qt::LeftButton); };
    };
    const Case keep[] = {
        {"No", click(QMessageBox::No)},
        {"Cancel", click(QMessageBox::Cancel)},
        {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }},
    };
    for (const auto& c : keep) {
        SCOPED_TRACE(c.name);
        const SeenQuestion seen = closeAnswering(c.act);
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ("VANTREL", seen.title);
        EXPECT_EQ("Do you want to exit?\n", seen.text);
        EXPECT_EQ(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, seen.buttons);
        EXPECT_EQ(QMessageBox::Yes, seen.defaultButton);
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->isVisible());
    }
    // Nothing at all was sent: the page has not signed in and the answers
    // kept the window.
    EXPECT_TRUE(signal->log().empty());

    ASSERT_TRUE(closeAnswering(click(QMessageBox::Yes)).shown);
    ASSERT_TRUE(waitFor([&] { return window.isNull(); })) << "the window was not destroyed";
    EXPECT_TRUE(g_webView.isNull());
    ASSERT_TRUE(waitSent(769));
    const auto status = signal->received(769);
    ASSERT_EQ(1u, status.size());
    EXPECT_EQ(0, status[0].fields.value("status").toInt());

    // A push after the view is gone still runs its page calls' closures, which
    // skip the page: signed in (the object outlives the window), an SOS push
    // starts the alarm and nothing else happens.
    g_pttServer->I_InitializeOcx(1001, 7);
    ASSERT_TRUE(waitSent(17));
    signal->push(2082, {{"senduin", 1003}, {"time", 1700000000}});
    EXPECT_TRUE(waitFor([] { return g_pttServer->alarmPlaying(); }));
    int offline = 0;
    for (const auto& d : signal->received(769)) {
        offline += d.fields.value("status").toInt() == 0;
    }
    EXPECT_EQ(1, offline);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }

    char scratch[] = "/tmp/ptt_main_window.XXXXXX";
    if (!mkdtemp(scratch)) {
        std::perror("mkdtemp");
        return 1;
    }
    g_scratch = scratch;
    // A fresh browser profile and cache, and a working directory of our own
    // for app_config.bin and version.
    for (const char* sub : {"data", "cache", "config", "runtime"}) {
        QDir().mkpath(QString::fromStdString(g_scratch + "/" + sub));
    }
    setenv("XDG_DATA_HOME", (g_scratch + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_scratch + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_scratch + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (g_scratch + "/runtime").c_str(), 1);
    chmod((g_scratch + "/runtime").c_str(), 0700);
    if (chdir(scratch) != 0) {
        std::perror("chdir");
        return 1;
    }

    int rc = 1;
    {
        ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24",
                           "-nolisten", "tcp"},
                          g_scratch + "/xvfb.err");
        const std::string display = xvfb.firstLine(30000);
        if (display.empty()) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        setenv("DISPLAY", (":" + display).c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The browser engine: no sandbox (the tests may run as root), no GPU.
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox", 1);

        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        static int qtArgc = 1;
        static char arg0[] = "test_main_window";
        static char* qtArgv[] = {arg0, nullptr};
        auto* app = new QApplication(qtArgc, qtArgv);
        app->setQuitOnLastWindowClosed(false);
        QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
        profile->setCachePath(QString::fromStdString(g_scratch + "/cache/web"));
        profile->setPersistentStoragePath(QString::fromStdString(g_scratch + "/data/web"));

        rc = RUN_ALL_TESTS();
        std::fflush(nullptr);
        // The X server goes first; the client's threads are never stopped, so
        // the process ends without tearing the application down.
    }
    QDir(QString::fromStdString(g_scratch)).removeRecursively();
    std::fflush(nullptr);
    std::_Exit(rc);
}
