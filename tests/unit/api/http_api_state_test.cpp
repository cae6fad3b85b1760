/*
 * Checks HttpApi's in-memory state without sending anything: the order in which it tries the
 * direct and CDN routes, how the pin and envelope key from HttpApiOptions are taken in, and which
 * request headers _headers builds.
 */
#include <gtest/gtest.h>

#include "api/http_api.h"

using namespace nolvara;

namespace {

const QUrl kBase(QStringLiteral("https://api.example.test:8443"));
const QUrl kCdn(QStringLiteral("https://cdn.example.test"));

// Options whose envelope key is 32 bytes encoded as base64, which the constructor accepts when a
// CDN route is given.
HttpApiOptions withKey() {
    HttpApiOptions options;
    options.envelopeKey = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    return options;
}

}  // namespace

// Without a CDN URL the CDN preference is ignored, only the direct route is tried, and hasEnvelope
// stays false even though a key was given. With one, the preferred route comes first and the other
// follows.
TEST(HttpApiState, RouteOrderFollowsTheLastAnswerOrThePreference) {
    HttpApi direct(kBase, std::nullopt, withKey());
    EXPECT_FALSE(direct.hasEnvelope());
    direct.setPreferredPath(ApiPath::cdn);
    EXPECT_EQ(direct._order(), std::vector<ApiPath>{ApiPath::direct});

    HttpApi api(kBase, kCdn, withKey());
    EXPECT_EQ(api.preferredPath(), ApiPath::direct);
    EXPECT_EQ(api._order(), (std::vector<ApiPath>{ApiPath::direct, ApiPath::cdn}));
    api.setPreferredPath(ApiPath::cdn);
    EXPECT_EQ(api.activePath(), ApiPath::cdn);
    EXPECT_EQ(api._order(), (std::vector<ApiPath>{ApiPath::cdn, ApiPath::direct}));
}

TEST(HttpApiState, PinPrefixIsDroppedAndABadEnvelopeKeyRefused) {
    HttpApiOptions options = withKey();
    options.pin = QStringLiteral("sha256/abc=");
    EXPECT_EQ(HttpApi(kBase, kCdn, options).pin(), QStringLiteral("abc="));
    options.envelopeKey = QStringLiteral("c2hvcnQ=");
    EXPECT_THROW(HttpApi(kBase, kCdn, options), FormatException);
    // Without a CDN route the key is not needed at all.
    EXPECT_NO_THROW(HttpApi(kBase, std::nullopt, options));
}

// No token, no tag, an empty country and a false last argument produce no headers. Otherwise the
// order is authorization, the quoted if-none-match tag, the country header and the JSON content
// type.
TEST(HttpApiState, HeadersInOrderAndOnlyWhenTheyApply) {
    HttpApi api(kBase, kCdn, withKey());
    EXPECT_TRUE(api._headers({}, {}, false).empty());
    api.setCountry(QString());
    EXPECT_TRUE(api._headers({}, {}, false).empty());
    api.setCountry(QStringLiteral("DE"));
    const HeaderList all = api._headers(QStringLiteral("tok"), QStringLiteral("v7"), true);
    const HeaderList expected = {
        {QStringLiteral("authorization"), QStringLiteral("Bearer tok")},
        {QStringLiteral("if-none-match"), QStringLiteral("\"v7\"")},
        {QStringLiteral("X-Orvel-Country"), QStringLiteral("DE")},
        {QStringLiteral("content-type"), QStringLiteral("application/json")},
    };
    EXPECT_EQ(all, expected);
    // A line break from outside cannot smuggle in a header of its own.
    const HeaderList injected = api._headers(QStringLiteral("t\r\nX-Evil: 1"), {}, false);
    // The carriage return and line feed are removed from the token, and the rest of its text is
    // kept.
    EXPECT_EQ(injected[0].second, QStringLiteral("Bearer tX-Evil: 1"));
}
