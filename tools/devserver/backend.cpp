#include "backend.h"

#include <QByteArray>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/build_settings.h"
#include "base/crypto.h"
#include "catalog.h"

namespace nolvara::devserver {

namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::system_clock;

// Both files sit inside dataDir_ next to installers; plainFileName refuses these two names, so
// neither can be served as a download or named as an offer file.
constexpr const char* kStateFile = "state.json";
constexpr const char* kOfferFile = "update.json";
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

ApiResponse jsonResponse(int status, Json body) {
    ApiResponse response;
    response.status = status;
    response.json = std::move(body);
    return response;
}

// Each of the 16 random bytes picks one alphabet character by remainder, giving exactly the
// 16-character form that normalizeCode accepts.
std::string randomCode() {
    std::string bytes = randomBytes(16);
    std::string code;
    for (unsigned char b : bytes)
        code.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);
    return code;
}

// Expects a 16-character code. For example, "ABCDEFGHIJKLMNOP" becomes "ABCD-EFGH-IJKL-MNOP".
std::string grouped(const std::string& code) {
    return code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8, 4) + "-" +
           code.substr(12, 4);
}

// Builds a random version-4 UUID. Byte 6 gets a high nibble of 4, and byte 8 gets its top two bits
// set to 10. The 32 hex digits are then split 8-4-4-4-12.
std::string newUuid() {
    std::string b = randomBytes(16);
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    std::string hex = toHex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// The scheme is matched case-insensitively. A header of exactly "Bearer " (7 characters) has no
// token and is refused, as is any other scheme.
std::optional<std::string> bearerToken(const HeaderList& headers) {
    auto value = findHeader(headers, "authorization");
    if (!value || value->size() <= 7 || !equalsIgnoreCase(value->substr(0, 7), "Bearer "))
        return std::nullopt;
    return value->substr(7);
}

// Allows only letters, digits, '.', '-' and '_', with no leading dot and at most 200 characters.
// This rules out path separators, "..", hidden files and the server's own two state files.
bool plainFileName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.size() > 200)
        return false;
    if (name == kStateFile || name == kOfferFile)
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

// A JSON null counts as absent, so callers treat {"hwid": null} the same as a missing hwid.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Declared here because handle() and authorize() use it before its definition further down.
ApiResponse unauthorized();

}  // namespace

// When no message is given, the default text for the error code comes from serverMessage.
ApiResponse errorResponse(int status, const std::string& code, std::optional<std::string> message) {
    return jsonResponse(status,
                        Json{{"error", code}, {"message", message.value_or(serverMessage(code))}});
}

