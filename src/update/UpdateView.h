#pragma once

#include <QDialog>
#include <QPoint>
#include <QString>

#include "update/UpdateInfo.h"

class DownloadHttpHandle;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMouseEvent;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

// The update dialog: asks whether to update, downloads the installer into
// "NewSetup.exe" in the current directory with its progress in percent, then
// starts the installer and quits the application. A failed download can be
// started again.
class UpdateView : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kInstallerPath = "NewSetup.exe";

    explicit UpdateView(const QString& description, QWidget* parent = nullptr);
    ~UpdateView() override;

    void setUpdateInfo(const UpdateInfo& info);
    void setDownloadUrl(const QString& url) { m_downloadUrl = url; }
    const QString& downloadUrl() const { return m_downloadUrl; }

    // Removes an old installer, then runs the dialog modally. Always returns 0.
    int exec() override;

public Q_SLOTS:
    void closeSlot();
    void onUpdateBtnClicked();
    void onCancelBtnClicked();
    void slotDownLoadProcess(float data);
    void onInstallBtnClicked();
    void onRedownloadBtnClicked();
    void slotDownLoadError();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void buildWidgets();
    void connectSignals();
    bool removeOldInstaller();

    QString m_downloadUrl;
    QString m_description;

    QVBoxLayout* m_dialogLayout = nullptr;
    QFrame* m_opaContentFrame = nullptr;
    QVBoxLayout* m_opaLayout = nullptr;
    QFrame* m_titleFrame = nullptr;
    QHBoxLayout* m_titleLayout = nullptr;
    QLabel* m_titleIcon = nullptr;
    QLabel* m_titleLabel = nullptr;
    QPushButton* m_closeBtn = nullptr;
    QFrame* m_contentFrame = nullptr;
    QVBoxLayout* m_contentLayout = nullptr;
    QHBoxLayout* m_descriptionRow = nullptr;
    QLabel* m_descriptionLabel = nullptr;
    QVBoxLayout* m_progressGroup = nullptr;
    QLabel* m_progressLabel = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QFrame* m_bottomBar = nullptr;
    QHBoxLayout* m_bottomLayout = nullptr;
    QPushButton* m_installBtn = nullptr;
    QPushButton* m_redownloadBtn = nullptr;
    QPushButton* m_yesBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;

    QPoint m_dragOffset;
    bool m_dragging = false;
    int m_resultCode = 0;
    QString m_installerPath;
    DownloadHttpHandle* m_download = nullptr;
};
