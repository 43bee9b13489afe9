#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

class PttServer;
class VoiceLink;
class QCloseEvent;
class QListWidget;
class QResizeEvent;
class QWebChannel;
class QWebEngineView;

// The one signalling client, published to the page; set by the main window,
// never deleted.
extern PttServer* g_pttServer;
// The browser view that shows the page. Becomes null when the main window and
// its view are destroyed, so nothing runs script in a view that is gone.
extern QPointer<QWebEngineView> g_webView;

// The form of the main window: one list, never filled, under the browser view.
struct MainWindowForm {
    QListWidget* listWidget = nullptr;

    void setupUi(QMainWindow* window);
};

// The desktop frame of the web user interface: a browser view that fills the
// window, the signalling client published to the page as "webobj", and the
// exit question.
class mainwindown : public QMainWindow {
    Q_OBJECT
public:
    // regionAddress: the region server (host or dotted IPv4, no port), where
    // the page comes from; signalServer: the signalling server's address;
    // voice: the voice engine handed to the signalling client (none: no
    // voice sessions are raised).
    mainwindown(const QString& regionAddress, const QString& signalServer,
                VoiceLink* voice = nullptr, QWidget* parent = nullptr);
    ~mainwindown() override;

    // The address the page is loaded from.
    static QString pageUrl(const QString& regionAddress);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    MainWindowForm* m_ui;
    QWebChannel* m_channel = nullptr;
    QString m_regionAddress;
    QString m_signalServer;
};