// Dashes and spaces are dropped and letters are upper-cased. At most one leading prefix is
// removed: the loop stops at the first one that matches. Exactly 16 characters from kCodeAlphabet
// must remain. For example, "nolvara-xxxx-xxxx-xxxx-xxxx" with valid characters reduces to 16
// characters, while a 15-character code yields nullopt.
std::optional<std::string> normalizeCode(std::string_view code) {
    std::string chars;
    for (char c : code) {
        if (c == '-' || c == ' ')
            continue;
        chars.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    for (const char* prefix : {"NOLVARA", "NOLVERA", "ORVEL"}) {
        if (chars.rfind(prefix, 0) == 0) {
            chars.erase(0, std::char_traits<char>::length(prefix));
            break;
        }
    }
    if (chars.size() != 16 || chars.find_first_not_of(kCodeAlphabet) != std::string::npos)
        return std::nullopt;
    return chars;
}

// loadState runs here, before the object can serve any request, which is why it reads state
// without taking the lock.
Backend::Backend(const KeyMaterial& keys, std::string dataDir)
    : keys_(keys), dataDir_(std::move(dataDir)), configTemplate_(defaultConfigTemplate()) {
    loadState();
}

// ---- routing ------------------------------------------------------------------------------

ApiResponse Backend::handle(const ApiRequest& request) {
    const Target target = splitTarget(request.target);
    const std::string& path = target.path;
    const std::string& method = request.method;
    auto wrongMethod = [] { return errorResponse(405, "bad_request", "Метод не поддерживается"); };
    // Bodies are parsed before the lock; everything else runs under it, so a device removed by
    // another request cannot vanish between the token check and the answer.
    Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    // Resolves the token under the lock already held, so every signed-in handler sees the caller
    // and the account in the same state.
    auto withCaller = [&](auto&& f) -> ApiResponse {
        auto caller = callerLocked(request);
        if (!caller)
            return unauthorized();
        return f(*caller);
    };

    if (path == "/v1/activate")
        return method == "POST" ? activateLocked(body) : wrongMethod();
    if (path == "/v1/config") {
        if (method != "GET")
            return wrongMethod();
        return withCaller([&](const Caller& c) { return configLocked(c, request); });
    }
    if (path == "/v1/account") {
        if (method != "GET")
            return wrongMethod();
        return withCaller([&](const Caller& c) { return accountLocked(c); });
    }
    if (path.rfind("/v1/devices/", 0) == 0) {
        if (method != "DELETE")
            return wrongMethod();
        // The id is everything after "/v1/devices/" (12 characters) and is still percent-encoded;
        // deleteDeviceLocked decodes it.
        std::string id = path.substr(12);
        return withCaller([&](const Caller& c) { return deleteDeviceLocked(c, id); });
    }
    if (path == "/v1/pair") {
        if (method != "POST")
            return wrongMethod();
        return withCaller([&](const Caller& c) { return pairLocked(c); });
    }
    if (path == "/v1/reports") {
        if (method != "POST")
            return wrongMethod();
        return withCaller([&](const Caller& c) { return reportLocked(c, request.route, body); });
    }
    if (path == "/v1/updates") {
        if (method != "GET")
            return wrongMethod();
        // The offer is the same for every caller; a token is only required to be valid.
        return withCaller([&](const Caller&) { return updatesLocked(request); });
    }
    if (path == "/v1/speed") {
        // The listener streams the measurements itself; one that arrives sealed is refused.
        return errorResponse(400, "bad_request", "Замер скорости доступен только напрямую");
    }
    return errorResponse(404, "not_found");
}

// Applies the same token check as handle(), but takes the lock itself. It returns either the
// caller or the ready 401 response.
std::variant<Caller, ApiResponse> Backend::authorize(const ApiRequest& request) {
    std::lock_guard lock(mutex_);
    if (auto caller = callerLocked(request))
        return *caller;
    return unauthorized();
}

namespace {
// The WWW-Authenticate header tells the client a bearer token is expected.
ApiResponse unauthorized() {
    ApiResponse refusal = errorResponse(401, "unauthorized");
    refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
    return refusal;
}
}  // namespace

// The token is hashed and looked up among the stored digests. The account must still exist and
// still list the device, so a token outliving its device is refused. A successful check stamps
// today's date on the device in memory only; it reaches state.json with the next save.
std::optional<Caller> Backend::callerLocked(const ApiRequest& request) {
    auto token = bearerToken(request.headers);
    if (!token)
        return std::nullopt;
    auto it = tokens_.find(toHex(sha256(*token)));
    if (it == tokens_.end())
        return std::nullopt;
    auto account = accounts_.find(it->second.accountKey);
    if (account == accounts_.end())
        return std::nullopt;
    for (Device& d : account->second.devices) {
        if (d.id == it->second.deviceId) {
            d.lastSeenOn = isoDate(system_clock::now());
            return it->second;
        }
    }
    return std::nullopt;
}

// ---- sign-in ------------------------------------------------------------------------------

Backend::Account& Backend::createAccountLocked(const std::string& key) {
    const auto now = system_clock::now();
    Account account;
    account.key = key;
    account.paidUntil = isoDateTime(now + days(30));
    const std::string group = key.substr(0, 4);
    if (group == "FULL") {
        account.deviceLimit = 3;
        for (const DemoDevice& demo : demoDevices()) {
            Device d;
            d.id = "dev-" + toHex(randomBytes(5));
            d.name = demo.name;
            d.platform = demo.platform;
            d.createdAt = isoDateTime(now - days(demo.ageDays));
            // A demo device is last seen one tenth of its age ago; for example, ageDays 40 gives a
            // date four days back.
            d.lastSeenOn = isoDate(now - days(demo.ageDays / 10));
            d.vlessUuid = newUuid();
            account.devices.push_back(d);
        }
    } else if (group == "EXPD") {
        account.status = "expired";
        account.paidUntil = isoDateTime(now - days(3));
    } else if (group == "SUSP") {
        account.status = "suspended";
    } else if (group == "TRYL") {
        account.status = "trial";
        account.deviceLimit = 1;
        account.paidUntil = isoDateTime(now + days(3));
        account.trafficUsed = 7 * kGiB / 2;
        account.trafficLimit = 10 * kGiB;
    }
    // Returns a reference to the copy stored in the map, not to the local, which has been moved
    // from.
    return accounts_[key] = std::move(account);
}

// Tokens are keyed by digest, so every entry is scanned and each token of the device is dropped.
void Backend::revokeDeviceLocked(const std::string& deviceId) {
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second.deviceId == deviceId; });
}

