/*
 * Drives the update dialog UpdateView through its offer, download, failure and install states by
 * clicking its buttons and reading its labels and progress bar, found by object name or by visible
 * text. Downloads come from FakeHttpServer; the "installer" is a shell script whose only effect is
 * writing marker.txt into the current directory, so a test can tell it ran. Each test runs in a
 * fresh current directory, deletes the dialog afterwards, and clears any quit request left behind
 * so the next test's event loops still run.
 */
#include "update/UpdateView.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <string>

#include "update/fake_http_server.h"
#include "support/scoped_current_dir.h"
#include "update/qt_test_app.h"

using testing_support::FakeHttpServer;
using testing_support::waitFor;

namespace {

// When executed, the script writes marker.txt in its working directory; that file appearing is the
// proof that the installer started.
const QByteArray kInstaller = "#!/bin/sh\necho started > marker.txt\n";

// Every test runs in a fresh current directory, where the dialog writes
// "NewSetup.exe".
class UpdateViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing_support::qtApp(); }

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Made per test and deleted in TearDown before any pending quit is cleared.
        view_ = new UpdateView(QStringLiteral("Fixes and new sounds"));
    }
    void TearDown() override {
        delete view_;
        // The dialog may ask the application to quit outside exec(); without this, later event
        // loops, including waitFor's, would return at once.
        testing_support::clearPendingQuit();
    }

    QLabel* label(const char* name) { return view_->findChild<QLabel*>(name); }
    QProgressBar* bar() { return view_->findChild<QProgressBar*>("ProgressBar"); }
    // Matches the visible text; returns nullptr when no button has it.
    QPushButton* button(const QString& text) {
        for (QPushButton* b : view_->findChildren<QPushButton*>()) {
            if (b->text() == text) {
                return b;
            }
        }
        return nullptr;
    }
    QString file(const char* name) { return dir_.filePath(QString::fromLatin1(name)); }

    ScopedCurrentDir dir_;
    FakeHttpServer server_;
    UpdateView* view_ = nullptr;
};

TEST_F(UpdateViewTest, StartsAsAnOfferWithProgressHidden) {
    view_->show();
    EXPECT_EQ(label("Description")->text(), QStringLiteral("Fixes and new sounds"));
    EXPECT_EQ(label("TitleLabel")->text(), QStringLiteral("update"));
    EXPECT_FALSE(label("ProgressBarLabel")->isVisible());
    EXPECT_FALSE(bar()->isVisible());
    // The bar's maximum is 101, not 100.
    EXPECT_EQ(bar()->maximum(), 101);
    EXPECT_TRUE(button("yes")->isVisible());
    EXPECT_TRUE(button("no")->isVisible());
    EXPECT_FALSE(button("download again")->isVisible());
    EXPECT_FALSE(button(QStringLiteral("安装"))->isVisible());
    EXPECT_FALSE(view_->styleSheet().isEmpty()) << "style sheet resource missing";
    EXPECT_TRUE(view_->styleSheet().contains("QFrame#OpaContentFrame"));
}

TEST_F(UpdateViewTest, DescriptionIsPlainTextNeverMarkup) {
    // Markup with an image on a closed local port: as plain text it is shown literally and nothing
    // is fetched.
    UpdateView view(QStringLiteral("<img src=\"http://127.0.0.1:1/x.png\"><b>bold</b>"));
    QLabel* description = view.findChild<QLabel*>("Description");
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->textFormat(), Qt::PlainText);
    EXPECT_EQ(description->text(), QStringLiteral("<img src=\"http://127.0.0.1:1/x.png\"><b>bold</b>"));
}

TEST_F(UpdateViewTest, ProgressTextShowsPercentAndBarStaysAtZero) {
    // 0.25 shows as "25%" in the label; the bar's value stays 0 throughout, since progress is
    // shown only as text.
    view_->slotDownLoadProcess(0.25f);
    EXPECT_EQ(label("ProgressBarLabel")->text(), QStringLiteral("Download progress:  25%"));
    view_->slotDownLoadProcess(1.0f);
    EXPECT_EQ(label("ProgressBarLabel")->text(), QStringLiteral("Download progress:  100%"));
    EXPECT_EQ(bar()->value(), 0);
}

