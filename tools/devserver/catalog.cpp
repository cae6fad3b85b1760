/*
 * Builds the fixed data the development server hands out: the default settings document, Russian
 * texts for its error codes and the demo devices. The document comes from two small builders:
 * `reality` makes a node's Reality block and `node` wraps that block with the node's identity.
 * `serverMessage` and `demoDevices` each build a function-local static on their first call. Later
 * calls reuse it, and C++ makes that first initialization thread-safe.
 */
#include "catalog.h"

#include <map>

namespace nolvara::devserver {

namespace {

// One node object with the keys id, name, country, city, host and reality. The Reality block is
// moved in rather than copied, so callers can hand over a freshly built or locally adjusted block.
Json node(const char* id, const char* name, const char* country, const char* city, const char* host,
          Json reality) {
    return Json{{"id", id},     {"name", name}, {"country", country},
                {"city", city}, {"host", host}, {"reality", std::move(reality)}};
}

// Every block built here gets the same flow value and the "chrome" fingerprint. A node that needs
// something else overwrites the key afterwards, as Helsinki does below, and does not add a
// parameter here.
Json reality(int port, const char* pubkey, const char* shortId, const char* sni) {
    return Json{{"port", port}, {"pubkey", pubkey},           {"short_id", shortId},
                {"sni", sni},   {"flow", "xtls-rprx-vision"}, {"fingerprint", "chrome"}};
}

}  // namespace

Json defaultConfigTemplate() {
    // Node addresses are documentation ranges (RFC 5737): nothing ever dials them.
    Json nodes = Json::array();
    nodes.push_back(node("de-fra-1", "Frankfurt", "DE", "Франкфурт", "203.0.113.10",
                         reality(443, "YSgqWEJPJDN4NYDCkJhBzxvv-915TGM1lRRmAWZ_T0U", "06e2b035",
                                 "www.microsoft.com")));
    nodes.push_back(node(
        "nl-ams-1", "Amsterdam", "NL", "Амстердам", "203.0.113.24",
        reality(443, "62aqqJP3iFkRHg4sx2JveOWlZAhI6FLvS5VDihZhKdw", "2459a437", "www.apple.com")));
    // Kept in a variable so that its fingerprint can be replaced before `node` takes the block. It
    // is also the one full block on port 8443 instead of 443.
    Json helsinki =
        reality(8443, "cbPcB3sNkMgGhvjqO_36uP2GHSjtv1_dxzo8ADXg33o", "cf07f887", "dl.google.com");
    helsinki["fingerprint"] = "firefox";
    nodes.push_back(node("fi-hel-1", "Helsinki", "FI", "Хельсинки", "198.51.100.7", helsinki));
    // Lower-case country and only the required Reality keys: the client fills in the rest.
    nodes.push_back(node("se-sto-1", "Stockholm", "se", "Стокгольм", "198.51.100.19",
                         Json{{"pubkey", "YBiXzxtbqk4Y5ln2V3b1KjQiBFRRoVEh8z51uESNtks"},
                              {"short_id", "5daa2f50"},
                              {"sni", "www.samsung.com"}}));
    nodes.push_back(node(
        "us-nyc-1", "New York", "US", "Нью-Йорк", "198.51.100.42",
        reality(443, "yKH9I5iGv34Bwp6s4Y1vU9cXIvfJsS-pYUtfmYdIf10", "8d8aba45", "www.amazon.com")));
    nodes.push_back(node("tr-ist-1", "Istanbul", "TR", "Стамбул", "192.0.2.55",
                         reality(443, "QIPBbTbgMyGcqUrhAgAE4zjXDNwfptzlT4P1Dub0QbE", "db3275f8",
                                 "www.cloudflare.com")));
    nodes.push_back(node(
        "am-evn-1", "Yerevan", "AM", "Ереван", "192.0.2.81",
        reality(443, "YWijGVaOx8J7tyKkRQURNY8aOQiDH5dxhR1z9CkSOpY", "b5e99242", "www.bing.com")));

    // Profiles are keyed by upper-case country code plus "default". Each "direct" section can
    // carry domain names, IP ranges in CIDR form and executable names.
    Json profiles = Json::object();
    profiles["RU"] = {
        {"transport", "auto"},
        {"api_path", "direct"},
        {"direct",
         {{"domains",
           {"gosuslugi.ru", "nalog.gov.ru", "sberbank.ru", "tbank.ru", "vk.com", "yandex.ru",
            "ozon.ru", "wildberries.ru", "xn--b1aew.xn--p1ai"}},
          {"ips", {"77.88.0.0/18", "87.250.224.0/19", "5.255.255.0/24", "95.163.0.0/16"}},
          {"apps", {"1cv8.exe", "SberBank.exe"}}}}};
    // CN is the only profile whose api_path is "cdn", and it pairs that with the "xhttp"
    // transport. That makes it the profile to use when testing the CDN route for API calls.
    profiles["CN"] = {{"transport", "xhttp"},
                      {"api_path", "cdn"},
                      {"direct",
                       {{"domains", {"baidu.com", "qq.com", "taobao.com", "alipay.com"}},
                        {"ips", {"114.114.114.0/24", "223.5.5.0/24"}},
                        {"apps", {"WeChat.exe"}}}}};
    // Older servers named the transport "protocol"; keep one profile in that form.
    profiles["IR"] = {{"protocol", "reality"}, {"direct", {{"domains", {"shaparak.ir"}}}}};
    // The fallback profile carries only transport and api_path, with no direct lists.
    profiles["default"] = {{"transport", "auto"}, {"api_path", "direct"}};

    // The document has three top-level keys: nodes, xhttp and profiles.
    Json doc = Json::object();
    doc["nodes"] = std::move(nodes);
    // Settings for the xhttp transport. The padding size is given as the string range "100-1000",
    // while the other two extra values are plain integers.
    doc["xhttp"] = {{"path", "/xh-7c41e9"},
                    {"mode", "packet-up"},
                    {"extra",
                     {{"xPaddingBytes", "100-1000"},
                      {"scMaxEachPostBytes", 1000000},
                      {"scMinPostsIntervalMs", 30}}}};
    doc["profiles"] = std::move(profiles);
    return doc;
}

// The `std::less<>` comparator lets `find` take the `string_view` directly, with no temporary
// `std::string`. Any code missing from the table, including an empty one, gets the generic
// fallback text.
std::string serverMessage(std::string_view errorCode) {
    static const std::map<std::string, std::string, std::less<>> messages = {
        {"invalid_code", "Неверный код активации"},
        {"subscription_expired", "Подписка закончилась. Продлите её в Telegram-боте."},
        {"account_suspended", "Аккаунт заблокирован. Напишите в поддержку."},
        {"device_limit", "Достигнут лимит устройств"},
        {"trial_used",
         "Пробный период на этом устройстве уже использован. Оформите подписку в "
         "Telegram-боте Нолвара ВПН."},
        {"rate_limited", "Слишком много попыток. Подождите минуту."},
        {"unauthorized", "Устройство отключено от аккаунта или токен недействителен"},
        {"not_found", "Не найдено"},
        {"bad_request", "Неверный запрос"},
        {"internal", "Внутренняя ошибка сервера"},
        {"updates_off", "Обновления на сервере не настроены"},
        {"update_required",
         "Чтобы начать пробный период, обновите Нолвара ВПН до последней версии."},
    };
    auto it = messages.find(errorCode);
    return it != messages.end() ? it->second : std::string("Ошибка сервера");
}

// Three fixed entries with ages of 120, 64 and 9 days. The vector is built once and returned by
// reference, so the reference stays valid for the life of the program.
const std::vector<DemoDevice>& demoDevices() {
    static const std::vector<DemoDevice> devices = {
        {"Ноутбук Марины", "windows", 120},
        {"iPhone 14", "ios", 64},
        {"Pixel 7", "android", 9},
    };
    return devices;
}

}  // namespace nolvara::devserver
