// Every JSON operation, through each route, checked against what the simulator received.
#include "api_test_support.h"

namespace nolvara::testing {
namespace {

// Each test runs once per route, direct and cdn, through the instantiation at the end of the file;
// the client prefers that route and sends country "DE", which shows up as the x-orvel-country
// header.
class Operations : public ApiTest, public ::testing::WithParamInterface<ApiPath> {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        api = makeClient(server());
        api->setPreferredPath(GetParam());
        api->setCountry(QStringLiteral("DE"));
    }

    // The last request the simulator received on the route under test.
    DevServer::Json lastRequest() {
        // The simulator keeps requests per listener. When none were recorded, the failed
        // expectation is reported and an empty object is returned, so callers never index an empty
        // list.
        const auto requests = server().requests(GetParam() == ApiPath::cdn ? "cdn" : "direct");
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? DevServer::Json::object() : requests.back();
    }
    // Its headers as the control server saw them (inside the envelope on the CDN route).
    DevServer::Json lastHeaders() {
        const auto request = lastRequest();
        const DevServer::Json headers =
            GetParam() == ApiPath::cdn ? parseJson(QByteArray::fromStdString(
                                             request["plaintext"].get<std::string>()))["headers"]
                                       : request["headers"];
        // Names are lower-cased so that the checks do not depend on how the client capitalises
        // them, for example "Content-Type" becomes "content-type".
        DevServer::Json lower = DevServer::Json::object();
        for (const auto& [name, value] : headers.items()) {
            lower[QString::fromStdString(name).toLower().toStdString()] = value;
        }
        return lower;
    }
    std::string lastBody() {
        const auto request = lastRequest();
        if (GetParam() == ApiPath::cdn) {
            const Json plain =
                parseJson(QByteArray::fromStdString(request["plaintext"].get<std::string>()));
            // The envelope carries the body as JSON, so it is dumped back to compact text to match
            // the direct route, where the body is recorded as a string; no body gives an empty
            // string.
            return plain.contains("body") ? plain["body"].dump() : std::string();
        }
        return request["body"].get<std::string>();
    }
    // The client must report this route, and the other listener must have seen no request.
    void expectRoute() {
        EXPECT_EQ(api->lastPath(), GetParam());
        const char* other = GetParam() == ApiPath::cdn ? "direct" : "cdn";
        EXPECT_EQ(count(other), 0u);
    }

    std::unique_ptr<HttpApi> api;
};

TEST_P(Operations, ActivateSendsOnlyWhatIsGiven) {
    // With no hwid and no device to replace, the body holds only the code and the device name and
    // platform, and activation sends no authorization header.
    const Activation plain =
        run(api->activate(QStringLiteral("ABCD-EFGH-JKLM-NPQR"), QStringLiteral("Мой ПК"),
                          std::nullopt, QStringLiteral("windows"), std::nullopt));
    EXPECT_FALSE(plain.deviceToken.isEmpty());
    EXPECT_EQ(lastBody(),
              R"({"code":"ABCD-EFGH-JKLM-NPQR","device":{"name":"Мой ПК","platform":"windows"}})");
    EXPECT_FALSE(lastHeaders().contains("authorization"));
    EXPECT_EQ(lastHeaders()["content-type"], "application/json");
    EXPECT_EQ(lastHeaders()["x-orvel-country"], "DE");

    (void)run(api->activate(QStringLiteral("ABCD-EFGH-JKLM-NPQR"), QStringLiteral("PC"),
                            QStringLiteral("hw-1"), QStringLiteral("windows"), plain.deviceId));
    // The second call adds hwid inside device and replace_device_id, taken from the first
    // activation.
    EXPECT_EQ(lastBody(), R"({"code":"ABCD-EFGH-JKLM-NPQR","device":{"name":"PC",)"
                          R"("platform":"windows","hwid":"hw-1"},"replace_device_id":")" +
                              plain.deviceId.toStdString() + "\"}");
    expectRoute();
}

TEST_P(Operations, DeviceLimitRefusalListsTheDevices) {
    LangScope scope(Lang::en);
    // The test expects this code to be refused with device_limit, with the message in English and
    // a non-empty device list.
    const ApiException e =
        failure(api->activate(QStringLiteral("FULL-EFGH-JKLM-NPQR"), QStringLiteral("PC"),
                              std::nullopt, QStringLiteral("windows"), std::nullopt));
    EXPECT_EQ(e.error(), QStringLiteral("device_limit"));
    EXPECT_EQ(e.message(), QStringLiteral("Device limit reached"));
    EXPECT_GT(e.statusCode(), 0);
    EXPECT_FALSE(e.devices().isEmpty());
    expectRoute();
}