// Validates the body, then resolves the code and optionally removes replace_device_id. It then
// reuses a device with the same hwid or adds a new one within the limit, and issues a fresh token
// before saving state. Any refusal returns before a token is issued.
ApiResponse Backend::activateLocked(const Json& body) {
    if (!body.is_object())
        return errorResponse(400, "bad_request");
    const Json* code = member(body, "code");
    const Json* device = member(body, "device");
    if (!code || !code->is_string() || !device || !device->is_object())
        return errorResponse(400, "bad_request");
    const Json* name = member(*device, "name");
    const Json* platform = member(*device, "platform");
    const Json* hwid = member(*device, "hwid");
    const Json* replace = member(body, "replace_device_id");
    if (!name || !name->is_string() || !platform || !platform->is_string() ||
        (hwid && !hwid->is_string()) || (replace && !replace->is_string())) {
        return errorResponse(400, "bad_request");
    }
    auto key = normalizeCode(code->get<std::string>());
    if (!key)
        return errorResponse(400, "invalid_code");

    Account* account = nullptr;
    PairCode* pairing = nullptr;
    // Pairing codes are checked first, and pairLocked never issues one that equals an account key.
    // A code that is not a pairing code is itself the account key, and the account is created on
    // its first use.
    if (auto it = pairCodes_.find(*key); it != pairCodes_.end()) {
        pairing = &it->second;
        auto owner = accounts_.find(pairing->accountKey);
        // Refused when the code is spent, its steady-clock deadline has passed, or its owner
        // account was removed by reset.
        if (pairing->used || std::chrono::steady_clock::now() > pairing->expires ||
            owner == accounts_.end()) {
            return errorResponse(400, "invalid_code", "Код уже использован или истёк");
        }
        account = &owner->second;
    } else {
        auto existing = accounts_.find(*key);
        account = existing != accounts_.end() ? &existing->second : &createAccountLocked(*key);
    }

    auto& devices = account->devices;
    // The replaced device goes first, so it frees a slot before the limit check below. An unknown
    // id answers 404 before anything is removed.
    if (replace) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const Device& d) { return d.id == *replace; });
        if (it == devices.end())
            return errorResponse(404, "not_found", "Устройство не найдено");
        revokeDeviceLocked(it->id);
        devices.erase(it);
    }

    const auto now = system_clock::now();
    Device* target = nullptr;
    const std::string hwidText = hwid ? hwid->get<std::string>() : std::string();
    // An empty hwid never matches, so devices without one, including the demo devices, are never
    // taken over. A match keeps its id and creation date, and only its old tokens are revoked.
    if (!hwidText.empty()) {
        // Signing in again from the same computer takes over its old entry.
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const Device& d) { return d.hwid == hwidText; });
        if (it != devices.end()) {
            revokeDeviceLocked(it->id);
            target = &*it;
        }
    }
    if (!target) {
        // For example, a trial account with a limit of 1 and one device gets 403 plus the device
        // list, from which the client can choose a replace_device_id.
        if (static_cast<int>(devices.size()) >= account->deviceLimit) {
            ApiResponse refusal =
                errorResponse(403, "device_limit",
                              "Достигнут лимит устройств: " + std::to_string(account->deviceLimit) +
                                  ". Отключите одно из них, чтобы войти.");
            (*refusal.json)["devices"] = devicesJsonLocked(*account, std::string());
            return refusal;
        }
        Device fresh;
        fresh.id = "dev-" + toHex(randomBytes(5));
        fresh.hwid = hwidText;
        fresh.createdAt = isoDateTime(now);
        fresh.vlessUuid = newUuid();
        devices.push_back(fresh);
        // The pointer into the vector stays valid because nothing is added to devices again before
        // it is used.
        target = &devices.back();
    }
    // A pairing code is spent only by a sign-in that succeeds.
    if (pairing)
        pairing->used = true;
    target->name = name->get<std::string>();
    target->platform = platform->get<std::string>();
    target->lastSeenOn = isoDate(now);

    // The plain token is returned only in this response; only its SHA-256 hex digest is kept and
    // saved.
    const std::string token = "ndt_" + toBase64Url(randomBytes(32));
    tokens_[toHex(sha256(token))] = Caller{account->key, target->id};
    saveStateLocked();
    return jsonResponse(200, Json{{"device_id", target->id},
                                  {"device_token", token},
                                  {"account", accountJsonLocked(*account)}});
}

