#pragma once

#include <QUrl>
#include <QWebEnginePage>

// The page of the region server. The published client reaches every document
// its main frame shows, so the main frame only ever shows documents of the
// region server's own origin (scheme, host and port): a navigation elsewhere,
// by a link, a redirect or the page's script, is refused. Frames inside the
// page go where they like; the published client is not given to them.
class RegionPage : public QWebEnginePage {
    Q_OBJECT
public:
    // home: the region server's page; its origin is the one allowed.
    explicit RegionPage(const QUrl& home, QObject* parent = nullptr);

    // Whether url has the same scheme, host and port as home.
    static bool sameOrigin(const QUrl& home, const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    QUrl m_home;
};