TEST_P(Operations, ConfigIsConditionalOnTheEtag) {
    // With no version there is no If-None-Match, and an empty version sends none either; the
    // current version is sent quoted and yields nullopt, meaning not modified, while "stale"
    // fetches the config again.
    const auto config = run(api->config(token, std::nullopt));
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->version.isEmpty());
    EXPECT_FALSE(config->nodes.isEmpty());
    EXPECT_FALSE(lastHeaders().contains("if-none-match"));
    EXPECT_EQ(lastHeaders()["authorization"], "Bearer " + token.toStdString());

    EXPECT_TRUE(run(api->config(token, QString())).has_value());
    EXPECT_FALSE(lastHeaders().contains("if-none-match"));

    EXPECT_EQ(run(api->config(token, config->version)), std::nullopt);
    EXPECT_EQ(lastHeaders()["if-none-match"], "\"" + config->version.toStdString() + "\"");
    EXPECT_TRUE(run(api->config(token, QStringLiteral("stale"))).has_value());
    expectRoute();
}

TEST_P(Operations, AccountPairReportAndUpdates) {
    const AccountState state = run(api->account(token));
    ASSERT_EQ(state.devices.size(), 1);
    EXPECT_TRUE(state.devices[0].current);

    const PairCode pair = run(api->pairCode(token));
    EXPECT_FALSE(pair.code.isEmpty());
    EXPECT_GT(pair.ttl.count(), 0);

    // The Cyrillic log line checks that non-ASCII text reaches the server unchanged.
    ProblemReport report{QStringLiteral("windows"),
                         QStringLiteral("0.6.9"),
                         QStringLiteral("auto"),
                         QStringLiteral("connect"),
                         QStringLiteral("timeout"),
                         QStringLiteral("DE"),
                         QString(),
                         QStringLiteral("строка журнала")};
    run(api->report(token, report));
    const auto reports = server().reports();
    ASSERT_EQ(reports.size(), 1u);
    // The report as the server stored it must equal the client's own JSON for it.
    EXPECT_EQ(reports[0]["report"].dump(), dumpJson(report.toJson()).toStdString());

    // With no update set the answer is nullopt, and the query lists platform before build.
    EXPECT_EQ(run(api->updates(token, 21, QStringLiteral("windows"))).update, std::nullopt);
    EXPECT_EQ(lastRequest()["path"], "/v1/updates?platform=windows&build=21");
    server().setUpdate({{"file", "setup.exe"},
                        {"version", "0.7.0"},
                        {"build", 30},
                        {"create_size", 1000},
                        {"required", true}});
    // After setUpdate, create_size is expected to come back as size, and required as the required
    // flag.
    const UpdateCheck check = run(api->updates(token, 21, QStringLiteral("windows")));
    ASSERT_TRUE(check.update.has_value());
    EXPECT_EQ(check.update->build, 30);
    EXPECT_EQ(check.update->size, 1000);
    EXPECT_TRUE(check.required);
    expectRoute();
}

TEST_P(Operations, DeleteDeviceEncodesTheIdAsOneSegment) {
    // "a/b c" must become a%2Fb%20c so that the slash stays inside one path segment; no such
    // device exists, hence 404.
    const ApiException e = failure(api->deleteDevice(token, QStringLiteral("a/b c")));
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_EQ(lastRequest()["path"], "/v1/devices/a%2Fb%20c");

    run(api->deleteDevice(token, QStringLiteral("self")));
    EXPECT_EQ(lastRequest()["method"], "DELETE");
    // The device is gone, and with it the token.
    const ApiException signedOut = failure(api->account(token));
    EXPECT_EQ(signedOut.statusCode(), 401);
    EXPECT_EQ(signedOut.error(), QStringLiteral("unauthorized"));
    expectRoute();
}

TEST_P(Operations, SuccessWithoutAnObjectIsAFormatError) {
    // A 200 whose body is [1] is not an object and must raise FormatException.
    server().addFault("status,path=/v1/account,status=200,body=[1]");
    EXPECT_THROW(run(api->account(token)), FormatException);
    server().clearFaults();
    server().addFault("status,path=/v1/pair,status=200");
    // An empty pairing answer counts as an empty object: no code.
    EXPECT_THROW(run(api->pairCode(token)), FormatException);
    server().clearFaults();
}

// Test names take the route name from apiPathName.
INSTANTIATE_TEST_SUITE_P(BothRoutes, Operations, ::testing::Values(ApiPath::direct, ApiPath::cdn),
                         [](const auto& info) { return apiPathName(info.param).toStdString(); });

}  // namespace
}  // namespace nolvara::testing
