// Which documents the main frame may show: only those of the region
// server's own origin.
#include "shell/region_page.h"

#include <gtest/gtest.h>

#include <QUrl>

namespace {

struct OriginCase {
    const char* name;
    const char* home;
    const char* url;
    bool same;
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class SameOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(SameOrigin, HoldsForTheSameSchemeHostAndPortOnly) {
    const OriginCase& c = GetParam();
    EXPECT_EQ(c.same, RegionPage::sameOrigin(QUrl(c.home), QUrl(c.url))) << c.url;
}

const char* const kHome = "http://10.0.0.5:9995/home/login/index";

INSTANTIATE_TEST_SUITE_P(
    Table, SameOrigin,
    ::testing::Values(
        OriginCase{"OtherPathSameOrigin", kHome, "http://10.0.0.5:9995/home/main?x=1#y", true},
        OriginCase{"OtherHostSamePort", kHome, "http://10.0.0.6:9995/home/login/index", false},
        OriginCase{"HostNamedOtherwise", kHome, "http://evil.example:9995/home/login/index", false},
        OriginCase{"OtherScheme", kHome, "https://10.0.0.5:9995/home/login/index", false},
        OriginCase{"FileScheme", kHome, "file:///home/login/index", false},
        OriginCase{"OtherPort", kHome, "http://10.0.0.5:9996/home/login/index", false},
        OriginCase{"NoPortIsTheDefaultNotOurs", kHome, "http://10.0.0.5/home/login/index", false},
        OriginCase{"ExplicitDefaultPort", "http://region.example/home", "http://region.example:80/x",
                   true},
        OriginCase{"DefaultPortLeftOut", "http://region.example:80/home", "http://region.example/x",
                   true},
        OriginCase{"HttpsDefaultPort", "https://region.example/home", "https://region.example:443/x",
                   true},
        OriginCase{"HttpDefaultPortOnHttps", "https://region.example/home",
                   "https://region.example:80/x", false},
        OriginCase{"HostLetterCase", "http://region.example:9995/home",
                   "http://REGION.Example:9995/x", true},
        OriginCase{"SchemeLetterCase", kHome, "HTTP://10.0.0.5:9995/x", true},
        OriginCase{"UserInfoHidesAnotherHost", kHome, "http://10.0.0.5:9995@evil.example:9995/x",
                   false},
        OriginCase{"NoHost", kHome, "http:/home/login/index", false},
        OriginCase{"Invalid", kHome, "http://[::1/x", false}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return info.param.name; });

}  // namespace
