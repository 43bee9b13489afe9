#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "shell/shell_config.h"

class CenteredComboBox;
class QKeyEvent;
class QLabel;
class HttpAccessManager;
class QNetworkReply;
class QPaintEvent;
class QPushButton;
class QTimer;

// What the start-up dialog starts but does not own.
struct IpViewHooks {
    // Creates the process-wide audio device manager; run once, at the end of
    // the dialog's construction.
    std::function<void()> createAudioDevices;
    // Creates and shows the main window for the chosen signalling server and
    // the region server; run at most once per dialog.
    std::function<void(const QString& signalServer, const QString& regionAddress)> openMainWindow;
};

// The widgets of the start-up dialog.
struct IpViewForm {
    QPushButton* pushButton = nullptr;
    QLabel* label_version = nullptr;
    QLabel* version_num = nullptr;
    QLabel* label_version_new = nullptr;
    QPushButton* update_btn = nullptr;
    CenteredComboBox* comboBox = nullptr;

    void setupUi(QWidget* form);
};

// The start-up dialog: the user picks a server region; OK fetches the
// region's signalling servers, picks one and opens the main window. It also
// asks the update server for a newer installer and offers it.
class IpView : public QWidget {
    Q_OBJECT
public:
    explicit IpView(QWidget* parent = nullptr, IpViewHooks hooks = IpViewHooks(),
                    ShellConfig config = ShellConfig::deployed());
    ~IpView() override;

    void requestAppUpdate();
    // The saved region index from "app_config.bin" (0 when missing or out of range).
    int readAppConfig(int regionCount);
    // Saves the region index to "app_config.bin"; returns false when it could not.
    bool writeAppConfig(int index);

    const QString& regionAddress() const { return m_regionAddress; }
    const QString& offeredDownloadUrl() const { return m_downloadUrl; }
    const QString& offeredDescription() const { return m_updateDescription; }
    const IpViewForm& form() const { return m_ui; }

public Q_SLOTS:
    void on_pushButton_clicked();
    void replyHttpFinished(QNetworkReply* reply);
    void HttpTimeOut();
    void on_update_btn_clicked();
    void replyHttp_update(QNetworkReply* reply);
    void on_comboBox_currentIndexChanged(int index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Whether url may be offered for download: http or https on the update
    // server's own host.
    bool isInstallerUrl(const QString& url) const;

    IpViewForm m_ui;
    ShellConfig m_config;
    IpViewHooks m_hooks;
    QTimer* m_requestTimer = nullptr;
    QString m_regionAddress;
    HttpAccessManager* m_listManager = nullptr;
    HttpAccessManager* m_updateManager = nullptr;
    QString m_downloadUrl;
    QString m_updateDescription;
    bool m_timedOut = false;
    bool m_mainWindowOpened = false;
};