// ---- signed-in endpoints ------------------------------------------------------------------

ApiResponse Backend::configLocked(const Caller& caller, const ApiRequest& request) {
    // at() cannot miss here: the caller was just resolved under the same lock, which also proved
    // the account exists.
    const Account& account = accounts_.at(caller.accountKey);
    if (account.status == "expired")
        return errorResponse(402, "subscription_expired");
    if (account.status == "suspended")
        return errorResponse(403, "account_suspended");
    const Device* device = nullptr;
    for (const Device& d : account.devices) {
        if (d.id == caller.deviceId)
            device = &d;
    }

    std::optional<std::string> version;
    if (auto it = configTemplate_.find("version"); it != configTemplate_.end() && it->is_string())
        version = it->get<std::string>();
    ApiResponse response;
    // Always adds the ETag header. A weak "W/" prefix on If-None-Match is dropped before the exact
    // comparison, quotes included. For example, with version "7", both "7" and W/"7" in quotes
    // match. A header listing several tags is not split.
    auto unchanged = [&](const std::string& etag) {
        response.headers.emplace_back("ETag", etag);
        auto match = findHeader(request.headers, "if-none-match");
        if (match && match->rfind("W/", 0) == 0)
            match->erase(0, 2);
        return match == etag;
    };
    // Without a string version there is no ETag, so a verbatim document is always sent in full.
    if (configVerbatim_) {
        // A test's own document, possibly broken on purpose: sent exactly as given.
        if (version && unchanged("\"" + *version + "\"")) {
            response.status = 304;
            return response;
        }
        response.json = configTemplate_;
        return response;
    }

    // The template's device fields win; vless_uuid and dns are filled in only when missing.
    // Without an "account" key, the account's paid_until is used. Every other top-level template
    // key is copied as is.
    Json body = Json::object();
    Json deviceJson = configTemplate_.value("device", Json::object());
    if (!deviceJson.is_object())
        deviceJson = Json::object();
    if (!deviceJson.contains("vless_uuid"))
        deviceJson["vless_uuid"] = device ? device->vlessUuid : std::string();
    if (!deviceJson.contains("dns"))
        deviceJson["dns"] = {"1.1.1.1", "1.0.0.1"};
    body["device"] = std::move(deviceJson);
    body["account"] = configTemplate_.value("account", Json{{"paid_until", account.paidUntil}});
    for (const auto& [key, value] : configTemplate_.items()) {
        if (key != "version" && key != "device" && key != "account")
            body[key] = value;
    }
    // Like the real service: the version names the document's content, so it changes exactly
    // when something the device receives changes.
    if (!version)
        version = toHex(sha256(body.dump())).substr(0, 12);

    if (unchanged("\"" + *version + "\"")) {
        response.status = 304;
        return response;
    }
    Json doc = {{"version", *version}};
    for (auto& [key, value] : body.items())
        doc[key] = std::move(value);
    response.json = std::move(doc);
    return response;
}

