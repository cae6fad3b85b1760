// The control-server simulator seen from outside: a plain HTTPS client against every endpoint
// of the direct route, the admin listener and the command line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "client_support.h"

namespace nolvara::testing {
namespace {

// Default activation code of four groups of four characters. The malformed sign-in cases build
// their bad codes from it by dropping the last character or putting the letter O at the end.
constexpr const char* kCode = "ABCD-EFGH-JKLM-NPQR";

// Shares one simulator across the whole suite. SetUp resets it before every test, so accounts,
// faults and logged requests from an earlier test never reach the next one.
class DevServerTest : public ::testing::Test {
protected:
    // The simulator exists only between this call and TearDownTestSuite, so server() must not be
    // used outside that span.
    static void SetUpTestSuite() { server_ = new DevServer; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Reset drops accounts, faults and the request log, as ResetForgetsAccountsFaultsAndRequests
    // checks, so each test begins with no signed-in devices.
    void SetUp() override { server().reset(); }

    static DevServer& server() { return *server_; }
    // Returns a new HTTPS client to the direct listener on every call, so tests write
    // direct()->... for each request instead of keeping a client.
    static std::unique_ptr<httplib::SSLClient> direct() {
        return httpsClient(server(), server().directPort());
    }
    // Signs in through the simulator's own helper rather than the HTTP endpoint. Returns the
    // device token, or an empty string when the answer has none;
    // ScriptedAccountsRefuseTheirSettings asserts against that empty value.
    static std::string signIn(const char* code = kCode, Json extra = Json::object()) {
        Json answer = server().signIn(QString::fromLatin1(code), extra);
        return answer.value("device_token", "");
    }
    // The Result is false only when the transport fails. Error statuses such as 400, 403 or 404
    // still come back as a Result holding a response.
    static httplib::Result activate(const Json& body) {
        return direct()->Post("/v1/activate", body.dump(), "application/json");
    }

private:
    static DevServer* server_;
};

DevServer* DevServerTest::server_ = nullptr;

// Builds the device object for an activation body. The hwid is added only when given; with the
// same hwid, two sign-ins land on one device (see
// SigningInAgainFromTheSameComputerReplacesItsToken).
Json device(const char* name = "PC", std::optional<const char*> hwid = std::nullopt) {
    Json d = {{"name", name}, {"platform", "windows"}};
    if (hwid)
        d["hwid"] = *hwid;
    return d;
}

// Each argument list must make the program exit with status 2, print nothing to stdout and print
// usage to stderr. The lists are an unknown flag, a port above 65535, a flag missing its value, an
// unknown fault kind, a fault with count=0 and a fault with an unknown key.
TEST(DevServerProgram, RefusesBadCommandLines) {
    const QStringList cases[] = {
        {QStringLiteral("--bogus")},
        {QStringLiteral("--port"), QStringLiteral("70000")},
        {QStringLiteral("--port")},
        {QStringLiteral("--fault"), QStringLiteral("nonsense")},
        {QStringLiteral("--fault"), QStringLiteral("status,count=0")},
        {QStringLiteral("--fault"), QStringLiteral("status,colour=red")},
    };
    for (const QStringList& args : cases) {
        QProcess p;
        p.start(QStringLiteral(NOLVARA_DEVSERVER_PROGRAM), args);
        // Waits at most 20 seconds, so a program that accepts the arguments and starts serving
        // fails the case instead of hanging the suite.
        ASSERT_TRUE(p.waitForFinished(20000)) << args.join(u' ').toStdString();
        EXPECT_EQ(p.exitCode(), 2) << args.join(u' ').toStdString();
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
        EXPECT_TRUE(p.readAllStandardError().contains("usage: nolvara-devserver"));
    }
}

// Points --keys at an empty folder and asks for port 0 on all three listeners. The program must
// exit with 1, never print "ready" and name the missing tls- material on stderr.
TEST(DevServerProgram, FailsClearlyWithoutKeys) {
    QTemporaryDir empty;
    QProcess p;
    p.start(QStringLiteral(NOLVARA_DEVSERVER_PROGRAM),
            {QStringLiteral("--keys"), empty.path(), QStringLiteral("--port"), QStringLiteral("0"),
             QStringLiteral("--cdn-port"), QStringLiteral("0"), QStringLiteral("--admin-port"),
             QStringLiteral("0")});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_FALSE(p.readAllStandardOutput().contains("ready"));
    EXPECT_TRUE(p.readAllStandardError().contains("tls-"));
}

TEST_F(DevServerTest, PresentsTheKeysTheBuildTrusts) {
    // The default build pins this certificate and seals to this envelope key.
    EXPECT_EQ(server().pin().toStdString(), settings::kCertPin);
    EXPECT_EQ(server().envelopePublicKey().toStdString(), settings::kEnvelopePublicKey);
    // Even an unknown path gets a JSON error body with an error field, not a bare 404.
    auto result = direct()->Get("/v1/nothing-here");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(jsonOf(result).value("error", ""), "not_found");
}

TEST_F(DevServerTest, SignsInAnyCompleteCode) {
    // The Cyrillic device name checks that UTF-8 names come back unchanged in the account listing
    // below.
    auto result = activate({{"code", kCode}, {"device", device("Рабочий ПК", "hw-1")}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    Json answer = jsonOf(result);
    const std::string token = answer.at("device_token");
    EXPECT_FALSE(answer.at("device_id").get<std::string>().empty());
    EXPECT_EQ(answer.at("account").at("status"), "active");
    EXPECT_EQ(answer.at("account").at("devices_used"), 1);

    // The account listing marks the calling device as current, and its id matches the activation
    // answer, so the token is bound to that device.
    auto account = direct()->Get("/v1/account", bearer(token));
    ASSERT_TRUE(account);
    ASSERT_EQ(account->status, 200);
    Json devices = jsonOf(account).at("devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].at("name"), "Рабочий ПК");
    EXPECT_EQ(devices[0].at("id"), answer.at("device_id"));
    EXPECT_EQ(devices[0].at("current"), true);
}

TEST_F(DevServerTest, RefusesMalformedSignIns) {
    struct Case {
        const char* what;
        std::string body;
        int status;
        const char* error;
    };
    // The first three cases fail on the request's shape and give bad_request. The last two fail on
    // the code itself and give invalid_code: one character short, and a code containing the letter
    // O.
    const Case cases[] = {
        {"not JSON", "{code", 400, "bad_request"},
        {"no device", Json{{"code", kCode}}.dump(), 400, "bad_request"},
        {"device name not text",
         Json{{"code", kCode}, {"device", {{"name", 1}, {"platform", "windows"}}}}.dump(), 400,
         "bad_request"},
        {"15 characters", Json{{"code", "ABCD-EFGH-JKLM-NPQ"}, {"device", device()}}.dump(), 400,
         "invalid_code"},
        {"letter O", Json{{"code", "ABCD-EFGH-JKLM-NPQO"}, {"device", device()}}.dump(), 400,
         "invalid_code"},
    };
    for (const Case& c : cases) {
        auto result = direct()->Post("/v1/activate", c.body, "application/json");
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what;
        Json body = jsonOf(result);
        EXPECT_EQ(body.value("error", ""), c.error) << c.what;
        // Every error answer also carries a human-readable message that is not empty.
        EXPECT_FALSE(body.value("message", "").empty()) << c.what;
    }
}

TEST_F(DevServerTest, FullAccountRefusesWithItsDevicesUntilOneIsReplaced) {
    // A FULL- code reaches an account already at its limit. Activation is refused with 403
    // device_limit and the account's three devices, none of them current because the caller is not
    // one of them.
    const Json request = {{"code", "FULL-ABCD-EFGH-JKLM"}, {"device", device("Новый")}};
    auto refused = activate(request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    Json body = jsonOf(refused);
    EXPECT_EQ(body.at("error"), "device_limit");
    ASSERT_EQ(body.at("devices").size(), 3u);
    for (const Json& d : body.at("devices")) {
        EXPECT_FALSE(d.at("id").get<std::string>().empty());
        EXPECT_FALSE(d.at("name").get<std::string>().empty());
        EXPECT_EQ(d.at("current"), false);
    }
    // The second listed device is chosen for replacement. After the swap the listing must still
    // hold three devices, none with this id.
    const std::string replaced = body["devices"][1].at("id");

    Json unknown = request;
    // A replacement id that matches no device gives 404 instead of the device_limit refusal.
    unknown["replace_device_id"] = "dev-none";
    auto notFound = activate(unknown);
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->status, 404);

    Json replacing = request;
    replacing["replace_device_id"] = replaced;
    auto accepted = activate(replacing);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->status, 200) << accepted->body;
    const std::string token = jsonOf(accepted).at("device_token");
    Json devices = jsonOf(direct()->Get("/v1/account", bearer(token))).at("devices");
    ASSERT_EQ(devices.size(), 3u);
    for (const Json& d : devices)
        EXPECT_NE(d.at("id"), replaced);
}

TEST_F(DevServerTest, SigningInAgainFromTheSameComputerReplacesItsToken) {
    // Sends the same hwid twice. The second activation issues a new token and revokes the first
    // (401), and the account still has one device.
    const Json request = {{"code", kCode}, {"device", device("PC", "hw-same")}};
    const std::string first = jsonOf(activate(request)).at("device_token");
    const std::string second = jsonOf(activate(request)).at("device_token");
    EXPECT_NE(first, second);
    EXPECT_EQ(direct()->Get("/v1/account", bearer(first))->status, 401);
    auto account = direct()->Get("/v1/account", bearer(second));
    EXPECT_EQ(jsonOf(account).at("devices").size(), 1u);
}

TEST_F(DevServerTest, EverySignedInEndpointRefusesAnUnknownToken) {
    struct Case {
        const char* method;
        const char* path;
    };
    const Case cases[] = {
        {"GET", "/v1/config"},          {"GET", "/v1/account"},
        {"DELETE", "/v1/devices/self"}, {"POST", "/v1/pair"},
        {"POST", "/v1/reports"},        {"GET", "/v1/updates?platform=windows&build=21"},
        {"GET", "/v1/speed?bytes=10"},  {"POST", "/v1/speed"}};
    // Runs every case twice: once with a bearer token the server never issued, and once with no
    // Authorization header. Both must give 401 unauthorized with a message.
    for (const httplib::Headers& headers : {bearer("ndt_unknown"), httplib::Headers{}}) {
        for (const Case& c : cases) {
            auto client = direct();
            // Chooses the call by method. Only GET and POST are tested by name, so every other
            // case, here only DELETE, goes to Delete.
            httplib::Result result = std::string(c.method) == "GET" ? client->Get(c.path, headers)
                                     : std::string(c.method) == "POST"
                                         ? client->Post(c.path, headers, "{}", "application/json")
                                         : client->Delete(c.path, headers);
            ASSERT_TRUE(result) << c.path;
            EXPECT_EQ(result->status, 401) << c.method << " " << c.path;
            EXPECT_EQ(jsonOf(result).value("error", ""), "unauthorized") << c.path;
            EXPECT_FALSE(jsonOf(result).value("message", "").empty()) << c.path;
        }
    }
}

TEST_F(DevServerTest, ConfigCarriesTheDeviceAndAnswers304ForItsVersion) {
    const std::string token = signIn();
    auto result = direct()->Get("/v1/config", bearer(token));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    Json config = jsonOf(result);
    // The config version doubles as the quoted ETag, so a conditional GET that sends it back gets
    // 304 with an empty body.
    const std::string version = config.at("version");
    EXPECT_EQ(result->get_header_value("ETag"), "\"" + version + "\"");
    EXPECT_FALSE(config.at("device").at("vless_uuid").get<std::string>().empty());
    EXPECT_GE(config.at("nodes").size(), 3u);
    EXPECT_EQ(config.at("profiles").at("CN").at("api_path"), "cdn");
    EXPECT_FALSE(config.at("profiles").at("RU").at("direct").at("domains").empty());
    EXPECT_TRUE(config.at("profiles").contains("default"));
    EXPECT_FALSE(config.at("xhttp").at("path").get<std::string>().empty());

    httplib::Headers conditional = bearer(token);
    conditional.emplace("if-none-match", "\"" + version + "\"");
    auto unchanged = direct()->Get("/v1/config", conditional);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->status, 304);
    EXPECT_TRUE(unchanged->body.empty());

    // A different document gets a different version, so the old etag no longer matches.
    Json changed = config;
    // The old version is removed before a node is dropped, so the version returned afterwards must
    // come from the simulator and not from the document passed in.
    changed.erase("version");
    changed["nodes"].erase(0);
    server().setConfig(changed);
    auto fresh = direct()->Get("/v1/config", conditional);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_NE(jsonOf(fresh).at("version"), version);
}

TEST_F(DevServerTest, VerbatimConfigGoesOutAsGiven) {
    const std::string token = signIn();
    const Json document = {{"version", "v-test"}, {"nodes", "not a list"}};
    // The second argument makes the simulator serve the document byte for byte, even with a
    // nonsense nodes field. The document's own version still decides the ETag match, so "v-test"
    // gives 304.
    server().setConfig(document, true);
    auto result = direct()->Get("/v1/config", bearer(token));
    ASSERT_TRUE(result);
    EXPECT_EQ(jsonOf(result), document);
    httplib::Headers conditional = bearer(token);
    conditional.emplace("if-none-match", "\"v-test\"");
    EXPECT_EQ(direct()->Get("/v1/config", conditional)->status, 304);
}

TEST_F(DevServerTest, ScriptedAccountsRefuseTheirSettings) {
    struct Case {
        const char* code;
        int status;
        const char* error;
    };
    // Expired and suspended accounts can still sign in and read /v1/account (200). Only the config
    // is refused, with 402 subscription_expired or 403 account_suspended.
    for (const Case& c : {Case{"EXPD-ABCD-EFGH-JKLM", 402, "subscription_expired"},
                          Case{"SUSP-ABCD-EFGH-JKLM", 403, "account_suspended"}}) {
        const std::string token = signIn(c.code);
        ASSERT_FALSE(token.empty()) << c.code;
        auto result = direct()->Get("/v1/config", bearer(token));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << c.code;
        EXPECT_EQ(jsonOf(result).value("error", ""), c.error);
        EXPECT_EQ(direct()->Get("/v1/account", bearer(token))->status, 200) << c.code;
    }
    // A trial-code account reports traffic used below its traffic limit.
    Json trial = jsonOf(direct()->Get("/v1/account", bearer(signIn("TRYL-ABCD-EFGH-JKLM"))));
    EXPECT_LT(trial.at("account").at("traffic_used").get<std::int64_t>(),
              trial.at("account").at("traffic_limit").get<std::int64_t>());
}

TEST_F(DevServerTest, DeletesDevicesByIdAndSelf) {
    // Signs in two devices, A and B, on one account; mine is A's token. Deleting B by id must
    // revoke B's token.
    const std::string mine = signIn(kCode, {{"name", "A"}});
    const Json other = server().signIn(QString::fromLatin1(kCode), {{"name", "B"}});
    const std::string otherId = other.at("device_id");

    struct Case {
        std::string path;
        int status;
    };
    // Three misses, each 404 with B left untouched: an unknown id, B's id followed by an encoded
    // slash and extra text, and a broken percent escape.
    const Case misses[] = {{"/v1/devices/dev-none", 404},
                           {"/v1/devices/" + otherId + "%2Fx", 404},
                           {"/v1/devices/%ZZ", 404}};
    for (const Case& c : misses)
        EXPECT_EQ(direct()->Delete(c.path, bearer(mine))->status, c.status) << c.path;

    EXPECT_EQ(direct()->Delete("/v1/devices/" + otherId, bearer(mine))->status, 204);
    EXPECT_EQ(direct()->Get("/v1/account", bearer(other.at("device_token")))->status, 401);
    // "self" deletes the caller's own device, after which its own token is refused.
    EXPECT_EQ(direct()->Delete("/v1/devices/self", bearer(mine))->status, 204);
    EXPECT_EQ(direct()->Get("/v1/account", bearer(mine))->status, 401);
}

TEST_F(DevServerTest, PairingCodeSignsInOneMoreDeviceOnce) {
    const std::string token = signIn();
    auto result = direct()->Post("/v1/pair", bearer(token), "", "application/json");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    Json pair = jsonOf(result);
    // A pairing code lasts 600 seconds, points to the /pair page and has 19 characters, the same
    // shape as an activation code.
    EXPECT_EQ(pair.at("expires_in"), 600);
    EXPECT_EQ(pair.at("page"), "/pair");
    const std::string code = pair.at("code");
    ASSERT_EQ(code.size(), 19u);

    // A refused sign-in does not spend the code.
    auto refused = activate(
        {{"code", code}, {"device", device("Телефон")}, {"replace_device_id", "dev-none"}});
    EXPECT_EQ(refused->status, 404);
    // The first successful use adds a second device. A second use of the same code is refused as
    // invalid_code, so the code signs in one device only.
    auto joined = activate({{"code", code}, {"device", device("Телефон")}});
    ASSERT_EQ(joined->status, 200) << joined->body;
    EXPECT_EQ(jsonOf(joined).at("account").at("devices_used"), 2);
    auto again = activate({{"code", code}, {"device", device("Ещё один")}});
    EXPECT_EQ(again->status, 400);
    EXPECT_EQ(jsonOf(again).value("error", ""), "invalid_code");

    // The pairing page is served by the CDN listener, not the direct one.
    auto page = httpsClient(server(), server().cdnPort())->Get("/pair");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST_F(DevServerTest, KeepsProblemReportsForTheAdmin) {
    const Json report = {{"platform", "windows"},
                         {"app_version", "0.6.9"},
                         {"protocol", "auto"},
                         {"stage", "connect"},
                         {"error", "boom"},
                         {"country", "DE"},
                         {"node", ""},
                         {"log", "строка 1\nстрока 2"}};
    // Reports are stored with the route they came by and the id of the sending device. The admin
    // reads them through reports().
    const Json signedIn = server().signIn(QString::fromLatin1(kCode));
    const std::string token = signedIn.at("device_token");
    auto result = direct()->Post("/v1/reports", bearer(token), report.dump(), "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 201);
    // A JSON array instead of an object is refused with 400 and is not stored; the size check
    // below expects one report.
    EXPECT_EQ(direct()->Post("/v1/reports", bearer(token), "[1]", "application/json")->status, 400);

    Json reports = server().reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].at("report"), report);
    EXPECT_EQ(reports[0].at("route"), "direct");
    EXPECT_EQ(reports[0].at("device_id"), signedIn.at("device_id"));
}

TEST_F(DevServerTest, OffersASignedUpdateToOlderBuildsOnly) {
    const std::string token = signIn();
    auto ask = [&](const std::string& query) {
        return direct()->Get("/v1/updates" + query, bearer(token));
    };
    // With no update configured, an older build gets a null update and required false.
    Json none = jsonOf(ask("?platform=windows&build=21"));
    EXPECT_TRUE(none.at("update").is_null());
    EXPECT_EQ(none.at("required"), false);

    // create_size makes the simulator write a 100000-byte installer into its data folder. The
    // offer's size and sha256 are checked against that file.
    server().setUpdate({{"file", "NolvaraVPN-0.7.0.exe"},
                        {"version", "0.7.0"},
                        {"build", 22},
                        {"notes", "Исправления"},
                        {"required", true},
                        {"create_size", 100000}});
    Json offer = jsonOf(ask("?platform=windows&build=21"));
    EXPECT_EQ(offer.at("required"), true);
    const Json& info = offer.at("update");
    EXPECT_EQ(info.at("build"), 22);
    EXPECT_EQ(info.at("size"), 100000);
    EXPECT_EQ(info.at("url"), "/downloads/NolvaraVPN-0.7.0.exe");

    QFile file(server().dataDir() + QStringLiteral("/NolvaraVPN-0.7.0.exe"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray installer = file.readAll();
    EXPECT_EQ(installer.size(), 100000);
    EXPECT_EQ(info.at("sha256").get<std::string>(),
              crypto::sha256(installer).toHex().toStdString());
    // The signed text is the label, platform, version, build, hex sha256 and size, each followed
    // by a newline, for example label, "windows", "0.7.0", "22", the hash and "100000". It is
    // checked with the build's update public key.
    const std::string message = std::string(settings::kUpdateLabel) + "\nwindows\n0.7.0\n22\n" +
                                info.at("sha256").get<std::string>() + "\n100000\n";
    EXPECT_TRUE(crypto::ed25519Verify(
        QByteArray::fromBase64(settings::kUpdatePublicKey), QByteArray::fromStdString(message),
        QByteArray::fromBase64(QByteArray::fromStdString(info.at("signature")))));

    // An equal build or another platform gets no offer. A missing platform, a missing build or a
    // non-numeric build is 400.
    for (const char* query : {"?platform=windows&build=22", "?platform=macos&build=21"})
        EXPECT_TRUE(jsonOf(ask(query)).at("update").is_null()) << query;
    for (const char* query : {"?platform=windows", "?build=21", "?platform=windows&build=x"})
        EXPECT_EQ(ask(query)->status, 400) << query;

    server().clearUpdate();
    EXPECT_TRUE(jsonOf(ask("?platform=windows&build=21")).at("update").is_null());
}

TEST_F(DevServerTest, ServesInstallersWithRanges) {
    server().setUpdate(
        {{"file", "setup.exe"}, {"version", "0.7.0"}, {"build", 22}, {"create_size", 5000}});
    QFile file(server().dataDir() + QStringLiteral("/setup.exe"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string whole = file.readAll().toStdString();

    struct Case {
        const char* range;
        int status;
        std::string body;
        const char* contentRange;
    };
    const Case cases[] = {
        {nullptr, 200, whole, ""},
        {"bytes=1000-", 206, whole.substr(1000), "bytes 1000-4999/5000"},
        {"bytes=4999-", 206, whole.substr(4999), "bytes 4999-4999/5000"},
        {"bytes=5000-", 416, "", "bytes */5000"},
    };
    // The direct and CDN listeners must handle ranges the same way.
    for (int port : {server().directPort(), server().cdnPort()}) {
        for (const Case& c : cases) {
            httplib::Headers headers;
            if (c.range)
                headers.emplace("Range", c.range);
            auto result = httpsClient(server(), port)->Get("/downloads/setup.exe", headers);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, c.status) << (c.range ? c.range : "whole");
            EXPECT_TRUE(result->body == c.body) << (c.range ? c.range : "whole");
            EXPECT_EQ(result->get_header_value("Content-Range"), c.contentRange);
        }
    }
    // The ignore-range fault, spent after one request, makes the server send the whole file with
    // 200 despite the Range header.
    server().addFault("ignore-range,count=1");
    auto ignored = direct()->Get("/downloads/setup.exe", {{"Range", "bytes=1000-"}});
    EXPECT_EQ(ignored->status, 200);
    EXPECT_TRUE(ignored->body == whole);

    // A missing file, the simulator's own state file, an encoded ../ path and a dot file all give
    // 404.
    for (const char* path : {"/downloads/missing.exe", "/downloads/state.json",
                             "/downloads/..%2Fsetup.exe", "/downloads/.hidden"})
        EXPECT_EQ(direct()->Get(path)->status, 404) << path;
}

TEST_F(DevServerTest, MeasuresSpeedBothWays) {
    const std::string token = signIn();
    // Asking for 300000 bytes returns exactly that many. A missing, negative or non-numeric bytes
    // value gives 400.
    auto down = direct()->Get("/v1/speed?bytes=300000", bearer(token));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 200);
    EXPECT_EQ(down->body.size(), 300000u);
    for (const char* path : {"/v1/speed", "/v1/speed?bytes=-1", "/v1/speed?bytes=lots"})
        EXPECT_EQ(direct()->Get(path, bearer(token))->status, 400) << path;

    // A chunked upload of unknown length, as the client sends it.
    const std::string block(32768, 'x');
    size_t sent = 0;
    // A content provider with no length makes httplib send the upload chunked. It writes 40 blocks
    // of 32768 bytes, 1310720 in all, then calls done().
    auto up = direct()->Post(
        "/v1/speed", bearer(token),
        [&](size_t, httplib::DataSink& sink) {
            if (sent == 40) {
                sink.done();
                return true;
            }
            ++sent;
            return sink.write(block.data(), block.size());
        },
        "application/octet-stream");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200);
    EXPECT_EQ(jsonOf(up).at("bytes"), 40 * 32768);
    // The log records the upload's size but leaves its body empty.
    Json logged = server().requests("direct").back();
    EXPECT_EQ(logged.at("body_size"), 40 * 32768);
    EXPECT_EQ(logged.at("body"), "");
}

TEST_F(DevServerTest, LogsRequestsAsTheyArrived) {
    const std::string token = signIn();
    // The log is cleared first, so only the two requests below are counted, in arrival order.
    server().clearRequests();
    httplib::Headers headers = bearer(token);
    headers.emplace("X-Orvel-Country", "DE");
    direct()->Delete("/v1/devices/a%20b", headers);
    direct()->Post("/v1/reports", headers, R"({"log":"x"})", "application/json");

    Json logged = server().requests("direct");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].at("method"), "DELETE");
    // The path is logged raw, with its percent-encoding intact. The headers keep both the
    // authorization value and the custom country header.
    EXPECT_EQ(logged[0].at("path"), "/v1/devices/a%20b");
    EXPECT_EQ(logged[0].at("headers").at("authorization"), "Bearer " + token);
    EXPECT_EQ(logged[0].at("headers").at("X-Orvel-Country"), "DE");
    EXPECT_EQ(logged[1].at("body"), R"({"log":"x"})");
    // Each route keeps its own log, so the CDN log stays empty.
    EXPECT_TRUE(server().requests("cdn").empty());
}

// After reset the old token is refused and the fault list is empty. The request log then holds
// only the 401 request made after the reset.
TEST_F(DevServerTest, ResetForgetsAccountsFaultsAndRequests) {
    const std::string token = signIn();
    server().addFault("status,path=/v1/account,status=500");
    server().reset();
    EXPECT_TRUE(server().accounts().empty());
    EXPECT_TRUE(server()
                    .admin(QStringLiteral("GET"), QStringLiteral("/admin/faults"))
                    .body.at("faults")
                    .empty());
    EXPECT_EQ(direct()->Get("/v1/account", bearer(token))->status, 401);
    EXPECT_EQ(server().requests().size(), 1u);
}

TEST(DevServerState, SurvivesARestartWithTheSameDataFolder) {
    QTemporaryDir data;
    std::string token;
    {
        // Only the third option, the data folder, is set. Leaving the inner scope shuts this first
        // server down before the second starts on the same folder.
        DevServer first(DevServer::Options{{}, {}, data.path(), {}});
        token = first.signIn().at("device_token");
    }
    QFile state(data.path() + QStringLiteral("/state.json"));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    // The state file must not hold the token in plain text. Yet the restarted server below still
    // accepts it, so what it keeps is enough to check the token.
    EXPECT_FALSE(state.readAll().contains(QByteArray::fromStdString(token)))
        << "tokens are kept as digests only";

    DevServer second(DevServer::Options{{}, {}, data.path(), {}});
    auto result = httpsClient(second, second.directPort())->Get("/v1/account", bearer(token));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
}

// A state file cut off mid-array is not loaded. The server starts with no accounts and keeps the
// bad file as state.json.broken instead of overwriting it.
TEST(DevServerState, IgnoresABrokenStateFileWithoutLosingIt) {
    QTemporaryDir data;
    QFile state(data.path() + QStringLiteral("/state.json"));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write("{\"accounts\": [");
    state.close();
    DevServer server(DevServer::Options{{}, {}, data.path(), {}});
    EXPECT_TRUE(server.accounts().empty());
    EXPECT_TRUE(QFile::exists(data.path() + QStringLiteral("/state.json.broken")));
}

}  // namespace
}  // namespace nolvara::testing
