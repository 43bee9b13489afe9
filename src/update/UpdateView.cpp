/*
 * Shows an update prompt as a frameless, draggable dialog and drives the download and launch of
 * the installer. The yes and download again buttons start a blocking download through
 * DownloadHttpHandle into m_installerPath. While the download's nested loop runs, the handle's
 * progress, error and finished signals update the label and which buttons are visible. Success
 * leads straight to the install step, which limits execute rights to the owner, starts the
 * installer detached and quits the application; a failure leaves the dialog open with download
 * again shown. exec() removes any old installer first and returns m_resultCode.
 */
#include "update/UpdateView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "update/DownloadHttpHandle.h"
#include "update/qt_log.h"

static void initUpdateResources() {
    // The resources live in a static library: register them explicitly.
    Q_INIT_RESOURCE(update_resources);
}

// At first only the description, yes and no are visible; the progress widgets and download again
// appear once a download starts or fails.
UpdateView::UpdateView(const QString& description, QWidget* parent)
    : QDialog(parent), m_description(description), m_installerPath(kInstallerPath) {
    initUpdateResources();
    buildWidgets();
    m_progressLabel->hide();
    m_progressBar->hide();
    m_redownloadBtn->hide();
    m_installBtn->hide();
    // In this file the bar's value is only ever set to 0, and the percentage is shown through the
    // label text.
    m_progressBar->setRange(0, 101);
    m_progressBar->setTextVisible(false);
    m_progressBar->setValue(0);
    // The handle has no parent, so the destructor deletes it.
    m_download = new DownloadHttpHandle();
    // Signals are connected after buildWidgets because the connections need the buttons to exist.
    connectSignals();
}

UpdateView::~UpdateView() {
    // The widgets and layouts are children of the dialog and go with it.
    delete m_download;
}