ApiResponse Backend::accountLocked(const Caller& caller) {
    const Account& account = accounts_.at(caller.accountKey);
    return jsonResponse(200, Json{{"account", accountJsonLocked(account)},
                                  {"devices", devicesJsonLocked(account, caller.deviceId)}});
}

// The id must decode and be non-empty, and the raw text must contain no '/', so extra path
// segments answer 404. "self" means the caller's own device; removing it also revokes the caller's
// own token.
ApiResponse Backend::deleteDeviceLocked(const Caller& caller, const std::string& encodedId) {
    auto id = percentDecode(encodedId, false);
    if (!id || id->empty() || encodedId.find('/') != std::string::npos)
        return errorResponse(404, "not_found", "Устройство не найдено");
    Account& account = accounts_.at(caller.accountKey);
    const std::string wanted = *id == "self" ? caller.deviceId : *id;
    auto it = std::find_if(account.devices.begin(), account.devices.end(),
                           [&](const Device& d) { return d.id == wanted; });
    if (it == account.devices.end())
        return errorResponse(404, "not_found", "Устройство не найдено");
    revokeDeviceLocked(it->id);
    account.devices.erase(it);
    saveStateLocked();
    ApiResponse response;
    response.status = 204;
    return response;
}

// Codes are drawn until one is neither an account key nor an earlier pairing code. Pairing codes
// are not written to state.json, so they do not survive a restart.
ApiResponse Backend::pairLocked(const Caller& caller) {
    std::string code;
    do {
        code = randomCode();
    } while (accounts_.contains(code) || pairCodes_.contains(code));
    // Spent and expired codes stay on record, so they keep being refused instead of opening an
    // account of their own.
    const auto now = std::chrono::steady_clock::now();
    pairCodes_[code] = PairCode{caller.accountKey, now + std::chrono::seconds(kPairCodeTtlSeconds)};
    return jsonResponse(
        200, Json{{"code", grouped(code)}, {"expires_in", kPairCodeTtlSeconds}, {"page", "/pair"}});
}

// Reports stay in memory only. Ids come from a counter that keeps rising, and once more than 1000
// are stored, the oldest is dropped.
ApiResponse Backend::reportLocked(const Caller& caller, Route route, const Json& body) {
    if (body.is_discarded() || !body.is_object())
        return errorResponse(400, "bad_request");
    const std::string id = "r-" + std::to_string(nextReport_++);
    reports_.push_back(Json{{"id", id},
                            {"received_at", isoDateTime(system_clock::now())},
                            {"route", routeName(route)},
                            {"device_id", caller.deviceId},
                            {"report", body}});
    if (reports_.size() > 1000)
        reports_.erase(reports_.begin());
    return jsonResponse(201, Json{{"id", id}});
}

// Both platform and an integer build are required. An offer applies only to the same platform with
// a strictly higher build: an offer of build 120 is returned for build 119 but not for build 120.
ApiResponse Backend::updatesLocked(const ApiRequest& request) {
    const Target target = splitTarget(request.target);
    auto platform = target.param("platform");
    auto buildText = target.param("build");
    auto build = buildText ? parseInt(*buildText) : std::nullopt;
    if (!platform || platform->empty() || !build)
        return errorResponse(400, "bad_request");
    if (offer_ && offer_->platform == *platform && offer_->build > *build)
        return jsonResponse(200, Json{{"update", offer_->info}, {"required", offer_->required}});
    return jsonResponse(200, Json{{"update", nullptr}, {"required", false}});
}

Json Backend::accountJsonLocked(const Account& account) const {
    Json out = {{"status", account.status},
                {"paid_until", account.paidUntil},
                {"device_limit", account.deviceLimit},
                {"devices_used", account.devices.size()}};
    // Traffic fields appear only for accounts that track traffic, such as the "TRYL" profile.
    if (account.trafficUsed)
        out["traffic_used"] = *account.trafficUsed;
    if (account.trafficLimit)
        out["traffic_limit"] = *account.trafficLimit;
    return out;
}

