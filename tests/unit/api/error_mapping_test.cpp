/*
 * Checks how HTTP results and transport failures become ApiException values. _result passes
 * statuses below 400 through as answers and throws for the rest, taking the error code, the
 * message and the device list from the JSON body. _ioError turns a thrown exception into a refusal
 * with status 0. Messages depend on the current language, so each case runs under a LangScope for
 * Russian and for English, and the expected text is picked by that language.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/error_mapping.h"
#include "base/lang.h"

using namespace nolvara;

namespace {

// Sets the process-wide language for one scope and restores the previous one on destruction, so a
// failing expectation cannot leave a later test running in the wrong language.
class LangScope {
public:
    explicit LangScope(Lang lang) : saved_(currentLang()) { setCurrentLang(lang); }
    ~LangScope() { setCurrentLang(saved_); }

private:
    Lang saved_;
};

// Returns the ApiException that _result throws for a status. If nothing is thrown, the test is
// marked failed and a placeholder with status -1 is returned, so the caller's checks still run.
ApiException refusal(int status, std::optional<Json> json) {
    try {
        (void)_result(status, std::move(json));
    } catch (const ApiException& e) {
        return e;
    }
    ADD_FAILURE() << "status " << status << " did not fail";
    return ApiException(-1, {}, {});
}

}  // namespace

TEST(ErrorMapping, StatusesBelow400AreAnswers) {
    for (const int status : {200, 204, 304, 399}) {
        const ApiResponse response = _result(status, Json{{"a", 1}});
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(*response.json, (Json{{"a", 1}}));
    }
    // A 304 without a body leaves json empty rather than creating one.
    EXPECT_FALSE(_result(304, std::nullopt).json.has_value());
}

// The code is the body's error string, or http_<status> when that is missing or not a string. In
// Russian the message is the server's text when it is a string, otherwise the generic text with
// the status. In English it is a fixed text for known codes and the generic text for the rest.
TEST(ErrorMapping, RefusalsTakeCodeAndMessageInTheCurrentLanguage) {
    struct Case {
        int status;
        std::optional<Json> json;
        const char* code;
        const char* ru;
        const char* en;
    };
    const Json notFound = {{"error", "not_found"}, {"message", "Устройство не найдено"}};
    const std::vector<Case> cases = {
        {404, notFound, "not_found", "Устройство не найдено", "Not found"},
        {402, Json{{"error", "trial_used"}, {"message", "Пробный период уже использован"}},
         "trial_used", "Пробный период уже использован",
         "The free trial has already been used on this device. Subscribe in the Nolvara VPN "
         "Telegram bot."},
        // A code outside the table: the server's text in Russian, the generic one in English.
        {409, Json{{"error", "odd"}, {"message", "Странно"}}, "odd", "Странно",
         "Server error (409)"},
        // No message in Russian: the generic text.
        {403, Json{{"error", "account_suspended"}}, "account_suspended", "Ошибка сервера (403)",
         "Your account is suspended"},
        {500, std::nullopt, "http_500", "Ошибка сервера (500)", "Server error (500)"},
        {503, Json{{"error", 7}, {"message", 8}}, "http_503", "Ошибка сервера (503)",
         "Server error (503)"},
    };
    // Each case runs in both languages; only the message may differ between them, while the
    // status, the code and the empty device list stay the same.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        for (const Lang lang : {Lang::ru, Lang::en}) {
            LangScope scope(lang);
            const ApiException e = refusal(c.status, c.json);
            EXPECT_EQ(e.statusCode(), c.status);
            EXPECT_EQ(e.error(), QString::fromUtf8(c.code));
            EXPECT_EQ(e.message(), QString::fromUtf8(lang == Lang::en ? c.en : c.ru));
            EXPECT_TRUE(e.devices().isEmpty());
        }
    }
}

// Status 400 is the same in every row, so in English the message depends only on the code.
TEST(ErrorMapping, EveryServerCodeHasItsEnglishMessage) {
    LangScope scope(Lang::en);
    const std::vector<std::pair<const char*, const char*>> table = {
        {"invalid_code", "Invalid activation code"},
        {"subscription_expired", "Your subscription has expired"},
        {"account_suspended", "Your account is suspended"},
        {"device_limit", "Device limit reached"},
        {"rate_limited", "Too many attempts. Please wait a minute."},
        {"unauthorized", "This device is signed out or the token is invalid"},
        {"bad_request", "Invalid request"},
        {"internal", "Internal server error"},
        {"updates_off", "Updates are not configured on the server"},
        {"update_required", "To start the free trial, update Nolvara VPN to the latest version."},
    };
    for (const auto& [code, message] : table) {
        EXPECT_EQ(refusal(400, Json{{"error", code}}).message(), QString::fromUtf8(message));
    }
}

// A device_limit refusal parses the devices array. Fields absent from an entry, such as the second
// device's name or the first one's current flag, are left at their defaults.
TEST(ErrorMapping, DeviceLimitCarriesTheDevices) {
    const Json body = {{"error", "device_limit"},
                       {"devices", Json::array({{{"id", "d1"}, {"name", "Ноутбук"}},
                                                {{"id", "d2"}, {"current", true}}})}};
    const ApiException e = refusal(403, body);
    ASSERT_EQ(e.devices().size(), 2);
    EXPECT_EQ(e.devices()[0].name, QStringLiteral("Ноутбук"));
    EXPECT_TRUE(e.devices()[1].current);
    // A device list that does not parse does not turn the refusal into something else.
    const ApiException broken = refusal(403, Json{{"error", "device_limit"}, {"devices", 5}});
    EXPECT_EQ(broken.error(), QStringLiteral("device_limit"));
    EXPECT_TRUE(broken.devices().isEmpty());
}

// With no HTTP answer the status is always 0. A TLS failure maps to pin, a format failure to
// bad_response and everything else to network. Exceptions without a message mapped for their type,
// such as the runtime_error and the file-system error, get the generic network text followed by a
// colon and their own message.
TEST(ErrorMapping, FailuresWithoutAnAnswer) {
    struct Case {
        std::exception_ptr error;
        const char* code;
        const char* ru;
        const char* en;
    };
    const std::vector<Case> cases = {
        {std::make_exception_ptr(TlsException(QStringLiteral("handshake"))), "pin",
         "Сервер не прошёл проверку подлинности", "Server failed the authenticity check"},
        {std::make_exception_ptr(FormatException(QStringLiteral("json"))), "bad_response",
         "Сервер прислал непонятный ответ", "Unexpected response from the server"},
        {std::make_exception_ptr(SocketException(QStringLiteral("refused"))), "network",
         "Нет связи с сервером", "Cannot reach the server"},
        {std::make_exception_ptr(TimeoutException()), "network", "Сервер не отвечает",
         "The server is not responding"},
        {std::make_exception_ptr(HttpProtocolException(QStringLiteral("closed"))), "network",
         "Связь с сервером прервалась", "Connection to the server was interrupted"},
        {std::make_exception_ptr(std::runtime_error("disk on fire")), "network",
         "Нет связи с сервером: disk on fire", "Cannot reach the server: disk on fire"},
        {std::make_exception_ptr(FileSystemException(QStringLiteral("нет места"))), "network",
         "Нет связи с сервером: нет места", "Cannot reach the server: нет места"},
    };
    for (const auto& c : cases) {
        for (const Lang lang : {Lang::ru, Lang::en}) {
            LangScope scope(lang);
            const ApiException e = _ioError(c.error);
            SCOPED_TRACE(c.ru);
            EXPECT_EQ(e.statusCode(), 0);
            EXPECT_EQ(e.error(), QString::fromUtf8(c.code));
            EXPECT_EQ(e.message(), QString::fromUtf8(lang == Lang::en ? c.en : c.ru));
            EXPECT_TRUE(e.devices().isEmpty());
        }
    }
}
