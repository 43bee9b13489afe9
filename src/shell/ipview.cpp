/*
 * Runs the start-up dialog. It builds the fixed-size form, fills the region box from the
 * configuration and restores the last region from a four-byte file in the current directory. OK
 * sends an HTTP request for the chosen region's ';'-separated list of signalling servers; a usable
 * reply picks one at random, hands it to the openMainWindow hook and closes the dialog, while a
 * timer warns the user when none comes. Independently, construction reads the local version file
 * and asks the update server for an offer, whose JSON reveals the update button and may press it
 * at once. m_mainWindowOpened, shared by the button, the reply and the timer, stops a second
 * opening.
 */
#include "shell/ipview.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <QtEndian>

#include "net/http_access_manager.h"
#include "shell/centered_combo_box.h"
#include "update/DownloadHttpHandle.h"
#include "update/UpdateView.h"
#include "update/qt_log.h"

// Called from every IpView constructor, so the ":/" images used in painting resolve whichever
// binary links the library.
static void initShellResources() {
    // The resources live in a static library: register them explicitly.
    Q_INIT_RESOURCE(shell_resources);
}

namespace {

// Both files are opened by relative name, so they are read and written in the process's current
// directory.
const char* const kAppConfigFile = "app_config.bin";
const char* const kVersionFile = "version";
const char* const kPlatformName = "vantrel";
// The server list and the update offer are a few hundred bytes; a reply
// larger than this is no answer, and is not held.
constexpr int64_t kMaxReplyBytes = 1024 * 1024;

// Success needs both a transport without error and a 2xx status: 204 passes, while an unfollowed
// 302 or a reply with no status attribute (read as 0) fails.
bool isSuccess(QNetworkReply* reply) {
    if (reply->error() != QNetworkReply::NoError) {
        return false;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status <= 299;
}

// Why a reply that is no success failed, for the log.
QString failureOf(QNetworkReply* reply) {
    // The transport error comes first because such a reply may carry no status; otherwise the text
    // reads like "HTTP status 404".
    if (reply->error() != QNetworkReply::NoError) {
        return reply->errorString();
    }
    return QStringLiteral("HTTP status %1")
        .arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
}

// A signalling server entry the client can use: exactly a dotted IPv4
// address (four decimal parts 0 to 255, no padding, no leading zeros), other
// than 0.0.0.0, which on this platform would reach the local host.
bool isServerAddress(const QString& entry) {
    // KeepEmptyParts makes "1..2.3" yield an empty part, rejected below, instead of collapsing to
    // three parts.
    const QStringList parts = entry.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4) {
        return false;
    }
    bool allZero = true;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part[0] == QLatin1Char('0'))) {
            return false;
        }
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return false;
            }
        }
        // At most three plain digits, so toInt cannot fail here; only 256 to 999 remain to reject.
        const int value = part.toInt();
        if (value > 255) {
            return false;
        }
        allZero = allZero && value == 0;
    }
    return !allZero;
}

QFont font(const QString& family, int points, bool bold, bool kerning) {
    QFont f(family, points);
    f.setBold(bold);
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    f.setKerning(kerning);
    return f;
}

}  // namespace

