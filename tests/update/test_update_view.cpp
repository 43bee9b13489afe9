#include "update/UpdateView.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "update/fake_http_server.h"
#include "support/scoped_current_dir.h"
#include "update/qt_test_app.h"

using testing_support::FakeHttpServer;
using testing_support::waitFor;

namespace {

const QByteArray kInstaller = "#!/bin/sh\necho started > marker.txt\n";

// Every test runs in a fresh current directory, where the dialog writes
// "NewSetup.exe".
class UpdateViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing_support::qtApp(); }

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        view_ = new UpdateView(QStringLiteral("Fixes and new sounds"));
    }
    void TearDown() override {
        delete view_;
        testing_support::clearPendingQuit();
    }

    QLabel* label(const char* name) { return view_->findChild<QLabel*>(name); }
    QProgressBar* bar() { return view_->findChild<QProgressBar*>("ProgressBar"); }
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
    EXPECT_EQ(bar()->maximum(), 101);
    EXPECT_TRUE(button("yes")->isVisible());
    EXPECT_TRUE(button("no")->isVisible());
    EXPECT_FALSE(button("download again")->isVisible());
    EXPECT_FALSE(button(QStringLiteral("安装"))->isVisible());
    EXPECT_FALSE(view_->styleSheet().isEmpty()) << "style sheet resource missing";
    EXPECT_TRUE(view_->styleSheet().contains("QFrame#OpaContentFrame"));
}

TEST_F(UpdateViewTest, ProgressTextShowsPercentAndBarStaysAtZero) {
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

    button("yes")->click();

    EXPECT_TRUE(QFile::exists(file("NewSetup.exe")));
    EXPECT_FALSE(QFile::exists(file("NewSetup.exe.dl")));
    EXPECT_TRUE(QFile::permissions(file("NewSetup.exe")) & QFileDevice::ExeOwner);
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
    EXPECT_FALSE(button("yes")->isVisible());
    EXPECT_FALSE(label("Description")->isVisible());
    EXPECT_FALSE(QFile::exists(file("NewSetup.exe")));
    EXPECT_FALSE(QFile::exists(file("NewSetup.exe.dl")));

    server_.route("/NewSetup.exe", {200, kInstaller});
    button("download again")->click();
    EXPECT_TRUE(waitFor([&] { return QFile::exists(file("marker.txt")); }));
    QFile installed(file("NewSetup.exe"));
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), kInstaller);
}

TEST_F(UpdateViewTest, EmptyDownloadUrlFailsAtOnce) {
    view_->show();
    button("yes")->click();
    EXPECT_EQ(label("ProgressBarLabel")->text(), QStringLiteral("Network error, download failed!"));
    EXPECT_TRUE(button("download again")->isVisible());
    EXPECT_TRUE(server_.targets().isEmpty());
}

TEST_F(UpdateViewTest, TruncatedDownloadIsNeverStarted) {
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
    r.delayMs = 200;
    server_.route("/NewSetup.exe", r);
    view_->setDownloadUrl(server_.base() + "/NewSetup.exe");
    view_->show();

    QTimer::singleShot(0, view_, [&] { view_->findChild<QPushButton*>("CancelBtn")->click(); });
    button("yes")->click();

    EXPECT_FALSE(view_->isVisible());
    EXPECT_TRUE(waitFor([&] { return QFile::exists(file("marker.txt")); }));
}

}  // namespace
