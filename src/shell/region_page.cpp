/*
 * Keeps the region page's main frame on the home origin. acceptNavigationRequest refuses any
 * main-frame request that sameOrigin rejects, logging the URL without its user info, and hands
 * every other request to the base class.
 */
#include "shell/region_page.h"

#include "update/qt_log.h"

RegionPage::RegionPage(const QUrl& home, QObject* parent) : QWebEnginePage(parent), m_home(home) {}

bool RegionPage::sameOrigin(const QUrl& home, const QUrl& url) {
    // QUrl fills in no default port: compare with the scheme's default.
    const int defaultPort = home.scheme() == QLatin1String("https") ? 443 : 80;
    return url.isValid() && !url.host().isEmpty() &&
           url.scheme().compare(home.scheme(), Qt::CaseInsensitive) == 0 &&
           url.host().compare(home.host(), Qt::CaseInsensitive) == 0 &&
           url.port(defaultPort) == home.port(defaultPort);
}

bool RegionPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    if (isMainFrame && !sameOrigin(m_home, url)) {
        LOG(kLogWarn) << "page navigation to " << url.toString(QUrl::RemoveUserInfo)
                      << " refused: not the region server's page";
        return false;
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}
