#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "faults.h"
#include "keys.h"
#include "util.h"

namespace nolvara::devserver {

// One API request as the backend sees it, whichever route brought it.
struct ApiRequest {
    Route route = Route::direct;
    std::string method;
    std::string target;  // the path with its query, as sent (still percent-encoded)
    HeaderList headers;
    std::string body;  // the body text; empty when there is none
};

struct ApiResponse {
    int status = 200;
    HeaderList headers;
    std::optional<Json> json;  // nothing: an empty body
};

// {"error": code, "message": the server's text} with `status`.
[[nodiscard]] ApiResponse errorResponse(int status, const std::string& code,
                                        std::optional<std::string> message = std::nullopt);

// The bearer of a valid device token.
struct Caller {
    std::string accountKey;
    std::string deviceId;
};

// The control server's state and every JSON endpoint under /v1/. Thread-safe: the listeners
// call it from their worker threads. State that a restart should keep (accounts, devices,
// token digests, the update offer) lives in the data folder.
class Backend final {
public:
    Backend(const KeyMaterial& keys, std::string dataDir);
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    [[nodiscard]] ApiResponse handle(const ApiRequest& request);

    // For the endpoints that the listener streams itself (speed measurements): the caller, or
    // the 401 answer to send.
    [[nodiscard]] std::variant<Caller, ApiResponse> authorize(const ApiRequest& request);

    // The installer file published under /downloads/NAME, when NAME is a plain file name of the
    // data folder.
    [[nodiscard]] std::optional<std::string> installerPath(const std::string& name) const;

    // Admin operations.
    [[nodiscard]] ApiResponse adminSignIn(const Json& body);
    [[nodiscard]] ApiResponse setUpdateOffer(const Json& spec);
    void clearUpdateOffer();
    // The settings document: "device" and "account" are filled in per device and "version" is
    // derived from the content unless given; `verbatim` sends the document exactly as given.
    [[nodiscard]] ApiResponse setConfigTemplate(const Json& doc, bool verbatim);
    void resetConfigTemplate();
    [[nodiscard]] Json accounts() const;
    [[nodiscard]] Json reports() const;
    void reset();
    [[nodiscard]] const std::string& dataDir() const { return dataDir_; }

    static constexpr int kPairCodeTtlSeconds = 600;

private:
    struct Device {
        std::string id;
        std::string name;
        std::string platform;
        std::string hwid;
        std::string createdAt;
        std::string lastSeenOn;
        std::string vlessUuid;
    };
    struct Account {
        std::string key;  // the 16 code characters that created it
        std::string status = "active";
        std::string paidUntil;
        int deviceLimit = 5;
        std::optional<std::int64_t> trafficUsed;
        std::optional<std::int64_t> trafficLimit;
        std::vector<Device> devices;
    };
    struct PairCode {
        std::string accountKey;
        std::chrono::steady_clock::time_point expires;
        bool used = false;
    };
    struct Offer {
        Json spec;
        Json info;  // the UpdateInfo answer
        std::string platform;
        std::int64_t build = 0;
        bool required = false;
    };

    ApiResponse activateLocked(const Json& body);
    ApiResponse configLocked(const Caller& caller, const ApiRequest& request);
    ApiResponse accountLocked(const Caller& caller);
    ApiResponse deleteDeviceLocked(const Caller& caller, const std::string& encodedId);
    ApiResponse pairLocked(const Caller& caller);
    ApiResponse reportLocked(const Caller& caller, Route route, const Json& body);
    ApiResponse updatesLocked(const ApiRequest& request);

    std::optional<Caller> callerLocked(const ApiRequest& request);
    Account& createAccountLocked(const std::string& key);
    void revokeDeviceLocked(const std::string& deviceId);
    Json accountJsonLocked(const Account& account) const;
    Json devicesJsonLocked(const Account& account, const std::string& currentId) const;
    std::optional<Offer> buildOffer(const Json& spec, std::string& error) const;
    void loadState();
    void saveStateLocked();

    KeyMaterial keys_;
    std::string dataDir_;
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, Caller> tokens_;  // SHA-256 (hex) of the token -> its device
    std::map<std::string, PairCode> pairCodes_;
    Json configTemplate_;
    bool configVerbatim_ = false;
    std::optional<Offer> offer_;
    Json reports_ = Json::array();
    std::int64_t nextReport_ = 1;
};

// The 16 characters of a sign-in code given in grouped form (an optional prefix, dashes and
// blanks allowed), or nothing when it is not a complete code.
[[nodiscard]] std::optional<std::string> normalizeCode(std::string_view code);

}  // namespace nolvara::devserver