TEST_F(UpdateViewTest, ExecRemovesAnOldInstallerFirst) {
    {
        QFile old(file("NewSetup.exe"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    bool goneWhileShown = false;
    // Runs inside exec()'s own loop, so it sees the state while the dialog is shown, then cancels
    // so exec() returns 0.
    QTimer::singleShot(0, view_, [&] {
        goneWhileShown = !QFile::exists(file("NewSetup.exe"));
        view_->findChild<QPushButton*>("CancelBtn")->click();
    });
    EXPECT_EQ(view_->exec(), 0);
    EXPECT_TRUE(goneWhileShown);
}

TEST_F(UpdateViewTest, CompleteDownloadStartsTheInstallerFromTheCurrentDirectory) {
    server_.route("/NewSetup.exe", {200, kInstaller});
    view_->setDownloadUrl(server_.base() + "/NewSetup.exe");
    view_->show();

    // The click returns only after the download ended, so the file checks can follow directly.
    button("yes")->click();

    EXPECT_TRUE(QFile::exists(file("NewSetup.exe")));
    EXPECT_FALSE(QFile::exists(file("NewSetup.exe.dl")));
    const QFileDevice::Permissions mode = QFile::permissions(file("NewSetup.exe"));
    EXPECT_TRUE(mode & QFileDevice::ExeOwner);
    // Execute permission for the owner only; group and others must not have it.
    EXPECT_FALSE(mode & (QFileDevice::ExeGroup | QFileDevice::ExeOther))
        << "only the owner may run the installer";
    EXPECT_TRUE(waitFor([&] { return QFile::exists(file("marker.txt")); }))
        << "the installer did not run";
    EXPECT_FALSE(view_->isVisible()) << "the dialog closes when the installer starts";
}

TEST_F(UpdateViewTest, FailedDownloadOffersDownloadAgainWhichCompletes) {
    server_.route("/NewSetup.exe", {404, "gone"});
    view_->setDownloadUrl(server_.base() + "/NewSetup.exe");
    view_->show();

    button("yes")->click();

    EXPECT_EQ(label("ProgressBarLabel")->text(), QStringLiteral("Network error, download failed!"));
    EXPECT_FALSE(bar()->isVisible());
    EXPECT_TRUE(button("download again")->isVisible());
    // After a failure the offer is replaced: "yes" and the description hide, "download again"
    // shows.
    EXPECT_FALSE(button("yes")->isVisible());
    EXPECT_FALSE(label("Description")->isVisible());
    EXPECT_FALSE(QFile::exists(file("NewSetup.exe")));
    EXPECT_FALSE(QFile::exists(file("NewSetup.exe.dl")));

    // The same dialog and URL; only the server's answer changes before retrying.
    server_.route("/NewSetup.exe", {200, kInstaller});
    button("download again")->click();
    EXPECT_TRUE(waitFor([&] { return QFile::exists(file("marker.txt")); }));
    QFile installed(file("NewSetup.exe"));
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), kInstaller);
}

// No URL was set, so the failure comes without any request reaching the server.
TEST_F(UpdateViewTest, EmptyDownloadUrlFailsAtOnce) {
    view_->show();
    button("yes")->click();
    EXPECT_EQ(label("ProgressBarLabel")->text(), QStringLiteral("Network error, download failed!"));
    EXPECT_TRUE(button("download again")->isVisible());
    EXPECT_TRUE(server_.targets().isEmpty());
}

TEST_F(UpdateViewTest, TruncatedDownloadIsNeverStarted) {
    // Only the first 100 bytes of the announced body are sent; a partial script must never be kept
    // or run, so marker.txt must not appear.
    FakeHttpServer::Response r{200, kInstaller + QByteArray(5000, '#')};
    r.sendOnly = 100;
    server_.route("/NewSetup.exe", r);
    view_->setDownloadUrl(server_.base() + "/NewSetup.exe");
    view_->show();

    button("yes")->click();

    EXPECT_EQ(label("ProgressBarLabel")->text(), QStringLiteral("Network error, download failed!"));
    EXPECT_FALSE(QFile::exists(file("NewSetup.exe")));
    EXPECT_FALSE(QFile::exists(file("marker.txt")));
}

TEST_F(UpdateViewTest, ClosingDuringDownloadStillInstallsWhenComplete) {
    FakeHttpServer::Response r{200, kInstaller};
    // The delay keeps the transfer pending while the zero-delay timer, fired during the click's
    // download, presses Cancel; the download must still finish and start the installer.
    r.delayMs = 200;
    server_.route("/NewSetup.exe", r);
    view_->setDownloadUrl(server_.base() + "/NewSetup.exe");
    view_->show();

    QTimer::singleShot(0, view_, [&] { view_->findChild<QPushButton*>("CancelBtn")->click(); });
    button("yes")->click();

    EXPECT_FALSE(view_->isVisible());
    EXPECT_TRUE(waitFor([&] { return QFile::exists(file("marker.txt")); }));
}

// An installer that cannot be started: missing, not a program, not a file.
// The dialog says so and stays; the application does not quit.
struct StartFailure {
    const char* name;
    std::function<void(const QString& path)> prepare;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class InstallerStartFails : public UpdateViewTest,
                            public ::testing::WithParamInterface<StartFailure> {};

TEST_P(InstallerStartFails, ShowsTheFailureAndKeepsTheApplication) {
    // Leaves the path missing, writes a non-program there, or makes it a directory.
    GetParam().prepare(file("NewSetup.exe"));
    view_->show();
    view_->onInstallBtnClicked();

    EXPECT_TRUE(view_->isVisible());
    EXPECT_EQ(label("ProgressBarLabel")->text(),
              QStringLiteral("The installer could not be started!"));
    EXPECT_TRUE(label("ProgressBarLabel")->isVisible());
    EXPECT_TRUE(button("download again")->isVisible());
    // A quit would end this loop at once (-1) instead of by its timer.
    QEventLoop loop;
    // Exit code 7 marks the loop ending by this timer rather than by a quit.
    QTimer::singleShot(50, &loop, [&] { loop.exit(7); });
    EXPECT_EQ(loop.exec(), 7) << "the application was told to quit";
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallerStartFails,
    ::testing::Values(StartFailure{"Missing", [](const QString&) {}},
                      StartFailure{"NotAProgram",
                                   [](const QString& path) {
                                       QFile f(path);
                                       ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                                       f.write("<html>not a program</html>\n");
                                   }},
                      StartFailure{"Directory",
                                   [](const QString& path) { ASSERT_TRUE(QDir().mkdir(path)); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
