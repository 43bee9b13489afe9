/*
 * Tests the region-selection dialog IpView against a local fake HTTP server. The tests cover its
 * look, loading and saving the region index in app_config.bin, asking the server-list endpoint for
 * an address and opening the main window through a hook, warning when that fails, and the update
 * check with its offer and forced-update dialog. Each test runs in its own current directory, so
 * the files app_config.bin and version belong to that test. ModalWatcher closes every message box
 * and update dialog the view opens and records what they showed, so no test blocks on a modal
 * loop. The last tests compare where CenteredComboBox paints its text with where QComboBox does.
 */
#include "shell/ipview.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSet>
#include <QTimer>

#include "shell/centered_combo_box.h"
#include "support/peak_memory.h"
#include "support/scoped_current_dir.h"
#include "support/test_http_server.h"
#include "update/UpdateView.h"
#include "update/fake_http_server.h"
#include "update/qt_test_app.h"

using testing_support::FakeHttpServer;
using testing_support::waitFor;

namespace {

// Routes on the fake server and the paths its request counts and targets are keyed by.
const QByteArray kListPath = "/phpapi/cGetserverIp.php";
const QByteArray kUpdatePath = "/api/getAppUpdate";

// Closes every modal box that appears (warnings, update dialogs) and keeps
// what they showed.
class ModalWatcher {
public:
    // Modal boxes run nested event loops, and the timer still fires inside them, so a box opened
    // by exec() is closed within about 10 ms.
    ModalWatcher() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    QStringList warnings;
    QStringList updateUrls;

private:
    void poll() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) {
                continue;
            }
            // Each box is recorded as "title|text" before Ok ends its loop.
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                warnings.append(box->windowTitle() + "|" + box->text());
                box->button(QMessageBox::Ok)->click();
            } else if (auto* update = qobject_cast<UpdateView*>(w)) {
                updateUrls.append(update->downloadUrl());
                // Records the URL the dialog was opened with, then dismisses it through its
                // CancelBtn.
                update->findChild<QPushButton*>("CancelBtn")->click();
            }
        }
    }
    QTimer timer_;
};