Json Backend::devicesJsonLocked(const Account& account, const std::string& currentId) const {
    Json out = Json::array();
    for (const Device& d : account.devices) {
        out.push_back(Json{{"id", d.id},
                           {"name", d.name},
                           {"platform", d.platform},
                           {"created_at", d.createdAt},
                           {"last_seen_on", d.lastSeenOn},
                           {"current", d.id == currentId}});
    }
    return out;
}

// ---- installer files and the update offer --------------------------------------------------

std::optional<std::string> Backend::installerPath(const std::string& name) const {
    if (!plainFileName(name))
        return std::nullopt;
    std::string path = dataDir_ + "/" + name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    return path;
}

// Checks the spec, optionally creates the installer file, then hashes the file on disk and signs a
// text made of the label, platform, version, build, hex digest and size, each followed by a
// newline. The resulting info object is what updatesLocked hands out.
std::optional<Backend::Offer> Backend::buildOffer(const Json& spec, std::string& error) const {
    if (!spec.is_object()) {
        error = "an update offer is a JSON object";
        return std::nullopt;
    }
    const Json* file = member(spec, "file");
    const Json* version = member(spec, "version");
    const Json* build = member(spec, "build");
    if (!file || !file->is_string() || !plainFileName(file->get<std::string>())) {
        error = "\"file\" must be a plain file name in the data folder";
        return std::nullopt;
    }
    if (!version || !version->is_string() || !build || !build->is_number_integer()) {
        error = "\"version\" (text) and \"build\" (integer) are required";
        return std::nullopt;
    }
    Offer offer;
    offer.spec = spec;
    // Platform defaults to "windows" and required defaults to false when the spec omits them.
    offer.platform = spec.value("platform", "windows");
    offer.build = build->get<std::int64_t>();
    offer.required = spec.value("required", false);
    const std::string name = file->get<std::string>();
    const std::string path = dataDir_ + "/" + name;

    // Tests describe the installer instead of shipping one: create it when asked to.
    if (const Json* content = member(spec, "content_base64"); content && content->is_string()) {
        QByteArray bytes =
            QByteArray::fromBase64(QByteArray::fromStdString(content->get<std::string>()));
        if (!writeFileAtomically(path, std::string_view(bytes.constData(), bytes.size()))) {
            error = "cannot write " + path;
            return std::nullopt;
        }
    } else if (const Json* size = member(spec, "create_size"); size && size->is_number_integer()) {
        std::int64_t n = size->get<std::int64_t>();
        if (n < 0 || n > 512LL * 1024 * 1024) {
            error = "\"create_size\" must be 0 to 512 MiB";
            return std::nullopt;
        }
        std::string bytes;
        // The filler is the concatenation of SHA-256 digests of the running length in decimal, cut
        // to n bytes, so the same create_size always yields the same bytes and digest.
        bytes.reserve(static_cast<size_t>(n));
        while (static_cast<std::int64_t>(bytes.size()) < n)
            bytes += sha256(std::to_string(bytes.size()));
        bytes.resize(static_cast<size_t>(n));
        if (!writeFileAtomically(path, bytes)) {
            error = "cannot write " + path;
            return std::nullopt;
        }
    }

    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "no installer file " + path;
        return std::nullopt;
    }
    crypto::Sha256 digest;
    std::int64_t size = 0;
    std::vector<char> buffer(1 << 16);
    // The file is read in 64 KiB chunks; size counts the bytes actually read, so it is the size
    // the digest covers.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        digest.update(QByteArrayView(buffer.data(), static_cast<qsizetype>(got)));
        size += got;
    }
    const std::string sha = toHex(std::string(digest.final().toStdString()));
    const std::string message = std::string(settings::kUpdateLabel) + "\n" + offer.platform + "\n" +
                                version->get<std::string>() + "\n" + std::to_string(offer.build) +
                                "\n" + sha + "\n" + std::to_string(size) + "\n";
    QByteArray signature =
        crypto::ed25519Sign(QByteArrayView(keys_.updatePrivate.data(),
                                           static_cast<qsizetype>(keys_.updatePrivate.size())),
                            QByteArrayView(message.data(), static_cast<qsizetype>(message.size())));

    // The offer id is the build number, and the url defaults to /downloads/ followed by the file
    // name.
    offer.info = Json{{"id", offer.build},
                      {"platform", offer.platform},
                      {"version", version->get<std::string>()},
                      {"build", offer.build},
                      {"mandatory", offer.required},
                      {"notes", spec.value("notes", "")},
                      {"size", size},
                      {"sha256", sha},
                      {"signature", signature.toBase64().toStdString()},
                      {"url", spec.value("url", "/downloads/" + name)}};
    // Lets a test publish a wrong digest, size or signature on purpose.
    if (const Json* overrides = member(spec, "override"); overrides && overrides->is_object()) {
        for (const auto& [key, value] : overrides->items())
            offer.info[key] = value;
    }
    return offer;
}