// The layouts nest as dialog, then an outer frame holding the title bar, content and bottom bar;
// the object names are what the style sheet loaded at the end selects on.
void UpdateView::buildWidgets() {
    m_dialogLayout = new QVBoxLayout(this);
    m_dialogLayout->setSpacing(0);

    m_opaContentFrame = new QFrame(this);
    m_opaContentFrame->setObjectName(QStringLiteral("OpaContentFrame"));
    m_opaContentFrame->setContentsMargins(0, 0, 0, 0);
    m_dialogLayout->addWidget(m_opaContentFrame);

    m_opaLayout = new QVBoxLayout(m_opaContentFrame);
    m_opaLayout->setContentsMargins(0, 0, 0, 0);
    m_opaLayout->setSpacing(0);

    m_titleFrame = new QFrame(m_opaContentFrame);
    m_titleFrame->setObjectName(QStringLiteral("TitleFrame"));
    m_titleLayout = new QHBoxLayout(m_titleFrame);
    m_titleLayout->setContentsMargins(0, 0, 0, 0);
    m_titleLayout->setSpacing(0);
    m_titleIcon = new QLabel(m_titleFrame);
    m_titleIcon->setObjectName(QStringLiteral("TitleIcon"));
    m_titleLabel = new QLabel(tr("update"), m_titleFrame);
    m_titleLabel->setObjectName(QStringLiteral("TitleLabel"));
    m_closeBtn = new QPushButton(m_titleFrame);
    m_closeBtn->setObjectName(QStringLiteral("CloseBtn"));
    m_titleLayout->addWidget(m_titleIcon);
    m_titleLayout->addWidget(m_titleLabel);
    m_titleLayout->addStretch();
    m_titleLayout->addWidget(m_closeBtn);

    m_contentFrame = new QFrame(m_opaContentFrame);
    m_contentFrame->setObjectName(QStringLiteral("ContentFrame"));
    m_contentLayout = new QVBoxLayout(m_contentFrame);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    m_descriptionRow = new QHBoxLayout();
    m_descriptionRow->setContentsMargins(0, 0, 0, 0);
    m_descriptionRow->setSpacing(0);
    // The server's text, shown as it is: never read as markup.
    m_descriptionLabel = new QLabel(m_contentFrame);
    m_descriptionLabel->setTextFormat(Qt::PlainText);
    m_descriptionLabel->setText(m_description);
    m_descriptionLabel->setObjectName(QStringLiteral("Description"));
    m_descriptionRow->addWidget(m_descriptionLabel);
    m_descriptionRow->addStretch();
    m_progressGroup = new QVBoxLayout();
    m_progressGroup->setContentsMargins(0, 20, 0, 0);
    m_progressLabel = new QLabel(tr("Download progress: 0%"), m_contentFrame);
    m_progressLabel->setObjectName(QStringLiteral("ProgressBarLabel"));
    m_progressBar = new QProgressBar(m_contentFrame);
    m_progressBar->setObjectName(QStringLiteral("ProgressBar"));
    m_progressGroup->addWidget(m_progressLabel);
    m_progressGroup->addSpacing(10);
    m_progressGroup->addWidget(m_progressBar);
    m_progressGroup->addStretch();
    m_contentLayout->addLayout(m_descriptionRow);
    m_contentLayout->addLayout(m_progressGroup);
    m_contentLayout->addStretch();

    m_bottomBar = new QFrame(m_opaContentFrame);
    m_bottomBar->setObjectName(QStringLiteral("BottomBtnBar"));
    m_bottomLayout = new QHBoxLayout(m_bottomBar);
    m_bottomLayout->setSpacing(10);
    m_bottomLayout->setContentsMargins(0, 0, 17, 0);
    m_installBtn = new QPushButton(tr("安装"), m_bottomBar);
    m_installBtn->setObjectName(QStringLiteral("UpdateBtn"));
    m_redownloadBtn = new QPushButton(tr("download again"), m_bottomBar);
    // Install, download again and yes share one object name, so the style sheet gives them the
    // same look.
    m_redownloadBtn->setObjectName(QStringLiteral("UpdateBtn"));
    m_yesBtn = new QPushButton(tr("yes"), m_bottomBar);
    m_yesBtn->setObjectName(QStringLiteral("UpdateBtn"));
    m_cancelBtn = new QPushButton(tr("no"), m_bottomBar);
    m_cancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    m_bottomLayout->addStretch();
    m_bottomLayout->addWidget(m_installBtn);
    m_bottomLayout->addWidget(m_redownloadBtn);
    m_bottomLayout->addWidget(m_yesBtn);
    m_bottomLayout->addWidget(m_cancelBtn);

    m_opaLayout->addWidget(m_titleFrame);
    m_opaLayout->addWidget(m_contentFrame);
    m_opaLayout->addWidget(m_bottomBar);

    setWindowFlags(Qt::WindowFlags(0x4081B));
    // The frameless hint is added to the flags set just before, so the title frame built above
    // stands in for the system title bar.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    // A translucent background lets the drop shadow show around the outer frame.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 3);
    shadow->setColor(Qt::black);
    shadow->setBlurRadius(0);
    setGraphicsEffect(shadow);

    // If the resource is missing or cannot be read, the dialog keeps the default look.
    QFile style(QStringLiteral(":/Skin/UpdateDialog.qss"));
    if (style.open(QIODevice::ReadOnly)) {
        setStyleSheet(QString::fromUtf8(style.readAll()));
    }
}

// Yes and download again share one slot, and the handle's finished signal goes straight to the
// install step, so a completed download launches the installer with no further click.
void UpdateView::connectSignals() {
    connect(m_closeBtn, &QPushButton::clicked, this, &UpdateView::closeSlot);
    connect(m_yesBtn, &QPushButton::clicked, this, &UpdateView::onUpdateBtnClicked);
    connect(m_cancelBtn, &QPushButton::clicked, this, &UpdateView::onCancelBtnClicked);
    connect(m_installBtn, &QPushButton::clicked, this, &UpdateView::onInstallBtnClicked);
    connect(m_redownloadBtn, &QPushButton::clicked, this, &UpdateView::onUpdateBtnClicked);
    connect(m_download, &DownloadHttpHandle::sgDownloadProgress, this,
            &UpdateView::slotDownLoadProcess);
    connect(m_download, &DownloadHttpHandle::sgError, this, &UpdateView::slotDownLoadError);
    connect(m_download, &DownloadHttpHandle::httpFinished, this, &UpdateView::onInstallBtnClicked);
}

void UpdateView::setUpdateInfo(const UpdateInfo& info) {
    LOG(kLogInfo) << "UpdateDialog::setUpdateInfo = " << info.downloadUrl;
}

// Always returns true: a failed remove is not reported, and the log line runs only when a file
// existed and was removed.
bool UpdateView::removeOldInstaller() {
    if (QFile::exists(m_installerPath) && QFile::remove(m_installerPath)) {
        LOG(kLogInfo) << "file is exist, " << m_installerPath;
    }
    return true;
}