class IpViewTest : public ::testing::Test {
protected:
    // Creates the single application object once for the whole suite.
    static void SetUpTestSuite() { testing_support::qtApp(); }

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // By default the update check gets a reply whose data is null, which offers nothing, so
        // tests not about updates see no update dialog.
        server_.route(kUpdatePath, {200, R"({"code":0,"data":null})"});
    }
    void TearDown() override {
        delete view_;
    }

    // Every region and both ports point at the fake server on 127.0.0.1. A 50 ms request timeout
    // keeps the timeout tests short.
    ShellConfig config() const {
        ShellConfig c;
        c.regions = {{"US", "127.0.0.1"}, {"China", "127.0.0.1"}, {"Germany", "127.0.0.1"}};
        c.updateHost = "127.0.0.1";
        c.installerUrl = server_.base() + "/download/NewSetup.exe";
        c.serverListPort = server_.port();
        c.updatePort = server_.port();
        c.requestTimeoutMs = 50;
        return c;
    }

    // The hooks only record their calls. view_ belongs to the fixture and is deleted in TearDown;
    // a second call overwrites view_, so tests that make several views delete the previous one
    // first.
    IpView* makeView(ShellConfig c) {
        IpViewHooks hooks;
        hooks.createAudioDevices = [this] { ++audioCreated_; };
        hooks.openMainWindow = [this](const QString& signal, const QString& region) {
            opened_.append({signal, region});
        };
        view_ = new IpView(nullptr, hooks, std::move(c));
        view_->show();
        return view_;
    }
    IpView* makeView() { return makeView(config()); }

    // The relative name lands in the test's own current directory.
    void writeFile(const char* name, const QByteArray& bytes) {
        QFile f(QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray readFile(const char* name) {
        QFile f(QString::fromLatin1(name));
        // "<missing>" distinguishes an absent file from an empty one, which
        // MissingVersionFileIsCreatedEmpty relies on.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Returns whether exactly one update request reached the server. The second wait's result is
    // ignored: with no offer it simply times out after 300 ms.
    bool updateAnswered() {
        // The reply is handled shortly after the server has answered; a
        // reply that offers nothing leaves no trace to wait for.
        const bool asked = waitFor([&] { return server_.count(kUpdatePath) == 1; });
        waitFor([&] { return view_->form().update_btn->isVisible(); }, 300);
        return asked;
    }

    ScopedCurrentDir dir_;
    FakeHttpServer server_;
    ModalWatcher watcher_;
    IpView* view_ = nullptr;
    int audioCreated_ = 0;
    QList<std::pair<QString, QString>> opened_;
};

// The deployed region list is kept so the combo box shows it, but the update check is redirected
// to the fake server.
TEST_F(IpViewTest, WindowAndWidgetsLookAsDesigned) {
    ShellConfig deployed = ShellConfig::deployed();
    deployed.updateHost = "127.0.0.1";
    deployed.updatePort = server_.port();
    IpView* v = makeView(deployed);
    const IpViewForm& f = v->form();

    EXPECT_EQ(v->objectName(), "Form");
    EXPECT_EQ(v->windowTitle(), "VANTREL");
    EXPECT_EQ(v->minimumSize(), QSize(800, 500));
    EXPECT_EQ(v->maximumSize(), QSize(800, 500));
    EXPECT_EQ(v->styleSheet(), "QWidget{border-radius:5px}");
    EXPECT_FALSE(v->windowIcon().isNull());
    EXPECT_FALSE(QPixmap(":/ip.png").isNull());

    struct Expect {
        QWidget* widget;
        const char* name;
        QRect geometry;
        QString family;
        int points;
        bool bold;
    };
    const Expect table[] = {
        {f.pushButton, "pushButton", {330, 320, 130, 50}, "微软雅黑", 12, false},
        {f.label_version, "label_version", {490, 405, 80, 40}, "Arial", 11, true},
        {f.version_num, "version_num", {570, 405, 60, 40}, "Arial", 11, false},
        {f.label_version_new, "label_version_new", {486, 405, 90, 40}, "Arial", 11, true},
        {f.comboBox, "comboBox", {195, 220, 400, 50}, "微软雅黑", 12, true},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.widget->objectName(), e.name);
        EXPECT_EQ(e.widget->geometry(), e.geometry);
        EXPECT_EQ(e.widget->font().family(), e.family);
        EXPECT_EQ(e.widget->font().pointSize(), e.points);
        EXPECT_EQ(e.widget->font().bold(), e.bold);
    }
    EXPECT_EQ(f.update_btn->geometry(), QRect(583, 410, 58, 35));
    EXPECT_EQ(f.pushButton->text(), "OK");
    EXPECT_EQ(f.label_version->text(), "version:");
    EXPECT_EQ(f.label_version_new->text(), "new ver:");
    EXPECT_EQ(f.update_btn->text(), "update");
    EXPECT_EQ(f.pushButton->styleSheet(), "background-color:#59b1ff");
    EXPECT_EQ(f.update_btn->styleSheet(), "background-color:#59b1ff");
    EXPECT_EQ(f.pushButton->palette().color(QPalette::Disabled, QPalette::ButtonText), Qt::white);
    EXPECT_EQ(f.update_btn->palette().color(QPalette::Active, QPalette::ButtonText), Qt::white);
    EXPECT_EQ(f.label_version->styleSheet(), "color:rgb(255, 255, 255)");
    EXPECT_FALSE(f.update_btn->isVisible());
    EXPECT_FALSE(f.label_version_new->isVisible());

    QStringList labels;
    for (int i = 0; i < f.comboBox->count(); ++i) {
        labels << f.comboBox->itemText(i);
        EXPECT_EQ(f.comboBox->itemData(i, Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
    }
    QStringList expected{"US", "China", "China2", "Singapore", "Germany", "Papua New Guinea"};
    // Debug builds add one more region at the end.
    if (PTT_DEBUG_MODE) {
        expected << "local_test";
    }
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(f.comboBox->maxVisibleItems(), 4);
    EXPECT_EQ(f.comboBox->view()->minimumWidth(), 380);
    EXPECT_EQ(f.comboBox->minimumSize(), QSize(400, 50));
    // With no app_config.bin, the first region is selected.
    EXPECT_EQ(v->regionAddress(), deployed.regions[0].address);
    // The audio-device hook runs once, when the view is built.
    EXPECT_EQ(audioCreated_, 1);
}

struct ConfigCase {
    const char* name;
    QByteArray bytes;  // "<none>": no file
    int index;
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class AppConfigTest : public IpViewTest, public ::testing::WithParamInterface<ConfigCase> {};

// Six regions, indices 0 to 5. The index read from the file selects both the combo entry and the
// address.
TEST_P(AppConfigTest, SavedIndexSelectsRegion) {
    const ConfigCase& c = GetParam();
    if (c.bytes != "<none>") {
        writeFile("app_config.bin", c.bytes);
    }
    ShellConfig cfg = config();
    cfg.regions = {{"US", "10.0.0.1"},        {"China", "10.0.0.2"},   {"China2", "10.0.0.3"},
                   {"Singapore", "10.0.0.4"}, {"Germany", "10.0.0.5"}, {"PNG", "10.0.0.4"}};
    IpView* v = makeView(cfg);
    EXPECT_EQ(v->form().comboBox->currentIndex(), c.index);
    EXPECT_EQ(v->regionAddress(), cfg.regions[c.index].address);
}

// The expectations trace the file's reading: four bytes give index 4 (Germany); -1, 6 (past the
// last of six regions) and a value with its top byte set all fall back to 0; a file shorter than
// four bytes is read as far as it goes (one byte 3 gives 3, two bytes give 5); an empty file gives
// 0; bytes after the fourth are ignored (the six-byte file gives 1).
INSTANTIATE_TEST_SUITE_P(
    Files, AppConfigTest,
    ::testing::Values(ConfigCase{"Missing", "<none>", 0},
                      ConfigCase{"Germany", QByteArray("\x04\x00\x00\x00", 4), 4},
                      ConfigCase{"Minus1", QByteArray("\xff\xff\xff\xff", 4), 0},
                      ConfigCase{"TooLarge", QByteArray("\x06\x00\x00\x00", 4), 0},
                      ConfigCase{"HighByteSet", QByteArray("\x02\x00\x00\x01", 4), 0},
                      ConfigCase{"Empty", QByteArray(), 0},
                      ConfigCase{"OneByte", QByteArray("\x03", 1), 3},
                      ConfigCase{"TwoBytes", QByteArray("\x05\x00", 2), 5},
                      ConfigCase{"LongerFile", QByteArray("\x01\x00\x00\x00\x09\x09", 6), 1}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

TEST_F(IpViewTest, OkSavesTheCurrentIndexAndAsksTheRegionServer) {
    server_.route(kListPath, {200, "10.1.1.1"});
    IpView* v = makeView();
    v->form().comboBox->setCurrentIndex(2);
    v->form().pushButton->click();

    EXPECT_EQ(readFile("app_config.bin"), QByteArray("\x02\x00\x00\x00", 4));
    ASSERT_TRUE(waitFor([&] { return opened_.size() == 1; }));
    EXPECT_EQ(opened_[0].first, "10.1.1.1");
    EXPECT_EQ(opened_[0].second, "127.0.0.1");
    EXPECT_FALSE(v->isVisible()) << "the dialog closes once the main window is open";
}

struct ListCase {
    const char* name;
    QByteArray body;
    QSet<QString> allowed;
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerListTest : public IpViewTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ServerListTest, PicksANonEmptyEntryAsReceived) {
    server_.route(kListPath, {200, GetParam().body});
    // Several dialogs, so a pick of an empty entry would show up.
    for (int round = 0; round < 12; ++round) {
        // view_ is null in round 0; later rounds delete the previous dialog before making a new
        // one.
        delete view_;
        makeView()->form().pushButton->click();
        ASSERT_TRUE(waitFor([&] { return opened_.size() == round + 1; }));
    }
    for (const auto& pick : opened_) {
        EXPECT_TRUE(GetParam().allowed.contains(pick.first)) << pick.first.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerListTest,
    ::testing::Values(
        ListCase{"One", "10.1.1.1", {"10.1.1.1"}},
        ListCase{"Several", "10.1.1.1;10.1.1.2;10.1.1.3", {"10.1.1.1", "10.1.1.2", "10.1.1.3"}},
        ListCase{"TrailingSeparator", "10.1.1.1;10.1.1.2;", {"10.1.1.1", "10.1.1.2"}},
        ListCase{"EmptyInside", ";;10.1.1.9;;", {"10.1.1.9"}},
        ListCase{"TrailingLineBreak", "10.1.1.1;\n", {"10.1.1.1"}},
        ListCase{"OnlyTheExactAddress",
                 " 10.1.1.1;10.1.1.2\n;host.example;10.1.1;010.1.1.4;10.1.1.256;0.0.0.0;10.1.1.3",
                 {"10.1.1.3"}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return info.param.name; });

struct FailedListCase {
    const char* name;
    FakeHttpServer::Response response;
};

void PrintTo(const FailedListCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedListTest : public IpViewTest, public ::testing::WithParamInterface<FailedListCase> {};

TEST_P(FailedListTest, WarnsOnceAndOpensNothing) {
    server_.route(kListPath, GetParam().response);
    IpView* v = makeView();
    v->form().pushButton->click();

    // The warning's title is "IP". After 200 ms more of events there must still be only one
    // warning, the dialog must stay open, and OK must be usable again.
    ASSERT_TRUE(waitFor([&] { return watcher_.warnings.size() == 1; }));
    EXPECT_EQ(watcher_.warnings[0], "IP|Wrong ip or network error!!!!");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(watcher_.warnings.size(), 1);
    EXPECT_TRUE(opened_.isEmpty());
    EXPECT_TRUE(v->isVisible());
    EXPECT_TRUE(v->form().pushButton->isEnabled());
}

// The server never replies, so only the view's timeout can end the request.
FakeHttpServer::Response noAnswer() {
    FakeHttpServer::Response r;
    r.noAnswer = true;
    return r;
}
FakeHttpServer::Response redirect() {
    // The 302 carries an address in its body, which must neither be used nor followed to
    // /elsewhere.
    FakeHttpServer::Response r{302, "10.6.6.6"};
    r.headers.push_back({"Location", "/elsewhere"});
    return r;
}

INSTANTIATE_TEST_SUITE_P(Replies, FailedListTest,
                         ::testing::Values(FailedListCase{"EmptyBody", {200, ""}},
                                           FailedListCase{"OnlySeparators", {200, ";;"}},
                                           FailedListCase{"NoAddress",
                                                          {200, " 10.6.6.6 ;name.example;0.0.0.0"}},
                                           FailedListCase{"HttpError", {500, "10.6.6.6"}},
                                           FailedListCase{"NotFollowedRedirect", redirect()},
                                           FailedListCase{"NoAnswer", noAnswer()}),
                         [](const ::testing::TestParamInfo<FailedListCase>& info) {
                             return info.param.name;
                         });

// The update check and the server list whose replies never end beneath
// their body: both end, no update is offered, no server is picked, and the
// process's memory barely grows.
class HostileReplyTest : public IpViewTest, public ::testing::WithParamInterface<std::string> {};

// One server serves every parameter. It is switched into a hostile mode by a GET and switched off
// before any assertion can stop the test, so a failure does not leave the mode on.
TEST_P(HostileReplyTest, EndWithNoOfferAndNoServer) {
    const std::string kind = GetParam();
    static const testing_support::TestHttpServer http;
    ASSERT_TRUE(http.ok()) << "the HTTP server did not start";
    // A first dialog and its two requests make what the process makes only
    // once (fonts, Qt's and libcurl's first use): not the memory measured.
    {
        // Both of this dialog's requests, the server list and the update check, must end before
        // the measurement starts.
        IpView* first = makeView();
        int replies = 0;
        for (QNetworkAccessManager* manager : first->findChildren<QNetworkAccessManager*>()) {
            QObject::connect(manager, &QNetworkAccessManager::finished, [&] { ++replies; });
        }
        first->form().pushButton->click();
        ASSERT_TRUE(waitFor([&] { return replies == 2; }));
        delete first;
        // Cleared so that TearDown does not delete the dialog twice.
        view_ = nullptr;
        opened_.clear();
    }
    ASSERT_EQ(http.get("/hostile-mode/" + kind), "ok");
    ShellConfig c = config();
    c.serverListPort = http.port();
    c.updatePort = http.port();
    testing_support::PeakMemory memory;
    ASSERT_TRUE(memory.start());
    IpView* v = makeView(c);
    QStringList ended;
    for (QNetworkAccessManager* manager : v->findChildren<QNetworkAccessManager*>()) {
        QObject::connect(manager, &QNetworkAccessManager::finished,
                         [&](QNetworkReply* reply) { ended.append(reply->url().path()); });
    }
    v->form().pushButton->click();
    // Waits up to 120 s for both requests to end, but stops early once memory growth passes the
    // bound.
    const bool bothEnded = waitFor(
        [&] { return ended.size() == 2 || memory.grownKb() > testing_support::kBoundedGrowthKb; },
        120000);
    http.get("/hostile-mode/off");
    EXPECT_LE(memory.grownKb(), testing_support::kBoundedGrowthKb) << "kB";
    ASSERT_TRUE(bothEnded);
    ASSERT_EQ(ended.size(), 2) << "a request did not end";
    EXPECT_TRUE(ended.contains(QString::fromLatin1(kListPath)));
    EXPECT_TRUE(ended.contains(QString::fromLatin1(kUpdatePath)));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_TRUE(opened_.isEmpty());
    EXPECT_FALSE(v->form().update_btn->isVisible());
    EXPECT_EQ(v->offeredDownloadUrl(), "");
    EXPECT_TRUE(watcher_.updateUrls.isEmpty());
}

// Besides the replies that never end beneath their body, one whose body
// never ends: the server list and the update offer are short, and a longer
// reply is not held.
std::vector<std::string> hostileAndEndless() {
    std::vector<std::string> kinds = testing_support::hostileReplies();
    kinds.push_back("endless-body");
    return kinds;
}

INSTANTIATE_TEST_SUITE_P(Replies, HostileReplyTest, ::testing::ValuesIn(hostileAndEndless()),
                         [](const auto& info) { return testing_support::hostileName(info.param); });

// HttpTimeOut is called directly: the first call only counts, the second shows the warning, and
// each call after that warns again.
TEST_F(IpViewTest, FirstFailureWaitsTwoPeriodsLaterOnesOne) {
    IpView* v = makeView();
    v->HttpTimeOut();
    EXPECT_TRUE(watcher_.warnings.isEmpty());
    v->HttpTimeOut();
    ASSERT_TRUE(waitFor([&] { return watcher_.warnings.size() == 1; }));
    v->HttpTimeOut();
    ASSERT_TRUE(waitFor([&] { return watcher_.warnings.size() == 2; }));
}

// The reply takes 300 ms, so both clicks reach the server before either is answered; only one main
// window may open. A third click after that must not open another.
TEST_F(IpViewTest, SecondOkOrLateReplyNeverOpensASecondWindow) {
    FakeHttpServer::Response slow{200, "10.1.1.1"};
    slow.delayMs = 300;
    server_.route(kListPath, slow);
    IpView* v = makeView();
    v->form().pushButton->click();
    v->form().pushButton->click();
    ASSERT_TRUE(waitFor([&] { return server_.count(kListPath) == 2 && opened_.size() == 1; }));
    // Let the second reply arrive too.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    // An always-false predicate makes waitFor just run events for the given time.
    waitFor([&] { return false; }, 600);
    EXPECT_EQ(opened_.size(), 1);
    v->form().pushButton->click();
    waitFor([&] { return false; }, 500);
    EXPECT_EQ(opened_.size(), 1);
}

// The 400 ms delay outlasts the first two 50 ms periods, so the warning comes first, yet the reply
// still opens the window.
TEST_F(IpViewTest, ReplyAfterTheWarningStillOpensTheMainWindow) {
    FakeHttpServer::Response slow{200, "10.1.1.1"};
    slow.delayMs = 400;
    server_.route(kListPath, slow);
    makeView()->form().pushButton->click();
    ASSERT_TRUE(waitFor([&] { return opened_.size() == 1; }));
    EXPECT_EQ(watcher_.warnings.size(), 1);
}

// Escape and Space send nothing, while Return and Enter each send one request, giving exactly two.
// The server never answers, so the dialog stays open.
TEST_F(IpViewTest, ReturnAndEnterPressOkOtherKeysDoNothing) {
    server_.route(kListPath, noAnswer());
    IpView* v = makeView();
    for (int key : {Qt::Key_Escape, Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(v, &press);
    }
    ASSERT_TRUE(waitFor([&] { return server_.count(kListPath) == 2; }));
    waitFor([&] { return false; }, 200);
    EXPECT_EQ(server_.count(kListPath), 2);
    EXPECT_TRUE(v->isVisible());
}

// The 11-byte file is used up to its NUL byte: the line break is kept, percent-encoded as %0A in
// the query and raw in the label, and "junk" is dropped.
TEST_F(IpViewTest, UpdateCheckSendsTheVersionFileAsIs) {
    writeFile("version", QByteArray("2.1.0\n\0junk", 11));
    IpView* v = makeView();
    ASSERT_TRUE(updateAnswered());
    const QByteArray target = server_.targets().first();
    EXPECT_EQ(target, "/api/getAppUpdate?appType=1&versionCode=2.1.0%0A&platformName=vantrel");
    EXPECT_EQ(v->form().version_num->text(), "2.1.0\n");
}

// A missing version file is created empty and sent as an empty versionCode.
TEST_F(IpViewTest, MissingVersionFileIsCreatedEmpty) {
    IpView* v = makeView();
    ASSERT_TRUE(updateAnswered());
    EXPECT_EQ(readFile("version"), QByteArray());
    EXPECT_EQ(server_.targets().first(),
              "/api/getAppUpdate?appType=1&versionCode=&platformName=vantrel");
    EXPECT_EQ(v->form().version_num->text(), "");
}

// '&', '=' and '#' are percent-encoded, so the text stays a single query value and cannot add or
// override platformName.
TEST_F(IpViewTest, VersionTextCannotBreakTheQuery) {
    writeFile("version", "1.0&platformName=x#y");
    makeView();
    ASSERT_TRUE(updateAnswered());
    EXPECT_EQ(
        server_.targets().first(),
        "/api/getAppUpdate?appType=1&versionCode=1.0%26platformName%3Dx%23y&platformName=vantrel");
}

struct UpdateCase {
    const char* name;
    QByteArray body;
    bool offered;
    bool forced;
    QString url;
    int status = 200;
};

void PrintTo(const UpdateCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateReplyTest : public IpViewTest, public ::testing::WithParamInterface<UpdateCase> {};

// The update host is 127.0.0.1: what it offers there is offered; an offer of
// anything else (another host, another scheme, no URL) is refused whole, and
// a forced one is not started.
TEST_P(UpdateReplyTest, OffersAndForcesAsTheServerSays) {
    const UpdateCase& c = GetParam();
    server_.route(kUpdatePath, {c.status, c.body});
    IpView* v = makeView();
    ASSERT_TRUE(updateAnswered());
    if (c.forced) {
        ASSERT_TRUE(waitFor([&] { return watcher_.updateUrls.size() == 1; }));
        EXPECT_EQ(watcher_.updateUrls[0], c.url);
    } else {
        waitFor([&] { return false; }, 100);
        EXPECT_TRUE(watcher_.updateUrls.isEmpty());
    }
    const IpViewForm& f = v->form();
    EXPECT_EQ(f.update_btn->isVisible(), c.offered);
    EXPECT_EQ(f.label_version_new->isVisible(), c.offered);
    // An offer moves label_version up 40 px, from y 405 to 365, and version_num moves to x 580,
    // above the shown update button.
    EXPECT_EQ(f.label_version->geometry(),
              c.offered ? QRect(490, 365, 80, 40) : QRect(490, 405, 80, 40));
    EXPECT_EQ(f.version_num->geometry(),
              c.offered ? QRect(580, 365, 60, 40) : QRect(570, 405, 60, 40));
    EXPECT_EQ(v->offeredDownloadUrl(), c.url);
    if (!c.offered) {
        EXPECT_EQ(v->offeredDescription(), "");
    }
}

// Only the number 1 forces an update, whether written 1 or 1.0; "1", true and 2 give a plain
// offer. Non-HTTP(S) schemes, other hosts (even behind user-info) and 301/302 replies offer
// nothing, even when the body is valid.
INSTANTIATE_TEST_SUITE_P(
    Replies, UpdateReplyTest,
    ::testing::Values(
        UpdateCase{"NullData", R"({"data":null})", false, false, ""},
        UpdateCase{"NoData", R"({"code":1})", false, false, ""},
        UpdateCase{"NotJson", "<html>", false, false, ""},
        UpdateCase{"Offer",
                   R"({"data":{"appUrl":"http://127.0.0.1/a.exe","updatePoint":"new","isForce":0}})",
                   true, false, "http://127.0.0.1/a.exe"},
        UpdateCase{"HttpsWithAPort", R"({"data":{"appUrl":"https://127.0.0.1:8443/a.exe"}})", true,
                   false, "https://127.0.0.1:8443/a.exe"},
        UpdateCase{"Forced", R"({"data":{"appUrl":"http://127.0.0.1/a.exe","isForce":1}})", true,
                   true, "http://127.0.0.1/a.exe"},
        UpdateCase{"ForcedAsFloat", R"({"data":{"appUrl":"http://127.0.0.1/b.exe","isForce":1.0}})",
                   true, true, "http://127.0.0.1/b.exe"},
        UpdateCase{"ForceAsString", R"({"data":{"appUrl":"http://127.0.0.1/u","isForce":"1"}})",
                   true, false, "http://127.0.0.1/u"},
        UpdateCase{"ForceAsTrue", R"({"data":{"appUrl":"http://127.0.0.1/u","isForce":true}})",
                   true, false, "http://127.0.0.1/u"},
        UpdateCase{"ForceTwo", R"({"data":{"appUrl":"http://127.0.0.1/u","isForce":2}})", true,
                   false, "http://127.0.0.1/u"},
        UpdateCase{"EmptyOffer", R"({"data":{}})", false, false, ""},
        UpdateCase{"UrlNotString", R"({"data":{"appUrl":5,"updatePoint":"d"}})", false, false, ""},
        UpdateCase{"OtherHost", R"({"data":{"appUrl":"http://x/a.exe","updatePoint":"d"}})", false,
                   false, ""},
        UpdateCase{"OtherHostForced", R"({"data":{"appUrl":"http://10.9.9.9/a.exe","isForce":1}})",
                   false, false, ""},
        UpdateCase{"OtherHostBehindUserInfo", R"({"data":{"appUrl":"http://127.0.0.1@x/a.exe"}})",
                   false, false, ""},
        UpdateCase{"LocalFile", R"({"data":{"appUrl":"file:///bin/sh","isForce":1}})", false, false,
                   ""},
        UpdateCase{"Ftp", R"({"data":{"appUrl":"ftp://127.0.0.1/a.exe"}})", false, false, ""},
        UpdateCase{"Redirect",
                   R"({"data":{"appUrl":"http://127.0.0.1/a.exe","updatePoint":"d","isForce":1}})",
                   false, false, "", 302},
        UpdateCase{"MovedPermanently", R"({"data":{"appUrl":"http://127.0.0.1/a.exe"}})", false,
                   false, "", 301}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return info.param.name; });

TEST_F(IpViewTest, UpdateButtonOpensTheDialogWithTheOffer) {
    server_.route(kUpdatePath,
                  {200, R"({"data":{"appUrl":"http://127.0.0.1/c.exe","updatePoint":"d"}})"});
    IpView* v = makeView();
    ASSERT_TRUE(waitFor([&] { return v->form().update_btn->isVisible(); }));
    EXPECT_EQ(v->offeredDescription(), "d");
    v->form().update_btn->click();
    // Checked straight after click() with no wait: the dialog opens modally inside the click, and
    // the watcher's timer dismisses it from within that nested loop.
    ASSERT_EQ(watcher_.updateUrls.size(), 1);
    EXPECT_EQ(watcher_.updateUrls[0], "http://127.0.0.1/c.exe");
}

// Horizontal centre of what the text adds to the painted control.
template <typename Box>
double textCentre(bool editable) {
    // The same control is painted with the text and with an empty item; the pixels that differ are
    // what the text adds.
    auto render = [editable](const QString& text) {
        Box box;
        box.setEditable(editable);
        box.addItem(text);
        box.resize(400, 50);
        return box.grab().toImage();
    };
    const QImage with = render(QStringLiteral("USUSUS"));
    const QImage without = render(QString());
    int left = with.width(), right = -1;
    for (int y = 0; y < with.height(); ++y) {
        for (int x = 0; x < with.width(); ++x) {
            if (with.pixel(x, y) != without.pixel(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    // The midpoint of the outermost differing columns, for example (170 + 230) / 2 = 200; -1 if no
    // pixel differs.
    return right < 0 ? -1.0 : (left + right) / 2.0;
}

TEST(CenteredComboBoxTest, CurrentTextIsCentredOverTheWholeControl) {
    testing_support::qtApp();
    const double centred = textCentre<CenteredComboBox>(false);
    // The control is 400 px wide, so a centred text lies at about 200 px.
    EXPECT_NEAR(centred, 200.0, 20.0);
    // The toolkit's own painting puts it at the left.
    EXPECT_LT(textCentre<QComboBox>(false), 100.0);
}

TEST(CenteredComboBoxTest, EditableBoxPaintsItsLabelAsTheStyleDoes) {
    testing_support::qtApp();
    // Editable boxes are expected to paint exactly as QComboBox does, within 1 px.
    EXPECT_NEAR(textCentre<CenteredComboBox>(true), textCentre<QComboBox>(true), 1.0);
}

}  // namespace