// Builds the form with absolute geometry in a window fixed at 800 by 500; the version labels'
// positions here are the ones used while no update is offered.
void IpViewForm::setupUi(QWidget* form) {
    form->setObjectName(QStringLiteral("Form"));
    form->resize(800, 500);
    form->setMinimumSize(800, 500);
    form->setMaximumSize(800, 500);

    pushButton = new QPushButton(form);
    pushButton->setObjectName(QStringLiteral("pushButton"));
    pushButton->setGeometry(330, 320, 130, 50);
    pushButton->setMinimumSize(130, 50);
    pushButton->setMaximumSize(130, 50);
    pushButton->setFont(font(QStringLiteral("微软雅黑"), 12, false, true));

    label_version = new QLabel(form);
    label_version->setObjectName(QStringLiteral("label_version"));
    label_version->setGeometry(490, 405, 80, 40);
    label_version->setFont(font(QStringLiteral("Arial"), 11, true, true));
    label_version->setStyleSheet(QStringLiteral("color:rgb(255, 255, 255)"));

    version_num = new QLabel(form);
    version_num->setObjectName(QStringLiteral("version_num"));
    version_num->setGeometry(570, 405, 60, 40);
    version_num->setFont(font(QStringLiteral("Arial"), 11, false, true));
    version_num->setStyleSheet(QStringLiteral("color:rgb(255, 255, 255)"));

    label_version_new = new QLabel(form);
    label_version_new->setObjectName(QStringLiteral("label_version_new"));
    label_version_new->setGeometry(486, 405, 90, 40);
    label_version_new->setFont(font(QStringLiteral("Arial"), 11, true, true));
    label_version_new->setStyleSheet(QStringLiteral("color:rgb(255, 255, 255)"));

    update_btn = new QPushButton(form);
    update_btn->setObjectName(QStringLiteral("update_btn"));
    update_btn->setGeometry(583, 410, 58, 35);

    comboBox = new CenteredComboBox(form);
    comboBox->setObjectName(QStringLiteral("comboBox"));
    comboBox->setGeometry(195, 220, 400, 50);
    comboBox->setMinimumSize(400, 50);
    comboBox->setFont(font(QStringLiteral("微软雅黑"), 12, true, true));
    comboBox->setStyleSheet(
        QStringLiteral("QComboBox QAbstractItemView::item { min-height: 50px;}\n"
                       "background-color: rgb(85, 170, 255);\n"
                       "color: rgb(0, 170, 255);"));

    form->setWindowTitle(QStringLiteral("Form"));
    pushButton->setText(QStringLiteral("OK"));
    label_version->setText(QStringLiteral("version:"));
    version_num->setText(QStringLiteral("1.0.0"));
    label_version_new->setText(QStringLiteral("new ver:"));
    update_btn->setText(QStringLiteral("update"));

    // Wires on_pushButton_clicked, on_update_btn_clicked and on_comboBox_currentIndexChanged
    // through the object names set above, so renaming a widget's objectName silently cuts its slot
    // off.
    QMetaObject::connectSlotsByName(form);
}

// The form must exist before the combo box is filled, because filling it fires
// on_comboBox_currentIndexChanged, which sets m_regionAddress.
IpView::IpView(QWidget* parent, IpViewHooks hooks, ShellConfig config)
    : QWidget(parent), m_config(std::move(config)), m_hooks(std::move(hooks)) {
    initShellResources();
    m_ui.setupUi(this);

    m_ui.pushButton->setStyleSheet(QStringLiteral("background-color:#59b1ff"));
    QPalette buttons = m_ui.pushButton->palette();
    // White button text in all three colour groups keeps the label white while
    // on_pushButton_clicked has the button disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        buttons.setBrush(group, QPalette::ButtonText, QBrush(Qt::white, Qt::SolidPattern));
    }
    m_ui.pushButton->setPalette(buttons);
    m_ui.update_btn->setPalette(buttons);

    setWindowIcon(QIcon(QStringLiteral(":/left.png")));
    setWindowTitle(QStringLiteral("VANTREL"));
    setStyleSheet(QStringLiteral("QWidget{border-radius:5px}"));

    m_ui.comboBox->setMaxVisibleItems(4);
    // The combo box takes ownership of the parentless view through setView.
    auto* list = new QListView();
    list->setMinimumWidth(380);
    m_ui.comboBox->setView(list);

    // The first item added to the empty box becomes current and its signal already sets the
    // address, so a saved index of 0, which changes nothing below, still leaves the right address.
    for (const Region& region : m_config.regions) {
        m_ui.comboBox->addItem(region.label);
    }
    // Reading after the items are added lets the saved index be checked against the real count;
    // e.g. a saved 5 with three regions falls back to 0.
    const int saved = readAppConfig(m_ui.comboBox->count());
    m_ui.comboBox->setCurrentIndex(saved);
    // Centres each entry of the drop-down list; the closed box is centred by CenteredComboBox
    // itself.
    for (int i = 0; i < m_ui.comboBox->count(); ++i) {
        m_ui.comboBox->setItemData(i, int(Qt::AlignHCenter | Qt::AlignVCenter),
                                   Qt::TextAlignmentRole);
    }

    m_ui.update_btn->setStyleSheet(QStringLiteral("background-color:#59b1ff"));
    // Hidden until replyHttp_update accepts an offer.
    m_ui.update_btn->hide();
    m_ui.label_version_new->hide();
    m_ui.label_version_new->setGeometry(486, 405, 90, 40);
    m_ui.update_btn->setGeometry(583, 410, 58, 35);
    m_ui.label_version->setGeometry(490, 405, 80, 40);
    m_ui.version_num->setGeometry(570, 405, 60, 40);

    // Two managers let each reply reach its own slot through finished without telling the requests
    // apart; both cap the body at kMaxReplyBytes.
    m_listManager = new HttpAccessManager(this);
    m_listManager->setMaxBodyBytes(kMaxReplyBytes);
    connect(m_listManager, &QNetworkAccessManager::finished, this, &IpView::replyHttpFinished);
    m_updateManager = new HttpAccessManager(this);
    m_updateManager->setMaxBodyBytes(kMaxReplyBytes);
    connect(m_updateManager, &QNetworkAccessManager::finished, this, &IpView::replyHttp_update);

    // Not single-shot: HttpTimeOut restarts or stops it itself.
    m_requestTimer = new QTimer(this);
    connect(m_requestTimer, &QTimer::timeout, this, &IpView::HttpTimeOut);

    // The reply arrives later on the event loop, so the dialog shows first.
    requestAppUpdate();

    // Runs last, after every widget and manager is in place.
    if (m_hooks.createAudioDevices) {
        m_hooks.createAudioDevices();
    }
}