// Returns m_resultCode, not QDialog's own result; each place in this file that sets it sets 0.
int UpdateView::exec() {
    removeOldInstaller();
    QDialog::exec();
    return m_resultCode;
}

void UpdateView::closeSlot() {
    m_resultCode = 0;
    close();
}

// The whole download runs inside this click handler: startRequest returns only when the download
// ends, and meanwhile progress signals update the label.
void UpdateView::onUpdateBtnClicked() {
    LOG(kLogInfo) << "UpdateDialog::onUpdateBtnClicked().";
    m_progressBar->setValue(0);
    m_progressLabel->setText(tr("Download progress: 0%"));
    m_progressLabel->show();
    m_progressBar->show();
    m_yesBtn->hide();
    m_descriptionLabel->hide();
    // A second download cannot be started while this one runs.
    m_redownloadBtn->hide();
    const QByteArray result = m_download->startRequest(m_downloadUrl, m_installerPath);
    // A failed download returns an empty array, and kSuccess is longer than one byte; the error
    // slot may already have run from sgError, and running it again repeats the same widget
    // changes.
    if (result.size() <= 1) {
        slotDownLoadError();
    }
}

void UpdateView::onRedownloadBtnClicked() {
    onUpdateBtnClicked();
}

void UpdateView::onCancelBtnClicked() {
    LOG(kLogInfo) << "UpdateDialog::onCancelBtnClicked()";
    m_resultCode = 0;
    close();
}

// Example: 0.257 becomes 25% by truncation; -1 is the handle's signal for an announced empty body.
void UpdateView::slotDownLoadProcess(float data) {
    LOG(kLogInfo) << "slotDownLoadProcess() " << data;
    if (data == -1) {
        slotDownLoadError();
        return;
    }
    m_progressLabel->setText(tr("Download progress:  %1%").arg(static_cast<int>(data * 100)));
}

// The label stays visible with the error text, and download again is shown so the user can retry.
void UpdateView::slotDownLoadError() {
    LOG(kLogError) << "Download failed";
    m_progressBar->setValue(0);
    m_progressBar->hide();
    m_redownloadBtn->show();
    m_progressLabel->setText(tr("Network error, download failed!"));
}

// Reached from the install button, or straight from httpFinished while the download's nested loop
// is still running.
void UpdateView::onInstallBtnClicked() {
    LOG(kLogInfo) << "UpdateDialog::onInstallBtnClicked()....";
    m_resultCode = 0;
    const QString program = QFileInfo(m_installerPath).absoluteFilePath();
    // Only its owner may run the installer.
    const QFileDevice::Permissions mode = QFile::permissions(program);
    // ExeOwner is added because a freshly written file on Unix-like systems has no execute bit.
    QFile::setPermissions(program, (mode & ~(QFileDevice::ExeGroup | QFileDevice::ExeOther)) |
                                       QFileDevice::ExeOwner);
    if (!QProcess::startDetached(program, QStringList(), QDir::currentPath())) {
        // Missing, not a program, or on a file system that runs nothing:
        // the user is told and the application goes on.
        LOG(kLogError) << "UpdateDialog: cannot start " << program;
        m_progressBar->hide();
        m_progressLabel->setText(tr("The installer could not be started!"));
        m_progressLabel->show();
        m_redownloadBtn->show();
        return;
    }
    // The application is asked to quit, and close still hides the dialog.
    QCoreApplication::quit();
    close();
}

// Dragging starts only for a left press inside the content frame's area; the offset from the
// window's top-left keeps the grab point under the cursor.
void UpdateView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton &&
        QRect(QPoint(0, 0), m_opaContentFrame->size()).contains(event->pos())) {
        m_dragOffset = event->globalPos() - frameGeometry().topLeft();
        event->accept();
        m_dragging = true;
    }
    QDialog::mousePressEvent(event);
}

void UpdateView::mouseMoveEvent(QMouseEvent* event) {
    // The window follows the cursor while any button stays held after a drag has begun.
    if (m_dragging && event->buttons() != Qt::NoButton) {
        move(event->globalPos() - m_dragOffset);
        event->accept();
    }
    QDialog::mouseMoveEvent(event);
}

void UpdateView::mouseReleaseEvent(QMouseEvent* event) {
    m_dragging = false;
    QDialog::mouseReleaseEvent(event);
}