// buildOffer runs before the lock is taken, because it may write and hash a large file. The full
// spec is stored, including any create keys, which loadState strips on reload.
ApiResponse Backend::setUpdateOffer(const Json& spec) {
    std::string error;
    auto offer = buildOffer(spec, error);
    if (!offer)
        return errorResponse(400, "bad_request", error);
    std::lock_guard lock(mutex_);
    offer_ = std::move(offer);
    // A failed write keeps the offer in memory for this run; it is only reported.
    if (!writeFileAtomically(dataDir_ + "/" + kOfferFile, offer_->spec.dump(2)))
        std::fprintf(stderr, "devserver: cannot store the update offer\n");
    return jsonResponse(200, Json{{"update", offer_->info}, {"required", offer_->required}});
}

void Backend::clearUpdateOffer() {
    std::lock_guard lock(mutex_);
    offer_.reset();
    std::error_code ec;
    fs::remove(dataDir_ + "/" + kOfferFile, ec);
}

// With verbatim set, configLocked sends the document unchanged instead of filling in device,
// account and version.
ApiResponse Backend::setConfigTemplate(const Json& doc, bool verbatim) {
    if (!doc.is_object())
        return errorResponse(400, "bad_request", "the settings document is a JSON object");
    std::lock_guard lock(mutex_);
    configTemplate_ = doc;
    configVerbatim_ = verbatim;
    return jsonResponse(200, Json{{"ok", true}});
}

void Backend::resetConfigTemplate() {
    std::lock_guard lock(mutex_);
    configTemplate_ = defaultConfigTemplate();
    configVerbatim_ = false;
}

// Builds the same body a client sends to /v1/activate, with default name and platform, and runs
// the real sign-in path under the lock.
ApiResponse Backend::adminSignIn(const Json& body) {
    if (!body.is_object() || !body.contains("code"))
        return errorResponse(400, "bad_request", "\"code\" is required");
    Json device = {{"name", body.value("name", "Test device")},
                   {"platform", body.value("platform", "windows")}};
    if (body.contains("hwid"))
        device["hwid"] = body["hwid"];
    Json request = {{"code", body["code"]}, {"device", device}};
    if (body.contains("replace_device_id"))
        request["replace_device_id"] = body["replace_device_id"];
    std::lock_guard lock(mutex_);
    return activateLocked(request);
}

// Each account is listed with its key in grouped form and its devices, none of them marked
// current.
Json Backend::accounts() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& [key, account] : accounts_) {
        Json entry = accountJsonLocked(account);
        entry["code"] = grouped(key);
        entry["devices"] = devicesJsonLocked(account, std::string());
        out.push_back(std::move(entry));
    }
    return out;
}

Json Backend::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

// Clears all in-memory state and deletes both state files; installer files in dataDir_ stay.
void Backend::reset() {
    std::lock_guard lock(mutex_);
    accounts_.clear();
    tokens_.clear();
    pairCodes_.clear();
    reports_ = Json::array();
    configTemplate_ = defaultConfigTemplate();
    configVerbatim_ = false;
    offer_.reset();
    std::error_code ec;
    fs::remove(dataDir_ + "/" + kOfferFile, ec);
    fs::remove(dataDir_ + "/" + kStateFile, ec);
}

// ---- persistence --------------------------------------------------------------------------