IpView::~IpView() = default;

int IpView::readAppConfig(int regionCount) {
    QFile file(QString::fromLatin1(kAppConfigFile));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // Bytes present fill the low-order bytes of the little-endian index.
    uchar bytes[4] = {0, 0, 0, 0};
    const qint64 got = file.read(reinterpret_cast<char*>(bytes), 4);
    file.close();
    // A short file is logged but still used, with the missing high bytes left zero.
    if (got < 4) {
        LOG(kLogInfo) << kAppConfigFile << " holds " << qMax<qint64>(got, 0) << " of 4 bytes";
    }
    const qint32 index = qFromLittleEndian<qint32>(bytes);
    if (index < 0 || index >= regionCount) {
        LOG(kLogInfo) << kAppConfigFile << ": region index " << index << " out of range, using 0";
        return 0;
    }
    return index;
}

bool IpView::writeAppConfig(int index) {
    QFile file(QString::fromLatin1(kAppConfigFile));
    // Truncate guarantees the file holds exactly the four new bytes, with no longer content left
    // behind.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        LOG(kLogError) << "cannot save the region to " << kAppConfigFile << ": "
                       << file.errorString();
        return false;
    }
    uchar bytes[4];
    qToLittleEndian<qint32>(index, bytes);
    // flush is checked so that a write failing when the buffer is emptied is reported here rather
    // than lost at close.
    const bool ok = file.write(reinterpret_cast<const char*>(bytes), 4) == 4 && file.flush();
    file.close();
    if (!ok) {
        LOG(kLogError) << "cannot save the region to " << kAppConfigFile;
    }
    return ok;
}

void IpView::on_comboBox_currentIndexChanged(int index) {
    // Index -1, sent when the box is emptied, and any index past the regions keep the previous
    // address.
    if (index >= 0 && index < m_config.regions.size()) {
        m_regionAddress = m_config.regions[index].address;
    }
    LOG(kLogInfo) << "select ip:" << m_regionAddress;
}

