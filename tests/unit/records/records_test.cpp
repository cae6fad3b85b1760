/*
 * Tests the JSON records read from and sent to the API: parseJson and dumpJson, ISO date parsing
 * into local time, VpnConfig with nodes, xhttp and country profiles, plus account, device,
 * activation, update, pair-code and ping records, request bodies, XhttpServer URLs and
 * ApiException. Each parser gets valid documents to check fields and defaults, and malformed ones
 * that must throw FormatException; lookups such as node and profileFor are checked against case
 * tables. Time-sensitive tests run under the LocalZone fixture, which pins the process zone to a
 * fixed offset. The last test switches the language to check that error messages follow it.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <cstdlib>
#include <string>

#include "api/api_exception.h"
#include "api/records.h"
#include "base/build_settings.h"
#include "base/errors.h"
#include "base/lang.h"

using namespace nolvara;
using namespace std::chrono_literals;

namespace {

// Builds a Json document from a literal through the same parseJson whose syntax and depth rules
// are tested below.
Json doc(const char* text) {
    return parseJson(QByteArrayView(text));
}

// The milliseconds parameter lets fractional-second cases be written as exact instants to compare
// against.
QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// Builds a wall-clock time in the process zone, which LocalZone fixes, for inputs that carry no
// offset.
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

// A zone that is neither UTC nor the machine's, so conversions to local time are visible and the
// tests do not depend on where they run.
class LocalZone : public ::testing::Test {
protected:
    // Runs once before the suite and records TZ as found, including whether it was unset at all,
    // so teardown can restore either state.
    static void SetUpTestSuite() {
        const char* old = std::getenv("TZ");
        saved_ = old == nullptr ? std::string() : std::string(old);
        hadZone_ = old != nullptr;
        // POSIX TZ strings give the offset west of UTC, so "-05:30" puts local time five and a
        // half hours ahead; the last argument 1 overwrites any existing value.
        setenv("TZ", "NLV-05:30", 1);
    }
    static void TearDownTestSuite() {
        if (hadZone_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }

private:
    // Static inline members let the two static suite hooks share state without a definition
    // outside the class.
    static inline std::string saved_;
    static inline bool hadZone_ = false;
};

// Sets every field once, adds keys no record reads ("extra_key", "unknown") that must be ignored
// yet kept in the raw text, lists profiles out of alphabetical order to test order retention, and
// leaves "CN" empty to test profile defaults.
constexpr const char* kFullConfig = R"({
  "version": "v42",
  "device": {"vless_uuid": "0b6f-uuid", "dns": ["10.8.0.1", "1.1.1.1"], "extra_key": 1},
  "nodes": [
    {"id": "n1", "name": "Frankfurt 1", "country": "de", "city": "Frankfurt", "host": "n1.example",
     "reality": {"port": 8443, "pubkey": "PK", "short_id": "ab12", "sni": "www.example.com",
                 "flow": "", "fingerprint": "firefox"}},
    {"id": "n2", "host": "198.51.100.7"}
  ],
  "xhttp": {"path": "/xh", "mode": "stream-one", "extra": {"b": 1, "a": [true]}},
  "account": {"paid_until": "2025-03-01T10:00:00Z"},
  "profiles": {
    "RU": {"transport": "xhttp", "protocol": "reality", "api_path": "cdn",
           "direct": {"domains": ["ya.ru"], "ips": ["10.0.0.0/8"], "apps": ["a.exe"]}},
    "default": {"protocol": "reality"},
    "CN": {}
  },
  "profile": "CN",
  "unknown": {"anything": [1, 2, 3]}
})";

}  // namespace

TEST(Json, ParsesKeepsOrderAndRefusesBadOrDeepText) {
    const Json value = doc(R"({"z": 1, "a": {"y": [1, "x"], "b": null}})");
    // Object keys keep the order they were written in (z before a), and output is compact with no
    // spaces.
    EXPECT_EQ(dumpJson(value), QByteArray(R"({"z":1,"a":{"y":[1,"x"],"b":null}})"));

    // Nesting of exactly kMaxJsonDepth levels is accepted, so the limit is inclusive.
    const std::string deepOk = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_NO_THROW((void)parseJson(QByteArrayView(deepOk.data(), qsizetype(deepOk.size()))));
    // Brackets inside strings do not count.
    const std::string quoted = "[\"" + std::string(1000, '[') + "\\\"\"]";
    EXPECT_NO_THROW((void)parseJson(QByteArrayView(quoted.data(), qsizetype(quoted.size()))));

    // 100000 levels, far past the limit, must fail as FormatException instead of recursing without
    // bound.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Refused inputs: empty text, an unclosed object, a missing value, a partial literal, trailing
    // text, a lone 0xFF byte that is not valid UTF-8, a number too large for a double, and the
    // over-deep array.
    for (const QByteArray& bad :
         {QByteArray(""), QByteArray("{"), QByteArray("{\"a\":}"), QByteArray("nul"),
          QByteArray("{\"a\":1} x"), QByteArray("\"\xff\""), QByteArray("1e999"),
          QByteArray(deep.data(), qsizetype(deep.size()))}) {
        // Only the first 40 bytes are printed so the deep case does not flood the failure output.
        EXPECT_THROW((void)parseJson(bad), FormatException) << bad.left(40).toStdString();
    }
}

TEST_F(LocalZone, IsoDatesBecomeLocalTime) {
    struct Case {
        const char* text;
        // A default QDateTime is invalid, which marks the cases that must not parse.
        QDateTime instant;  // invalid: no date expected
    };
    // Fractional digits past milliseconds are cut (.123456 gives 123ms), lowercase t and z and a
    // comma decimal are accepted, and offsets with or without a colon or minutes are subtracted
    // from the wall time: 10:00+03:00 is 07:00 UTC and 01:00-0230 is 03:30 UTC. A space separator,
    // hours-only offsets and the basic form without dashes or colons also parse, and a negative
    // offset can carry the instant into the next year.
    const Case cases[] = {
        {"2025-03-01T10:00:00Z", utc(2025, 3, 1, 10)},
        {"2025-03-01T10:00:00.123456Z", utc(2025, 3, 1, 10, 0, 0, 123)},
        {"2025-03-01t10:00:00,5z", utc(2025, 3, 1, 10, 0, 0, 500)},
        {"2025-03-01T10:00:00+03:00", utc(2025, 3, 1, 7)},
        {"2025-03-01T01:00:00-0230", utc(2025, 3, 1, 3, 30)},
        {"2025-03-01 10:00+05", utc(2025, 3, 1, 5)},
        {"20250301T100000Z", utc(2025, 3, 1, 10)},
        {"2024-12-31T23:30:00-01:00", utc(2025, 1, 1, 0, 30)},
        // Without a zone the text is local time already.
        {"2025-03-01T10:00:00", local(2025, 3, 1, 10)},
        {"2025-03-01", local(2025, 3, 1)},
        {"2025-03-01T10", local(2025, 3, 1, 10)},
        {"", {}},
        {"12345", {}},
        {"soon", {}},
        {"2025-02-30", {}},
        {"2025-13-01", {}},
        {"2025-03-01T24:00:00Z", {}},
        {"2025-03-01T10:00:60Z", {}},
        {"2025-03-01T10:00:00+24:00", {}},
        {"2025-03-01T10:00:00Z ", {}},
        {"2025-03-01\n", {}},
        {"\u0662\u0660\u0662\u0665-03-01", {}},  // digits other than ASCII
    };
    // Invalid cases include an impossible day, month 13, hour 24, second 60, a 24-hour offset,
    // trailing whitespace and non-ASCII digits; each must yield no value instead of a clamped or
    // partial date.
    for (const Case& c : cases) {
        const auto parsed = parseIsoDate(QString::fromUtf8(c.text));
        if (!c.instant.isValid()) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.text;
        // Every parsed value carries the LocalTime spec so callers can show it directly, while
        // equality is checked on the UTC instant.
        EXPECT_EQ(parsed->timeSpec(), Qt::LocalTime) << c.text;
        EXPECT_EQ(parsed->toUTC(), c.instant.toUTC()) << c.text;
    }
    // The wall-clock reading is that of the local zone (UTC+5:30 here).
    EXPECT_EQ(parseIsoDate(QStringLiteral("2025-03-01T10:00:00Z"))->time(), QTime(15, 30));
}

TEST_F(LocalZone, FullConfigReadsEveryField) {
    const VpnConfig config = VpnConfig::fromJson(doc(kFullConfig));
    EXPECT_EQ(config.version, QStringLiteral("v42"));
    EXPECT_EQ(config.vlessUuid, QStringLiteral("0b6f-uuid"));
    // The "extra_key" inside device is ignored rather than refused.
    EXPECT_EQ(config.dns, QStringList({QStringLiteral("10.8.0.1"), QStringLiteral("1.1.1.1")}));

    ASSERT_EQ(config.nodes.size(), 2);
    // Fields go in NodeConfig order: id, name, country, city, host, port, pubkey, short id, sni,
    // flow, fingerprint. Country "de" is stored upper-cased as "DE", and the explicit empty flow
    // stays empty instead of taking the default.
    const NodeConfig expectedFirst{QStringLiteral("n1"),
                                   QStringLiteral("Frankfurt 1"),
                                   QStringLiteral("DE"),
                                   QStringLiteral("Frankfurt"),
                                   QStringLiteral("n1.example"),
                                   8443,
                                   QStringLiteral("PK"),
                                   QStringLiteral("ab12"),
                                   QStringLiteral("www.example.com"),
                                   QString(),
                                   QStringLiteral("firefox")};
    EXPECT_EQ(config.nodes[0], expectedFirst);
    // A node without a reality object takes port 443, flow "xtls-rprx-vision" and fingerprint
    // "chrome", with its other text fields empty.
    const NodeConfig& bare = config.nodes[1];
    EXPECT_EQ(bare.host, QStringLiteral("198.51.100.7"));
    EXPECT_EQ(bare.port, 443);
    EXPECT_EQ(bare.flow, QStringLiteral("xtls-rprx-vision"));
    EXPECT_EQ(bare.fingerprint, QStringLiteral("chrome"));
    EXPECT_TRUE(bare.name.isEmpty() && bare.country.isEmpty() && bare.pubkey.isEmpty() &&
                bare.shortId.isEmpty() && bare.sni.isEmpty());

    ASSERT_TRUE(config.xhttp.has_value());
    EXPECT_EQ(config.xhttp->path, QStringLiteral("/xh"));
    EXPECT_EQ(config.xhttp->mode, QStringLiteral("stream-one"));
    ASSERT_TRUE(config.xhttp->extra.has_value());
    // extra is kept as a raw Json value and keeps its key order (b before a).
    EXPECT_EQ(dumpJson(*config.xhttp->extra), QByteArray(R"({"b":1,"a":[true]})"));

    ASSERT_TRUE(config.paidUntil.has_value());
    EXPECT_EQ(config.paidUntil->toUTC(), utc(2025, 3, 1, 10));
    // paid_until arrives with a Z suffix but is held in the LocalTime spec.
    EXPECT_EQ(config.paidUntil->timeSpec(), Qt::LocalTime);

    // Profiles keep document order: RU, default, CN.
    ASSERT_EQ(config.profiles.size(), 3);
    EXPECT_EQ(config.profiles[0].key, QStringLiteral("RU"));
    EXPECT_EQ(config.profiles[1].key, QStringLiteral("default"));
    EXPECT_EQ(config.profiles[2].key, QStringLiteral("CN"));
    const CountryProfile& ru = config.profiles[0];
    EXPECT_EQ(ru.transport, QStringLiteral("xhttp"));
    EXPECT_EQ(ru.apiPath, ApiPath::cdn);
    EXPECT_EQ(ru.domains, QStringList{QStringLiteral("ya.ru")});
    EXPECT_EQ(ru.ips, QStringList{QStringLiteral("10.0.0.0/8")});
    EXPECT_EQ(ru.apps, QStringList{QStringLiteral("a.exe")});
    EXPECT_FALSE(ru.isEmpty());
    // With no transport, the "reality" protocol value fills transport; an empty object gives
    // transport "auto", path direct, and isEmpty true.
    EXPECT_EQ(config.profiles[1].transport, QStringLiteral("reality"));
    EXPECT_EQ(config.profiles[2].transport, QStringLiteral("auto"));
    EXPECT_EQ(config.profiles[2].apiPath, ApiPath::direct);
    EXPECT_TRUE(config.profiles[2].isEmpty());
    EXPECT_EQ(config.profile, QStringLiteral("CN"));
}

TEST(VpnConfigRecord, MinimalConfigTakesDefaults) {
    // The two documents must give the same defaults, so a missing key and an explicit null count
    // as the same.
    for (const char* text : {R"({"device": {"vless_uuid": "u"}})",
                             R"({"version": null, "device": {"vless_uuid": "u", "dns": null},
                                 "nodes": null, "xhttp": null, "account": null,
                                 "profiles": null, "profile": null})"}) {
        const VpnConfig config = VpnConfig::fromJson(doc(text));
        EXPECT_EQ(config.version, QString());
        EXPECT_EQ(config.vlessUuid, QStringLiteral("u"));
        EXPECT_TRUE(config.dns.isEmpty());
        EXPECT_TRUE(config.nodes.isEmpty());
        EXPECT_FALSE(config.xhttp.has_value());
        EXPECT_FALSE(config.paidUntil.has_value());
        EXPECT_TRUE(config.profiles.isEmpty());
        EXPECT_FALSE(config.profile.has_value());
        EXPECT_FALSE(config.node(QStringLiteral("n1")).has_value());
        EXPECT_FALSE(config.profileFor(QStringLiteral("DE")).has_value());
        // raw holds the whole parsed document unchanged.
        EXPECT_EQ(config.raw, doc(text));
    }
}

TEST(VpnConfigRecord, LenientOptionalParts) {
    struct Case {
        const char* extra;  // spliced into a valid config
        bool hasXhttp;
        bool hasPaidUntil;
        bool hasProfile;
    };
    // The xhttp object is kept only with a non-empty string path; a string, an array, an empty
    // object, an empty path or a numeric path drop it quietly. Because path is checked first, a
    // numeric mode here causes no error, unlike a wrong mode after a valid path in the malformed
    // cases. An unparseable or numeric paid_until and an empty profile also become absent.
    const Case cases[] = {
        {R"("xhttp": "x")", false, false, false},
        {R"("xhttp": [{"path": "/p"}])", false, false, false},
        {R"("xhttp": {})", false, false, false},
        {R"("xhttp": {"path": ""})", false, false, false},
        {R"("xhttp": {"path": 5, "mode": 7})", false, false, false},
        {R"("xhttp": {"path": "/p", "mode": null, "extra": null})", true, false, false},
        {R"("account": {"paid_until": "not a date"})", false, false, false},
        {R"("account": {"paid_until": 12345})", false, false, false},
        {R"("account": {"paid_until": "2030-01-01"})", false, true, false},
        {R"("profile": "")", false, false, false},
        {R"("profile": "X")", false, false, true},
    };
    for (const Case& c : cases) {
        // Each fragment is spliced after a valid device object so only the fragment decides the
        // outcome.
        const std::string text = std::string(R"({"device": {"vless_uuid": "u"}, )") + c.extra + "}";
        const VpnConfig config = VpnConfig::fromJson(doc(text.c_str()));
        EXPECT_EQ(config.xhttp.has_value(), c.hasXhttp) << c.extra;
        EXPECT_EQ(config.paidUntil.has_value(), c.hasPaidUntil) << c.extra;
        EXPECT_EQ(config.profile.has_value(), c.hasProfile) << c.extra;
    }
    // With only a path given, mode defaults to "packet-up" and extra stays absent.
    const VpnConfig withDefaults =
        VpnConfig::fromJson(doc(R"({"device": {"vless_uuid": "u"}, "xhttp": {"path": "/p"}})"));
    EXPECT_EQ(withDefaults.xhttp,
              (XhttpConfig{QStringLiteral("/p"), QStringLiteral("packet-up"), std::nullopt}));
}

TEST(VpnConfigRecord, MalformedDocumentsFailAsFormatErrors) {
    // The top level must be an object holding a device object with a string vless_uuid. Typed
    // fields must have the right type when present, null array items included, and a port must be
    // a whole number in range, so 443.5, 443.0 and 4294967296 all fail. Non-object sections such
    // as "account": "a" or "profiles": [] fail too, unlike the leniently dropped xhttp cases.
    const char* const cases[] = {
        R"([])",
        R"("config")",
        R"({})",
        R"({"device": null})",
        R"({"device": "u"})",
        R"({"device": {}})",
        R"({"device": {"vless_uuid": null}})",
        R"({"device": {"vless_uuid": 7}})",
        R"({"device": {"vless_uuid": "u", "dns": "1.1.1.1"}})",
        R"({"device": {"vless_uuid": "u", "dns": ["1.1.1.1", 8]}})",
        R"({"device": {"vless_uuid": "u", "dns": [null]}})",
        R"({"device": {"vless_uuid": "u"}, "version": 3})",
        R"({"device": {"vless_uuid": "u"}, "nodes": {}})",
        R"({"device": {"vless_uuid": "u"}, "nodes": ["n1"]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [null]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"host": "h"}]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": "n"}]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": 1, "host": "h"}]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": "n", "host": "h", "name": 1}]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": "n", "host": "h", "reality": "r"}]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": "n", "host": "h",
            "reality": {"port": "443"}}]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": "n", "host": "h",
            "reality": {"port": 443.5}}]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": "n", "host": "h",
            "reality": {"port": 443.0}}]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": "n", "host": "h",
            "reality": {"port": 4294967296}}]})",
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": "n", "host": "h",
            "reality": {"flow": false}}]})",
        R"({"device": {"vless_uuid": "u"}, "xhttp": {"path": "/p", "mode": 1}})",
        R"({"device": {"vless_uuid": "u"}, "xhttp": {"path": "/p", "extra": "e"}})",
        R"({"device": {"vless_uuid": "u"}, "xhttp": {"path": "/p", "extra": []}})",
        R"({"device": {"vless_uuid": "u"}, "account": "a"})",
        R"({"device": {"vless_uuid": "u"}, "profiles": []})",
        R"({"device": {"vless_uuid": "u"}, "profiles": {"RU": null}})",
        R"({"device": {"vless_uuid": "u"}, "profiles": {"RU": "xhttp"}})",
        R"({"device": {"vless_uuid": "u"}, "profiles": {"RU": {"transport": 1}}})",
        R"({"device": {"vless_uuid": "u"}, "profiles": {"RU": {"protocol": true}}})",
        R"({"device": {"vless_uuid": "u"}, "profiles": {"RU": {"api_path": 1}}})",
        R"({"device": {"vless_uuid": "u"}, "profiles": {"RU": {"direct": []}}})",
        R"({"device": {"vless_uuid": "u"}, "profiles": {"RU": {"direct": {"ips": [1]}}}})",
        R"({"device": {"vless_uuid": "u"}, "profile": 1})",
    };
    for (const char* text : cases) {
        EXPECT_THROW((void)VpnConfig::fromJson(doc(text)), FormatException) << text;
    }
}

TEST(VpnConfigRecord, ErrorsNameTheFieldAndDeepValuesAreRefused) {
    try {
        (void)VpnConfig::fromJson(doc(
            R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": "a", "host": "h"}, {"id": "b"}]})"));
        FAIL() << "no error";
    } catch (const FormatException& e) {
        // The message names the failing field by path with its index, here the missing host of the
        // second node.
        EXPECT_TRUE(e.message().contains(QStringLiteral("nodes[1].host"))) << e.what();
    }
    // A document built in memory, not through parseJson, may nest without limit.
    Json deep = Json::array();
    for (int i = 0; i < 1000; ++i) {
        deep = Json::array({std::move(deep)});
    }
    Json config = doc(R"({"device": {"vless_uuid": "u"}})");
    config["ignored"] = deep;
    EXPECT_THROW((void)VpnConfig::fromJson(config), FormatException);
    Json xhttp = doc(R"({"path": "/p"})");
    // The same depth limit applies to the raw Json kept in xhttp extra.
    xhttp["extra"] = Json::object({{"x", deep}});
    EXPECT_THROW((void)XhttpConfig::fromJson(xhttp), FormatException);
}

TEST(VpnConfigRecord, RawDocumentRoundTripsInOrder) {
    const VpnConfig config = VpnConfig::fromJson(doc(kFullConfig));
    // rawText dumps the raw document compactly in its original order, including keys no record
    // reads.
    const QByteArray text = config.rawText();
    EXPECT_TRUE(text.startsWith(R"({"version":"v42","device":{"vless_uuid":"0b6f-uuid")"))
        << text.toStdString();
    EXPECT_TRUE(text.contains(R"("unknown":{"anything":[1,2,3]})"));
    EXPECT_TRUE(text.contains(R"("profiles":{"RU":)"));
    // Parsing rawText again gives an equal record and byte-identical text, so the round trip is
    // stable.
    const VpnConfig again = VpnConfig::fromJsonText(text);
    EXPECT_EQ(again, config);
    EXPECT_EQ(again.rawText(), text);
    // fromJsonText applies the same parsing, so truncated text fails as FormatException.
    EXPECT_THROW((void)VpnConfig::fromJsonText("{\"device\":"), FormatException);
}

TEST(VpnConfigRecord, NodeLookupFallsBackToTheFirstNode) {
    const VpnConfig config = VpnConfig::fromJson(doc(kFullConfig));
    EXPECT_EQ(config.node(QStringLiteral("n2"))->id, QStringLiteral("n2"));
    // An unknown id or no id at all falls back to the first node.
    EXPECT_EQ(config.node(QStringLiteral("gone"))->id, QStringLiteral("n1"));
    EXPECT_EQ(config.node(std::nullopt)->id, QStringLiteral("n1"));
    // An empty id is a real id, not "no choice".
    const VpnConfig emptyId = VpnConfig::fromJson(doc(
        R"({"device": {"vless_uuid": "u"}, "nodes": [{"id": "a", "host": "h"}, {"id": "", "host": "h2"}]})"));
    // nullopt means no choice and gives the first node, while "" is looked up as an id and matches
    // the second node.
    EXPECT_EQ(emptyId.node(std::nullopt)->id, QStringLiteral("a"));
    EXPECT_EQ(emptyId.node(QStringLiteral(""))->host, QStringLiteral("h2"));
}

TEST(VpnConfigRecord, ProfileForPrefersPinnedThenCountryThenDefault) {
    struct Case {
        const char* profiles;
        const char* pinned;  // nullptr: no "profile" key
        std::optional<QString> country;
        const char* expected;  // nullptr: none
    };
    const char* all = R"({"DE": {}, "default": {}, "RU": {}})";
    const char* noDefault = R"({"DE": {}})";
    // Choice order: the pinned profile if it exists, else the exact country key ("de" does not
    // match "DE"), else "default", else none. A pinned name that is missing or empty falls
    // through; with no profiles at all nothing is found even when both pin and country match
    // nothing else.
    const Case cases[] = {
        {all, "RU", QStringLiteral("DE"), "RU"},
        {all, "XX", QStringLiteral("DE"), "DE"},
        {all, "", QStringLiteral("DE"), "DE"},
        {all, nullptr, QStringLiteral("DE"), "DE"},
        {all, nullptr, QStringLiteral("FR"), "default"},
        {all, nullptr, std::nullopt, "default"},
        {all, nullptr, QStringLiteral("de"), "default"},
        {noDefault, nullptr, QStringLiteral("FR"), nullptr},
        {noDefault, nullptr, std::nullopt, nullptr},
        {"{}", "DE", QStringLiteral("DE"), nullptr},
    };
    for (const Case& c : cases) {
        std::string text =
            std::string(R"({"device": {"vless_uuid": "u"}, "profiles": )") + c.profiles;
        // The "profile" key is written only when a pin is given, so nullptr tests a document
        // without it.
        if (c.pinned != nullptr) {
            text += std::string(R"(, "profile": ")") + c.pinned + "\"";
        }
        text += "}";
        const auto found = VpnConfig::fromJson(doc(text.c_str())).profileFor(c.country);
        if (c.expected == nullptr) {
            EXPECT_FALSE(found.has_value()) << text;
        } else {
            ASSERT_TRUE(found.has_value()) << text;
            EXPECT_EQ(found->key, QString::fromUtf8(c.expected)) << text;
        }
    }
}

TEST(CountryProfileRecord, TransportAndRouteChoice) {
    struct Case {
        const char* object;
        const char* transport;
        ApiPath path;
    };
    // Transport falls back to protocol when it is missing or null, then to "auto"; an empty or
    // unknown transport string is kept as given. Only the exact lowercase "cdn" selects the cdn
    // path; "CDN", " cdn" and null all give direct.
    const Case cases[] = {
        {R"({})", "auto", ApiPath::direct},
        {R"({"transport": "xhttp", "protocol": "reality"})", "xhttp", ApiPath::direct},
        {R"({"transport": null, "protocol": "reality"})", "reality", ApiPath::direct},
        {R"({"protocol": "reality", "api_path": "cdn"})", "reality", ApiPath::cdn},
        {R"({"transport": "", "api_path": "CDN"})", "", ApiPath::direct},
        {R"({"transport": "weird", "api_path": " cdn"})", "weird", ApiPath::direct},
        {R"({"api_path": null})", "auto", ApiPath::direct},
    };
    for (const Case& c : cases) {
        const CountryProfile profile = CountryProfile::fromJson(QStringLiteral("K"), doc(c.object));
        EXPECT_EQ(profile.key, QStringLiteral("K"));
        EXPECT_EQ(profile.transport, QString::fromUtf8(c.transport)) << c.object;
        EXPECT_EQ(profile.apiPath, c.path) << c.object;
    }
    // An empty name parses as direct, and each name round-trips through parseApiPath.
    EXPECT_EQ(parseApiPath(QString()), ApiPath::direct);
    EXPECT_EQ(apiPathName(ApiPath::direct), QStringLiteral("direct"));
    EXPECT_EQ(apiPathName(ApiPath::cdn), QStringLiteral("cdn"));
    EXPECT_EQ(parseApiPath(apiPathName(ApiPath::cdn)), ApiPath::cdn);
}

TEST_F(LocalZone, AccountRecords) {
    const AccountState state = AccountState::fromJson(doc(R"({
        "account": {"status": "suspended", "paid_until": "2025-06-01T00:00:00+03:00",
                    "device_limit": 5, "devices_used": 2, "traffic_used": 3000000000,
                    "traffic_limit": 2000000000},
        "devices": [
            {"id": "d1", "name": "Laptop", "platform": "windows",
             "created_at": "2025-01-02T03:04:05Z", "last_seen_on": "2025-02-01", "current": true},
            {"id": "d2", "created_at": "yesterday"}
        ]})"));
    EXPECT_EQ(state.account.status, QStringLiteral("suspended"));
    // Midnight at +03:00 is 21:00 UTC on the day before.
    EXPECT_EQ(state.account.paidUntil->toUTC(), utc(2025, 5, 31, 21));
    EXPECT_EQ(state.account.deviceLimit, 5);
    EXPECT_EQ(state.account.devicesUsed, 2);
    // Traffic values above 32-bit range are kept, and used may exceed limit without error.
    EXPECT_EQ(state.account.trafficUsed, 3000000000);
    EXPECT_EQ(state.account.trafficLimit, 2000000000);
    ASSERT_EQ(state.devices.size(), 2);
    EXPECT_EQ(state.devices[0].createdAt->toUTC(), utc(2025, 1, 2, 3, 4, 5));
    // last_seen_on is kept as text and not parsed as a date.
    EXPECT_EQ(state.devices[0].lastSeenOn, QStringLiteral("2025-02-01"));
    EXPECT_TRUE(state.devices[0].current);
    // A created_at that is not a date becomes absent rather than failing; missing name and
    // platform are empty and current is false.
    const DeviceInfo expectedSecond{QStringLiteral("d2"), {},           {},
                                    std::nullopt,         std::nullopt, false};
    EXPECT_EQ(state.devices[1], expectedSecond);

    // An empty account object gives status "active", zero counts and absent traffic and paid-until
    // values.
    const AccountInfo defaults = AccountInfo::fromJson(doc("{}"));
    EXPECT_EQ(defaults, (AccountInfo{QStringLiteral("active"), std::nullopt, 0, 0, std::nullopt,
                                     std::nullopt}));
    // Without a devices key the device list is empty.
    EXPECT_TRUE(AccountState::fromJson(doc(R"({"account": {}})")).devices.isEmpty());

    const Activation activation = Activation::fromJson(
        doc(R"({"device_id": "d9", "device_token": "tok", "account": {"device_limit": 3}})"));
    EXPECT_EQ(activation.deviceId, QStringLiteral("d9"));
    EXPECT_EQ(activation.deviceToken, QStringLiteral("tok"));
    EXPECT_EQ(activation.account.deviceLimit, 3);

    // devicesFromJson reads a top-level array of device objects.
    const QList<DeviceInfo> refused = devicesFromJson(doc(R"([{"id": "a"}, {"id": "b"}])"));
    ASSERT_EQ(refused.size(), 2);
    EXPECT_EQ(refused[1].id, QStringLiteral("b"));
}

TEST(AccountRecords, MalformedAnswersFail) {
    const auto account = [](const char* t) { (void)AccountState::fromJson(doc(t)); };
    const auto activation = [](const char* t) { (void)Activation::fromJson(doc(t)); };
    const auto devices = [](const char* t) { (void)devicesFromJson(doc(t)); };
    struct Case {
        void (*parse)(const char*);
        const char* text;
    };
    // AccountState needs an account object whose counts are integers that fit a signed 64-bit
    // value, so 18446744073709551615 fails; devices must be an array of objects with a string id,
    // boolean current and text last_seen_on. Activation needs string device_id and device_token
    // plus an account object, and devicesFromJson needs an array holding only objects.
    const Case cases[] = {
        {account, R"({})"},
        {account, R"({"account": null})"},
        {account, R"({"account": []})"},
        {account, R"({"account": {"status": 1}})"},
        {account, R"({"account": {"device_limit": "5"}})"},
        {account, R"({"account": {"device_limit": 2.5}})"},
        {account, R"({"account": {"traffic_used": 18446744073709551615}})"},
        {account, R"({"account": {"traffic_limit": true}})"},
        {account, R"({"account": {}, "devices": {}})"},
        {account, R"({"account": {}, "devices": ["d1"]})"},
        {account, R"({"account": {}, "devices": [{"name": "x"}]})"},
        {account, R"({"account": {}, "devices": [{"id": "d", "current": "yes"}]})"},
        {account, R"({"account": {}, "devices": [{"id": "d", "last_seen_on": 5}]})"},
        {activation, R"({"device_token": "t", "account": {}})"},
        {activation, R"({"device_id": "d", "account": {}})"},
        {activation, R"({"device_id": "d", "device_token": "t"})"},
        {activation, R"({"device_id": 1, "device_token": "t", "account": {}})"},
        {activation, R"({"device_id": "d", "device_token": null, "account": {}})"},
        {devices, R"({"id": "d"})"},
        {devices, R"([{"id": "d"}, 1])"},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(c.parse(c.text), FormatException) << c.text;
    }
}

TEST(AccountRecords, TrafficShare) {
    struct Case {
        std::optional<qint64> used;
        std::optional<qint64> limit;
        std::optional<double> share;
    };
    const qint64 gb = 1'000'000'000;
    // Share is used over limit capped at 1.0 (3 GB of 2 GB gives 1.0, 1 GB of 4 GB gives 0.25);
    // missing or negative usage counts as 0, and a missing, zero or negative limit yields no
    // share.
    const Case cases[] = {
        {3 * gb, 2 * gb, 1.0},
        {gb, 4 * gb, 0.25},
        {std::nullopt, gb, 0.0},
        {-5, gb, 0.0},
        {gb, 0, std::nullopt},
        {gb, -1, std::nullopt},
        {gb, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        AccountInfo account;
        account.trafficUsed = c.used;
        account.trafficLimit = c.limit;
        EXPECT_EQ(account.trafficShare(), c.share)
            << c.used.value_or(-1) << " of " << c.limit.value_or(-1);
    }
}

TEST(UpdateRecords, ParsesChecksAndSignsUpdates) {
    const char* update = R"({"id": 7, "platform": "windows", "version": "0.6.9", "build": 21,
        "mandatory": null, "size": 1000, "sha256": "abc", "signature": "c2ln",
        "url": "/downloads/setup.exe"})";
    const UpdateCheck check = UpdateCheck::fromJson(
        doc((std::string(R"({"required": true, "update": )") + update + "}").c_str()));
    EXPECT_TRUE(check.required);
    ASSERT_TRUE(check.update.has_value());
    const UpdateInfo expected{QStringLiteral("windows"),
                              QStringLiteral("0.6.9"),
                              21,
                              QString(),
                              1000,
                              QStringLiteral("abc"),
                              QStringLiteral("c2ln"),
                              QStringLiteral("/downloads/setup.exe")};
    EXPECT_EQ(*check.update, expected);

    // The default label is pinned at 15 characters so a change to it is noticed.
    const QString label = QString::fromUtf8(settings::kUpdateLabel);
    ASSERT_EQ(label.size(), 15);
    // The signed text is the label followed by platform, version, build, sha256 and size, each
    // ending with a newline; sha256 comes before size here, not in field order.
    EXPECT_EQ(expected.signedMessage(),
              label + QStringLiteral("\nwindows\n0.6.9\n21\nabc\n1000\n"));
    // An explicit label replaces the default one in the first line.
    EXPECT_EQ(expected.signedMessage(QStringLiteral("L")),
              QStringLiteral("L\nwindows\n0.6.9\n21\nabc\n1000\n"));

    // Missing or null update and required give a default UpdateCheck.
    for (const char* none : {R"({})", R"({"update": null, "required": null})"}) {
        EXPECT_EQ(UpdateCheck::fromJson(doc(none)), UpdateCheck{}) << none;
    }
}

TEST(UpdateRecords, MalformedUpdatesFail) {
    const Json valid = doc(R"({"id": 7, "platform": "windows", "version": "0.6.9", "build": 21,
        "notes": "n", "size": 1000, "sha256": "abc", "signature": "c2ln", "url": "u"})");
    ASSERT_NO_THROW((void)UpdateInfo::fromJson(valid));
    // Each listed key is required, and an array in its place fails as well.
    for (const char* key :
         {"id", "platform", "version", "build", "size", "sha256", "signature", "url"}) {
        Json missing = valid;
        missing.erase(key);
        EXPECT_THROW((void)UpdateInfo::fromJson(missing), FormatException) << "without " << key;
        Json wrong = valid;
        wrong[key] = Json::array();
        EXPECT_THROW((void)UpdateInfo::fromJson(wrong), FormatException) << "array " << key;
    }
    // Optional mandatory and notes are still typed, build must be whole, id must be a number and
    // not a string, and size may not be negative.
    for (const char* bad : {R"({"mandatory": "yes"})", R"({"notes": 5})", R"({"build": 21.5})",
                            R"({"id": "7"})", R"({"size": -1e3})"}) {
        Json wrong = valid;
        wrong.update(doc(bad));
        EXPECT_THROW((void)UpdateInfo::fromJson(wrong), FormatException) << bad;
    }
    for (const char* bad :
         {R"({"update": "none"})", R"({"update": {}})", R"({"required": 1})", R"([])"}) {
        // UpdateCheck needs an object top level, an update that is an object or null, and a
        // boolean required.
        EXPECT_THROW((void)UpdateCheck::fromJson(doc(bad)), FormatException) << bad;
    }
}

TEST(PairCodeRecord, LifetimePageAndQrText) {
    struct Case {
        const char* text;
        std::chrono::seconds ttl;
    };
    // Without expires_in, or with null, the lifetime is 600s; fractions truncate toward zero (90.7
    // gives 90, -3.9 gives -3), and values beyond range clamp to plus or minus 2147483647 seconds.
    const Case cases[] = {
        {R"({"code": "K"})", 600s},
        {R"({"code": "K", "expires_in": null})", 600s},
        {R"({"code": "K", "expires_in": 90.7})", 90s},
        {R"({"code": "K", "expires_in": 120})", 120s},
        {R"({"code": "K", "expires_in": -3.9})", -3s},
        {R"({"code": "K", "expires_in": 1e300})", 2147483647s},
        {R"({"code": "K", "expires_in": -1e300})", -2147483647s},
        {R"({"code": "K", "expires_in": 18446744073709551615})", 2147483647s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PairCode::fromJson(doc(c.text)).ttl, c.ttl) << c.text;
    }
    // code must be a string, expires_in a number, page a string, and the top level an object.
    for (const char* bad : {"{}", "null", R"({"code": 5})", R"({"code": "K", "expires_in": "90"})",
                            R"({"code": "K", "page": 1})", "[]"}) {
        EXPECT_THROW((void)PairCode::fromJson(doc(bad)), FormatException) << bad;
    }

    const PairCode bare = PairCode::fromJson(doc(R"({"code": "AB12"})"));
    EXPECT_FALSE(bare.page.has_value());
    // Without a page the QR data is just the code, and the front URL is ignored.
    EXPECT_EQ(bare.qrData(QStringLiteral("https://cdn.example")), QStringLiteral("AB12"));
    const PairCode paged = PairCode::fromJson(doc(R"({"code": "AB12", "page": "/pair"})"));
    struct Url {
        const char* front;
        const char* qr;
    };
    // Trailing slashes on the front are trimmed before the page is appended, and the code follows
    // a '#'; "///" trims to nothing, giving "/pair#AB12".
    for (const Url& u : {Url{"https://cdn.example//", "https://cdn.example/pair#AB12"},
                         Url{"https://cdn.example", "https://cdn.example/pair#AB12"},
                         Url{"https://cdn.example/base/", "https://cdn.example/base/pair#AB12"},
                         Url{"///", "/pair#AB12"}}) {
        EXPECT_EQ(paged.qrData(QString::fromUtf8(u.front)), QString::fromUtf8(u.qr)) << u.front;
    }
    // Without an argument a default front is used, so only the suffix is checked.
    EXPECT_TRUE(paged.qrData().endsWith(QStringLiteral("/pair#AB12")));
}

TEST(PingResultRecord, Statistics) {
    struct Case {
        QList<std::optional<qint64>> samples;
        std::optional<double> latency;
        double loss;
        std::optional<double> jitter;
    };
    const auto lost = std::optional<qint64>();
    // Samples are in microseconds and results in milliseconds. For 40000, lost, 50000, 44000:
    // latency averages received samples, 134000/3 µs ≈ 44.67 ms; loss is 1 of 4, 25%; jitter is
    // the mean absolute step between consecutive received samples, (10000 + 6000)/2 µs = 8 ms. One
    // sample gives no jitter, all lost gives 100% loss and no latency, and no samples give 0%
    // loss.
    const Case cases[] = {
        {{40000, lost, 50000, 44000}, 134.0 / 3, 25, 8.0},
        {QList<std::optional<qint64>>(10, lost), std::nullopt, 100, std::nullopt},
        {{}, std::nullopt, 0, std::nullopt},
        {{1500}, 1.5, 0, std::nullopt},
        {{lost, 2000, lost, lost, 1000}, 1.5, 60, 1.0},
        {{10000, 20000, 10000}, 40.0 / 3, 0, 10.0},
    };
    for (const Case& c : cases) {
        const PingResult ping{QStringLiteral("api.example"), std::nullopt, c.samples};
        ASSERT_EQ(ping.latency().has_value(), c.latency.has_value());
        if (c.latency) {
            EXPECT_NEAR(*ping.latency(), *c.latency, 1e-9);
        }
        EXPECT_DOUBLE_EQ(ping.loss(), c.loss);
        ASSERT_EQ(ping.jitter().has_value(), c.jitter.has_value());
        if (c.jitter) {
            EXPECT_NEAR(*ping.jitter(), *c.jitter, 1e-9);
        }
    }
}

TEST(RequestBodies, ProblemReportAndSignIn) {
    const ProblemReport report{QStringLiteral("windows"),
                               QStringLiteral("0.6.9 (21)"),
                               QStringLiteral("auto"),
                               QStringLiteral("connect"),
                               QStringLiteral("ошибка"),
                               QStringLiteral("RU"),
                               QString(),
                               QStringLiteral("line1\nline2 \"q\"")};
    const Json body = report.toJson();
    // Keys come out in this fixed order, non-ASCII text stays as UTF-8, an empty node is still
    // written as "", and the newline and quotes in the log are escaped.
    EXPECT_EQ(dumpJson(body),
              QByteArray(R"x({"platform":"windows","app_version":"0.6.9 (21)","protocol":"auto",)x"
                         R"("stage":"connect","error":"ошибка","country":"RU","node":"",)"
                         R"("log":"line1\nline2 \"q\""})"));
    // Dumping and parsing back gives an equal report.
    EXPECT_EQ(ProblemReport::fromJson(parseJson(dumpJson(body))), report);
    // A report missing fields fails as FormatException.
    EXPECT_THROW((void)ProblemReport::fromJson(doc(R"({"platform": "windows"})")), FormatException);

    ActivationRequest request{QStringLiteral("ABCD-EFGH"), QStringLiteral("PC"),
                              QStringLiteral("windows"), std::nullopt, std::nullopt};
    // Absent hwid and replace_device_id are left out entirely; when set, hwid goes inside device
    // and replace_device_id at the top level.
    EXPECT_EQ(dumpJson(request.toJson()),
              QByteArray(R"({"code":"ABCD-EFGH","device":{"name":"PC","platform":"windows"}})"));
    request.hwid = QStringLiteral("hw");
    request.replaceDeviceId = QStringLiteral("d2");
    EXPECT_EQ(dumpJson(request.toJson()),
              QByteArray(R"({"code":"ABCD-EFGH","device":{"name":"PC","platform":"windows",)"
                         R"("hwid":"hw"},"replace_device_id":"d2"})"));
}

TEST(XhttpServerRecord, FromUrl) {
    struct Case {
        const char* url;
        std::optional<XhttpServer> server;
    };
    // Only https URLs qualify; the scheme is case-insensitive and the host lower-cased, the port
    // defaults to 443, any path is ignored, and the address is left empty. An empty host, a
    // missing scheme, a port above 65535 or a space in the host gives none.
    const Case cases[] = {
        {"https://cdn.example.com", XhttpServer{QStringLiteral("cdn.example.com"), 443, {}}},
        {"https://cdn.example.com:8444/base/",
         XhttpServer{QStringLiteral("cdn.example.com"), 8444, {}}},
        {"HTTPS://CDN.example.com", XhttpServer{QStringLiteral("cdn.example.com"), 443, {}}},
        {"https://127.0.0.1:9443", XhttpServer{QStringLiteral("127.0.0.1"), 9443, {}}},
        {"http://cdn.example.com", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"cdn.example.com", std::nullopt},
        {"", std::nullopt},
        {"https://cdn.example.com:99999", std::nullopt},
        {"https://exa mple.com", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(XhttpServer::fromUrl(QString::fromUtf8(c.url)), c.server) << c.url;
    }
    const XhttpServer front{QStringLiteral("cdn.example.com"), 8444, std::nullopt};
    // withAddress keeps host and port and only adds the address.
    EXPECT_EQ(
        front.withAddress(QStringLiteral("203.0.113.9")),
        (XhttpServer{QStringLiteral("cdn.example.com"), 8444, QStringLiteral("203.0.113.9")}));
    // Without an argument fromUrl reads settings::kCdnFrontUrl.
    EXPECT_EQ(XhttpServer::fromUrl(),
              XhttpServer::fromUrl(QString::fromUtf8(settings::kCdnFrontUrl)));
}

TEST(ApiExceptionType, CarriesCodeMessageAndDevices) {
    const QList<DeviceInfo> devices{DeviceInfo{QStringLiteral("d1"), QStringLiteral("PC"),
                                               QStringLiteral("windows"), std::nullopt,
                                               std::nullopt, true}};
    const ApiException refusal(403, QStringLiteral("device_limit"),
                               QStringLiteral("Device limit reached"), devices);
    EXPECT_EQ(refusal.statusCode(), 403);
    EXPECT_EQ(refusal.error(), QStringLiteral("device_limit"));
    EXPECT_EQ(refusal.message(), QStringLiteral("Device limit reached"));
    EXPECT_EQ(refusal.devices(), devices);
    // text has the form "ApiException(status, error): message", while describe gives only the
    // message.
    EXPECT_EQ(refusal.text(),
              QStringLiteral("ApiException(403, device_limit): Device limit reached"));
    EXPECT_EQ(kindName(refusal), QStringLiteral("ApiException"));
    EXPECT_EQ(describe(std::make_exception_ptr(refusal)), QStringLiteral("Device limit reached"));

    // Status 0 goes with the "network" error, and devices default to an empty list.
    const ApiException offline(0, QStringLiteral("network"),
                               QStringLiteral("Нет связи с сервером"));
    EXPECT_TRUE(offline.devices().isEmpty());
    EXPECT_EQ(offline.text(), QStringLiteral("ApiException(0, network): Нет связи с сервером"));
    // Caught through the Error base, kind still reports the concrete kind name.
    try {
        throw offline;
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), QStringLiteral("ApiException"));
    }
}

TEST(RecordErrors, MessagesFollowTheLanguage) {
    const auto messageOf = [] {
        try {
            (void)Activation::fromJson(doc("{}"));
        } catch (const FormatException& e) {
            return e.message();
        }
        return QString();
    };
    // The test expects Russian to be the current language when it starts and sets it back to
    // Russian afterwards so later tests see the same language.
    const QString russian = messageOf();
    setCurrentLang(Lang::en);
    const QString english = messageOf();
    setCurrentLang(Lang::ru);
    EXPECT_TRUE(russian.contains(QStringLiteral("нет поля"))) << russian.toStdString();
    // The English message names device_id as the missing field, the first one reported for an
    // empty object.
    EXPECT_TRUE(english.contains(QStringLiteral("missing field \"device_id\"")))
        << english.toStdString();
}