void Backend::loadState() {
    const std::string statePath = dataDir_ + "/" + kStateFile;
    if (auto text = readFile(statePath)) {
        // Any missing or mistyped field throws from at() or get(). The whole file is then dropped
        // together with any accounts already read, and it is renamed to .broken.
        Json state = Json::parse(*text, nullptr, false);
        try {
            if (state.is_discarded() || !state.is_object())
                throw std::runtime_error("not a JSON object");
            for (const Json& a : state.at("accounts")) {
                Account account;
                account.key = a.at("key").get<std::string>();
                account.status = a.at("status").get<std::string>();
                account.paidUntil = a.at("paid_until").get<std::string>();
                account.deviceLimit = a.at("device_limit").get<int>();
                if (a.contains("traffic_used"))
                    account.trafficUsed = a["traffic_used"].get<std::int64_t>();
                if (a.contains("traffic_limit"))
                    account.trafficLimit = a["traffic_limit"].get<std::int64_t>();
                for (const Json& d : a.at("devices")) {
                    account.devices.push_back(
                        Device{d.at("id").get<std::string>(), d.at("name").get<std::string>(),
                               d.at("platform").get<std::string>(), d.at("hwid").get<std::string>(),
                               d.at("created_at").get<std::string>(),
                               d.at("last_seen_on").get<std::string>(),
                               d.at("vless_uuid").get<std::string>()});
                }
                accounts_[account.key] = std::move(account);
            }
            for (const auto& [digest, t] : state.at("tokens").items()) {
                tokens_[digest] =
                    Caller{t.at("account").get<std::string>(), t.at("device").get<std::string>()};
            }
        } catch (const std::exception& e) {
            // Keep the unreadable file for inspection rather than overwriting it.
            std::fprintf(stderr, "devserver: ignoring %s (%s); kept as %s.broken\n",
                         statePath.c_str(), e.what(), kStateFile);
            accounts_.clear();
            tokens_.clear();
            std::error_code ec;
            fs::rename(statePath, statePath + ".broken", ec);
        }
    }
    // The offer is rebuilt from the stored spec, so the digest and signature are computed again
    // from the installer now on disk. If that file is gone, the offer is dropped with a message.
    if (auto text = readFile(dataDir_ + "/" + kOfferFile)) {
        Json spec = Json::parse(*text, nullptr, false);
        std::string error;
        // Written by us; "create" keys already did their work when the offer was set.
        if (!spec.is_discarded() && spec.is_object()) {
            spec.erase("content_base64");
            spec.erase("create_size");
        }
        if (auto offer = buildOffer(spec, error))
            offer_ = std::move(offer);
        else
            std::fprintf(stderr, "devserver: ignoring the stored update offer: %s\n",
                         error.c_str());
    }
}

// Rewrites the whole file on each call. Pairing codes, reports and the template are not included,
// and the offer has its own file.
void Backend::saveStateLocked() {
    Json accounts = Json::array();
    for (const auto& [key, a] : accounts_) {
        Json devices = Json::array();
        for (const Device& d : a.devices) {
            devices.push_back(Json{{"id", d.id},
                                   {"name", d.name},
                                   {"platform", d.platform},
                                   {"hwid", d.hwid},
                                   {"created_at", d.createdAt},
                                   {"last_seen_on", d.lastSeenOn},
                                   {"vless_uuid", d.vlessUuid}});
        }
        Json entry = {{"key", a.key},
                      {"status", a.status},
                      {"paid_until", a.paidUntil},
                      {"device_limit", a.deviceLimit},
                      {"devices", std::move(devices)}};
        if (a.trafficUsed)
            entry["traffic_used"] = *a.trafficUsed;
        if (a.trafficLimit)
            entry["traffic_limit"] = *a.trafficLimit;
        accounts.push_back(std::move(entry));
    }
    // Only digests of the tokens are kept on disk.
    Json tokens = Json::object();
    for (const auto& [digest, caller] : tokens_)
        tokens[digest] = {{"account", caller.accountKey}, {"device", caller.deviceId}};
    Json state = {{"accounts", std::move(accounts)}, {"tokens", std::move(tokens)}};
    if (!writeFileAtomically(dataDir_ + "/" + kStateFile, state.dump(2)))
        std::fprintf(stderr, "devserver: cannot store the server state\n");
}

}  // namespace nolvara::devserver