void IpView::on_pushButton_clicked() {
    // After a server was chosen, further clicks or Enter presses do nothing.
    if (m_mainWindowOpened) {
        return;
    }
    m_ui.pushButton->setEnabled(false);
    // Stop then start restarts the full period, so a repeated click is timed from its own request.
    m_requestTimer->stop();
    m_requestTimer->start(m_config.requestTimeoutMs);

    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(m_regionAddress);
    // Port 80 is left out so the URL carries the scheme's default.
    if (m_config.serverListPort != 80) {
        url.setPort(m_config.serverListPort);
    }
    url.setPath(QStringLiteral("/phpapi/cGetserverIp.php"));
    // Asynchronous: the reply comes to replyHttpFinished, which is why the button is enabled again
    // at once below.
    m_listManager->get(QNetworkRequest(url));

    // The region is saved on every click, whether or not a server list ever arrives.
    writeAppConfig(m_ui.comboBox->currentIndex());
    m_ui.pushButton->setEnabled(true);
}

void IpView::replyHttpFinished(QNetworkReply* reply) {
    // Deferred deletion first, so every return below still frees the reply and it can still be
    // read here.
    reply->deleteLater();
    if (m_mainWindowOpened) {
        LOG(kLogInfo) << "replyHttpFinished: main window already open, reply ignored";
        return;
    }
    if (!isSuccess(reply)) {
        LOG(kLogInfo) << " replyHttpFinished error";
        LOG(kLogInfo) << "server list request failed: " << failureOf(reply);
        return;
    }
    const QStringList entries =
        QString::fromUtf8(reply->readAll()).split(QLatin1Char(';'), Qt::KeepEmptyParts);
    // An entry that is not an address is treated like an empty one: handed
    // on, it would send the signalling elsewhere than to a server.
    QStringList servers;
    for (const QString& entry : entries) {
        if (isServerAddress(entry)) {
            servers.append(entry);
        } else if (!entry.isEmpty()) {
            LOG(kLogInfo) << " replyHttpFinished: not a server address, skipped: " << entry;
        }
    }
    if (servers.isEmpty()) {
        // Like a failed request: the request timer reports it.
        LOG(kLogInfo) << " replyHttpFinished: the server list holds no address";
        return;
    }
    // bounded(n) returns 0 to n-1, so any valid entry may be chosen, each with equal chance.
    const QString chosen =
        servers[int(QRandomGenerator::global()->bounded(quint32(servers.size())))];
    // Timer and flag are settled before the hook runs, so a timeout or late reply during it finds
    // the window already opened.
    m_requestTimer->stop();
    m_mainWindowOpened = true;
    if (m_hooks.openMainWindow) {
        m_hooks.openMainWindow(chosen, m_regionAddress);
    } else {
        LOG(kLogError) << "no main window to open for " << chosen;
    }
    close();
}

// A lost or unusable reply gets one extra period: with requestTimeoutMs of 5000, the warning comes
// 10000 ms after the click. m_timedOut is never cleared, so that grace is granted once per dialog.
void IpView::HttpTimeOut() {
    if (m_mainWindowOpened) {
        m_requestTimer->stop();
        return;
    }
    if (!m_timedOut) {
        m_timedOut = true;
        m_requestTimer->start(m_config.requestTimeoutMs);
        return;
    }
    m_requestTimer->stop();
    QMessageBox::warning(this, QStringLiteral("IP"),
                         QStringLiteral("Wrong ip or network error!!!!"), QMessageBox::Ok);
}

void IpView::requestAppUpdate() {
    QFile file(QString::fromLatin1(kVersionFile));
    // Without the file there is no version to send, so no update request is made and the label
    // keeps the text set in setupUi.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Text)) {
        LOG(kLogInfo) << "cannot open " << kVersionFile << ", no update check";
        return;
    }
    QByteArray bytes = file.readAll();
    // Only the text before the first NUL counts; e.g. "1.2.3" followed by NUL padding gives
    // "1.2.3".
    const int zero = bytes.indexOf('\0');
    if (zero >= 0) {
        bytes.truncate(zero);
    }
    const QString version = QString::fromLatin1(bytes);
    m_ui.version_num->setText(version);

    // Both query values are percent-encoded so a version with '&', '=' or spaces cannot alter the
    // query; fromEncoded then takes the bytes as already encoded.
    const QByteArray url =
        "http://" + m_config.updateHost.toLatin1() + ":" + QByteArray::number(m_config.updatePort) +
        "/api/getAppUpdate?appType=1&versionCode=" + QUrl::toPercentEncoding(version) +
        "&platformName=" + QUrl::toPercentEncoding(QString::fromLatin1(kPlatformName));
    const QUrl request = QUrl::fromEncoded(url);
    LOG(kLogInfo) << "update url:" << request.toString();
    m_updateManager->get(QNetworkRequest(request));
    file.close();
}

