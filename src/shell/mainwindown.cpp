/*
 * Builds the main window, a 1600 by 900 frame whose browser view loads the region server's login
 * page through a RegionPage. The signalling client is created here and published to the page over
 * a web channel as "webobj". It is also given runInPage, so it can call page script through
 * g_webView, which the QPointer clears once the view is destroyed. Closing asks first, and sets
 * the user status to 0 only when the answer is Yes.
 */
#include "shell/mainwindown.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QListWidget>
#include <QMessageBox>
#include <QResizeEvent>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "ptt/ptt_server.h"
#include "shell/region_page.h"
#include "update/qt_log.h"

PttServer* g_pttServer = nullptr;
QPointer<QWebEngineView> g_webView;

static void initShellResources() {
    // The window icon lives in the shell library's resources.
    Q_INIT_RESOURCE(shell_resources);
}

namespace {

const char* const kProductTitle = "VANTREL";
const double kZoomFactor = 1.3;

// Runs a page function in the page of the current view; once the view is gone
// (the window closed on exit) the call is dropped.
void runInPage(const QString& script) {
    // data() yields null once the view has been destroyed; the script is then logged instead of
    // run.
    QWebEngineView* view = g_webView.data();
    if (!view) {
        LOG(kLogInfo) << "page gone, skipped: " << script;
        return;
    }
    view->page()->runJavaScript(script);
}

}  // namespace

// Lays out the form's one list. The browser view, created later as a child of the same window,
// stacks above it. connectSlotsByName wires any slots of the window named after the
// on_<object>_<signal> pattern.
void MainWindowForm::setupUi(QMainWindow* window) {
    if (window->objectName().isEmpty()) {
        window->setObjectName(QStringLiteral("mainwindown"));
    }
    window->resize(1600, 900);
    listWidget = new QListWidget(window);
    listWidget->setObjectName(QStringLiteral("listWidget"));
    listWidget->setGeometry(QRect(45, 160, 591, 371));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(listWidget->sizePolicy().hasHeightForWidth());
    listWidget->setSizePolicy(policy);
    listWidget->setFocusPolicy(Qt::NoFocus);
    window->setWindowTitle(QCoreApplication::translate("mainwindown", "mainwindowns"));
    QMetaObject::connectSlotsByName(window);
}

mainwindown::mainwindown(const QString& regionAddress, const QString& signalServer,
                         VoiceLink* voice, QWidget* parent)
    : QMainWindow(parent),
      m_ui(new MainWindowForm),
      m_regionAddress(regionAddress),
      m_signalServer(signalServer) {
    m_ui->setupUi(this);
    // The window is deleted once it is closed, and its child view goes with it, which is what
    // nulls g_webView.
    setAttribute(Qt::WA_DeleteOnClose);
    initShellResources();
    setWindowIcon(QIcon(QStringLiteral(":/left.png")));
    setWindowTitle(QString::fromLatin1(kProductTitle));

    // Sets the remote-debugging port variable only in debug mode.
    if (g_debugMode) {
        qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "7777");
    }

    // The client must exist before registerObject publishes it to the page below.
    g_pttServer = new PttServer(m_signalServer, voice);
    g_pttServer->setPageRunner(runInPage);

    const QUrl home(pageUrl(m_regionAddress));
    g_webView = new QWebEngineView(this);
    // The page keeps home so that main-frame navigation to any other origin is refused; the view
    // is its parent.
    g_webView->setPage(new RegionPage(home, g_webView));
    m_channel = new QWebChannel(this);
    g_webView->setZoomFactor(kZoomFactor);
    if (!g_debugMode) {
        g_webView->setContextMenuPolicy(Qt::NoContextMenu);
    }
    m_channel->registerObject(QStringLiteral("webobj"), g_pttServer);
    // The channel is attached before load, so it is already in place when the first document runs.
    g_webView->page()->setWebChannel(m_channel);
    g_webView->load(home);
    g_webView->show();
    LOG(kLogInfo) << "mainwindown, strip:" << m_regionAddress << ", udpIp:" << m_signalServer;
}

mainwindown::~mainwindown() {
    delete m_ui;
}

QString mainwindown::pageUrl(const QString& regionAddress) {
    return QStringLiteral("http://") + regionAddress + QStringLiteral(":9995/home/login/index");
}

void mainwindown::resizeEvent(QResizeEvent* event) {
    // The view is not in a layout, so it is sized by hand to fill the window; the check covers a
    // null or destroyed view.
    if (g_webView) {
        g_webView->resize(size());
    }
    event->accept();
}

void mainwindown::closeEvent(QCloseEvent* event) {
    const auto answer = QMessageBox::question(
        this, QString::fromLatin1(kProductTitle),
        QCoreApplication::translate("mainwindown", "Do you want to exit?\n"),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    // No and Cancel both keep the window open; Yes is the default button.
    if (answer != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    // Only after Yes is status 0 sent; accepting the event then closes and deletes the window.
    g_pttServer->setUserStatus(0);
    LOG(kLogInfo) << "mainwindown::closeEvent";
    event->accept();
}