void IpView::replyHttp_update(QNetworkReply* reply) {
    reply->deleteLater();
    if (!isSuccess(reply)) {
        LOG(kLogInfo) << "update check failed: " << failureOf(reply);
        return;
    }
    // A body that is not a JSON object is treated as an empty object and fails the "data" check
    // below.
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
    const QJsonObject root = doc.isObject() ? doc.object() : QJsonObject();
    if (!root.contains(QStringLiteral("data"))) {
        LOG(kLogInfo) << "thr url is error!";
        return;
    }
    const QJsonValue data = root.value(QStringLiteral("data"));
    // A null "data" ends quietly: no offer is shown.
    if (data.isNull()) {
        return;
    }
    const QJsonObject offer = data.isObject() ? data.toObject() : QJsonObject();
    const QJsonValue appUrl = offer.value(QStringLiteral("appUrl"));
    // A missing or non-string appUrl falls back to the last accepted URL, which is checked again
    // below.
    const QString downloadUrl = appUrl.isString() ? appUrl.toString() : m_downloadUrl;
    // The reply comes unauthenticated: what it names is run, so it must lie
    // on the server that was asked.
    if (!isInstallerUrl(downloadUrl)) {
        LOG(kLogError) << "update offer refused: the installer URL \"" << downloadUrl
                       << "\" is not http or https on the update server " << m_config.updateHost;
        return;
    }
    m_downloadUrl = downloadUrl;
    const QJsonValue updatePoint = offer.value(QStringLiteral("updatePoint"));
    if (updatePoint.isString()) {
        // A missing or non-string updatePoint keeps the earlier description.
        m_updateDescription = updatePoint.toString();
    }
    m_ui.update_btn->show();
    m_ui.label_version_new->show();
    // The version labels move up to make room for the new-version label and the update button
    // beneath them.
    m_ui.label_version->setGeometry(490, 365, 80, 40);
    m_ui.version_num->setGeometry(580, 365, 60, 40);

    const QJsonValue force = offer.value(QStringLiteral("isForce"));
    // Only the JSON number 1 forces the update; "1" as a string or true does not.
    if (force.isDouble() && force.toDouble() == 1.0) {
        LOG(kLogInfo) << "app update";
        // click() emits clicked at once, so on_update_btn_clicked and its modal dialog run inside
        // this reply handler.
        m_ui.update_btn->click();
    }
}

bool IpView::isInstallerUrl(const QString& url) const {
    const QUrl parsed(url, QUrl::TolerantMode);
    // The host must equal updateHost ignoring case, so a subdomain or any other host is refused;
    // the port is not compared.
    return DownloadHttpHandle::isHttpUrl(parsed) &&
           parsed.host().compare(m_config.updateHost, Qt::CaseInsensitive) == 0;
}

void IpView::on_update_btn_clicked() {
    UpdateInfo info;
    info.downloadUrl = m_config.installerUrl;
    // The dialog is given the configured installer URL in its UpdateInfo and the offered URL
    // separately, and is deleted only after its modal loop returns.
    auto* dialog = new UpdateView(m_updateDescription);
    dialog->setUpdateInfo(info);
    dialog->setDownloadUrl(m_downloadUrl);
    if (dialog->exec() == 0) {
        LOG(kLogInfo) << "LoginDialog::updateCheck() quit";
    }
    dialog->deleteLater();
}

void IpView::keyPressEvent(QKeyEvent* event) {
    // Return and Enter press OK through click(), so the guard in on_pushButton_clicked applies;
    // other keys are not handed on to QWidget.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        m_ui.pushButton->click();
    }
}

void IpView::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    // The background is loaded from the resources on each paint and stretched over the whole
    // widget.
    painter.drawPixmap(rect(), QPixmap(QStringLiteral(":/ip.png")));
}
