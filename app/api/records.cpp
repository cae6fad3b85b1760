/*
 * Turns API JSON into typed records and turns request records back into JSON. parseJson measures
 * bracket nesting before nlohmann builds a value, and refuseDeep checks already built values that
 * are about to be kept or copied. Each record's fromJson wraps its object in a Reader, whose
 * getters treat absent and null keys alike, apply fallbacks, check types and integer ranges, and
 * raise FormatException naming the record and the dotted path of the field. The read* helpers are
 * shared, so nested nodes, profiles, devices and updates report their full path. The remaining
 * methods derive values from parsed records: the chosen node and profile, traffic share, QR text
 * and ping statistics.
 */
#include "api/records.h"

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/build_settings.h"
#include "base/errors.h"
#include "base/lang.h"

namespace nolvara {

namespace {

// Seconds a pairing code may live, either way; keeps "now + ttl" far from any overflow.
constexpr qint64 kMaxTtlSeconds = std::numeric_limits<qint32>::max();

// The explicit length keeps embedded NUL characters from JSON strings instead of stopping at the
// first one.
QString fromStd(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string toStd(const QString& text) {
    return text.toStdString();
}

// Static, so a Reader can point at it for an absent nested object and the reference outlives every
// such Reader.
const Json& emptyObject() {
    static const Json kEmpty = Json::object();
    return kEmpty;
}

// Names a JSON type in both languages for error messages.
struct TypeName {
    const char* ru;
    const char* en;
};
constexpr TypeName kString{"строка", "a string"};
constexpr TypeName kInteger{"целое число", "an integer"};
constexpr TypeName kNumber{"число", "a number"};
constexpr TypeName kBoolean{"логическое значение", "a boolean"};
constexpr TypeName kObject{"объект", "an object"};
constexpr TypeName kArray{"массив", "an array"};

// Iterative, so that a hostile document cannot exhaust the stack while being measured; copies
// and dumps of nlohmann values recurse, so deeper documents are refused before they happen.
bool tooDeep(const Json& value) {
    // Each entry pairs a container with its depth, and the top value counts as 1. Only structured
    // children are pushed, so scalars never take room in the vector.
    std::vector<std::pair<const Json*, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) {
            continue;
        }
        // The check runs when a container is popped, so a container one level past the limit fails
        // even when it is empty.
        if (depth > kMaxJsonDepth) {
            return true;
        }
        for (const auto& child : *node) {
            if (child.is_structured()) {
                pending.emplace_back(&child, depth + 1);
            }
        }
    }
    return false;
}

// One JSON object being read for a record. `record` names the record and `prefix` the path of
// this object inside the document, both for error messages only.
class Reader {
public:
    // A non-object value fails here, so every getter may assume object_ points at an object. With
    // a prefix such as "nodes[2].", chopped(1) drops the trailing dot, and the message names the
    // field "nodes[2]".
    Reader(const Json& value, const char* record, QString prefix)
        : record_(record), prefix_(std::move(prefix)), object_(&value) {
        if (!value.is_object()) {
            if (prefix_.isEmpty()) {
                fail(tx("ожидается объект", "expected an object"));
            }
            wrongType(prefix_.chopped(1), kObject);
        }
    }

    [[nodiscard]] const char* record() const { return record_; }
    [[nodiscard]] QString field(const char* key) const { return prefix_ + QString::fromUtf8(key); }

    // The value of a key, or nullptr when it is absent or null.
    [[nodiscard]] const Json* get(const char* key) const {
        const auto it = object_->find(key);
        if (it == object_->end() || it->is_null()) {
            return nullptr;
        }
        return &*it;
    }

    // Getters without a fallback come through here; the message carries the full path, such as
    // "device.vless_uuid".
    [[nodiscard]] const Json& require(const char* key) const {
        const Json* value = get(key);
        if (value == nullptr) {
            fail(tx("нет поля «%1»", "missing field \"%1\"").arg(field(key)));
        }
        return *value;
    }

    [[nodiscard]] QString string(const char* key) const { return asString(key, require(key)); }
    // The fallback is used only for an absent or null key; a present value of the wrong type still
    // fails.
    [[nodiscard]] QString string(const char* key, const QString& fallback) const {
        const Json* value = get(key);
        return value == nullptr ? fallback : asString(key, *value);
    }
    [[nodiscard]] std::optional<QString> optionalString(const char* key) const {
        const Json* value = get(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        return asString(key, *value);
    }

    [[nodiscard]] qint64 integer(const char* key) const { return asInteger(key, require(key)); }
    [[nodiscard]] qint64 integer(const char* key, qint64 fallback) const {
        const Json* value = get(key);
        return value == nullptr ? fallback : asInteger(key, *value);
    }
    [[nodiscard]] std::optional<qint64> optionalInteger(const char* key) const {
        const Json* value = get(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        return asInteger(key, *value);
    }
    // Reads through integer, so a missing key gives the fallback unchanged. A value such as
    // 4294967296 passes asInteger but fails here as out of range.
    [[nodiscard]] int smallInteger(const char* key, int fallback) const {
        const qint64 value = integer(key, fallback);
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            outOfRange(key);
        }
        return static_cast<int>(value);
    }

    [[nodiscard]] bool boolean(const char* key, bool fallback) const {
        const Json* value = get(key);
        if (value == nullptr) {
            return fallback;
        }
        if (!value->is_boolean()) {
            wrongType(field(key), kBoolean);
        }
        return value->get<bool>();
    }

    // Never fails: anything but an ISO 8601 string gives no date.
    [[nodiscard]] std::optional<QDateTime> date(const char* key) const {
        const Json* value = get(key);
        if (value == nullptr || !value->is_string()) {
            return std::nullopt;
        }
        return parseIsoDate(fromStd(value->get_ref<const std::string&>()));
    }

    // Absent or null reads as an empty list. An element that is not a string fails with its index,
    // e.g. "direct.ips[1]" when the reader's prefix is "direct.".
    [[nodiscard]] QStringList strings(const char* key) const {
        QStringList result;
        const Json* value = get(key);
        if (value == nullptr) {
            return result;
        }
        if (!value->is_array()) {
            wrongType(field(key), kArray);
        }
        result.reserve(static_cast<qsizetype>(value->size()));
        for (std::size_t i = 0; i < value->size(); ++i) {
            const Json& element = (*value)[i];
            if (!element.is_string()) {
                wrongType(field(key) + QStringLiteral("[%1]").arg(i), kString);
            }
            result.append(fromStd(element.get_ref<const std::string&>()));
        }
        return result;
    }

    // An optional nested object: absent or null reads as an empty object.
    [[nodiscard]] Reader object(const char* key) const {
        const Json* value = get(key);
        // A child built on emptyObject returns its fallbacks from every getter, so an optional
        // group such as "reality" reads as all defaults. Its required fields still fail as
        // missing.
        return {value == nullptr ? emptyObject() : *value, record_, nested(key)};
    }
    [[nodiscard]] Reader requiredObject(const char* key) const {
        return {require(key), record_, nested(key)};
    }

    // Calls `each(element, prefix)` for every element of an optional list of objects.
    template <typename Each>
    void objects(const char* key, Each&& each) const {
        const Json* value = get(key);
        if (value == nullptr) {
            return;
        }
        if (!value->is_array()) {
            wrongType(field(key), kArray);
        }
        for (std::size_t i = 0; i < value->size(); ++i) {
            each((*value)[i], field(key) + QStringLiteral("[%1].").arg(i));
        }
    }

    // Every error from a Reader goes through here and is prefixed with the record name and ": ".
    [[noreturn]] void fail(const QString& text) const {
        throw FormatException(QString::fromUtf8(record_) + QStringLiteral(": ") + text);
    }
    [[noreturn]] void wrongType(const QString& where, TypeName expected) const {
        fail(tx("поле «%1»: ожидается %2", "field \"%1\": expected %2")
                 .arg(where, tx(expected.ru, expected.en)));
    }
    [[noreturn]] void outOfRange(const char* key) const {
        fail(tx("поле «%1»: число вне допустимого диапазона", "field \"%1\": number out of range")
                 .arg(field(key)));
    }

private:
    [[nodiscard]] QString nested(const char* key) const { return field(key) + QLatin1Char('.'); }

    [[nodiscard]] QString asString(const char* key, const Json& value) const {
        if (!value.is_string()) {
            wrongType(field(key), kString);
        }
        return fromStd(value.get_ref<const std::string&>());
    }

    [[nodiscard]] qint64 asInteger(const char* key, const Json& value) const {
        // Non-negative integers are checked against the qint64 maximum first, so 2^63 is reported
        // as out of range instead of wrapping to a negative number. Floating-point values, even
        // 3.0, fail as not integers.
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
                outOfRange(key);
            }
            return static_cast<qint64>(number);
        }
        if (!value.is_number_integer()) {
            wrongType(field(key), kInteger);
        }
        return value.get<std::int64_t>();
    }

    const char* record_;
    QString prefix_;
    const Json* object_;
};

void refuseDeep(const Json& value, const char* record) {
    if (tooDeep(value)) {
        throw FormatException(QString::fromUtf8(record) + QStringLiteral(": ") +
                              tx("слишком глубокая вложенность JSON", "JSON nested too deeply"));
    }
}

// id and host are required. port, flow and fingerprint keep NodeConfig's defaults when "reality"
// or the key is absent. country is stored upper-cased.
NodeConfig readNode(const Json& value, const char* record, const QString& prefix) {
    const Reader in(value, record, prefix);
    NodeConfig node;
    node.id = in.string("id");
    node.name = in.string("name", {});
    node.country = in.string("country", {}).toUpper();
    node.city = in.string("city", {});
    node.host = in.string("host");
    const Reader reality = in.object("reality");
    node.port = reality.smallInteger("port", node.port);
    node.pubkey = reality.string("pubkey", {});
    node.shortId = reality.string("short_id", {});
    node.sni = reality.string("sni", {});
    node.flow = reality.string("flow", node.flow);
    node.fingerprint = reality.string("fingerprint", node.fingerprint);
    return node;
}

CountryProfile readProfile(const QString& key, const Json& value, const char* record,
                           const QString& prefix) {
    const Reader in(value, record, prefix);
    CountryProfile profile;
    profile.key = key;
    // A present "transport" key wins over "protocol" and must be a string. "protocol" is read only
    // when "transport" is absent or null, and the default stays when both are missing.
    if (in.get("transport") != nullptr) {
        profile.transport = in.string("transport");
    } else {
        profile.transport = in.string("protocol", profile.transport);
    }
    // Any api_path other than "cdn", including a missing one, means direct.
    profile.apiPath = parseApiPath(in.string("api_path", {}));
    const Reader direct = in.object("direct");
    profile.domains = direct.strings("domains");
    profile.ips = direct.strings("ips");
    profile.apps = direct.strings("apps");
    return profile;
}

std::optional<XhttpConfig> readXhttp(const Json& value, const char* record, const QString& prefix) {
    // A value that is not an object, or has no non-empty string path, gives none instead of
    // raising. Once path is usable, a wrong-typed mode or extra does raise.
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto path = value.find("path");
    if (path == value.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    const Reader in(value, record, prefix);
    XhttpConfig xhttp;
    xhttp.path = in.string("path");
    xhttp.mode = in.string("mode", xhttp.mode);
    if (const Json* extra = in.get("extra")) {
        if (!extra->is_object()) {
            in.wrongType(in.field("extra"), kObject);
        }
        // extra is copied whole into the record, and copying nlohmann values recurses, so its
        // depth is checked before the copy.
        refuseDeep(*extra, record);
        xhttp.extra = *extra;
    }
    return xhttp;
}

// device_limit and devices_used default to 0. The traffic fields stay empty when absent; an empty
// traffic_limit makes trafficShare give none.
AccountInfo readAccount(const Reader& in) {
    AccountInfo account;
    account.status = in.string("status", account.status);
    account.paidUntil = in.date("paid_until");
    account.deviceLimit = in.integer("device_limit", 0);
    account.devicesUsed = in.integer("devices_used", 0);
    account.trafficUsed = in.optionalInteger("traffic_used");
    account.trafficLimit = in.optionalInteger("traffic_limit");
    return account;
}

DeviceInfo readDevice(const Json& value, const char* record, const QString& prefix) {
    const Reader in(value, record, prefix);
    DeviceInfo device;
    device.id = in.string("id");
    device.name = in.string("name", {});
    device.platform = in.string("platform", {});
    device.createdAt = in.date("created_at");
    device.lastSeenOn = in.optionalString("last_seen_on");
    device.current = in.boolean("current", false);
    return device;
}

UpdateInfo readUpdate(const Json& value, const char* record, const QString& prefix) {
    const Reader in(value, record, prefix);
    UpdateInfo update;
    (void)in.integer("id");  // validated only
    update.platform = in.string("platform");
    update.version = in.string("version");
    update.build = in.integer("build");
    (void)in.boolean("mandatory", false);  // validated only
    update.notes = in.string("notes", {});
    update.size = in.integer("size");
    update.sha256 = in.string("sha256");
    update.signature = in.string("signature");
    update.url = in.string("url");
    return update;
}

// Whole seconds of any JSON number, truncated toward zero and clamped.
std::chrono::seconds truncatedSeconds(const Json& value) {
    if (value.is_number_unsigned()) {
        return std::chrono::seconds(
            std::min<std::uint64_t>(value.get<std::uint64_t>(), kMaxTtlSeconds));
    }
    if (value.is_number_integer()) {
        return std::chrono::seconds(
            std::clamp<std::int64_t>(value.get<std::int64_t>(), -kMaxTtlSeconds, kMaxTtlSeconds));
    }
    const double number = std::trunc(value.get<double>());
    if (std::isnan(number)) {
        return std::chrono::seconds(0);
    }
    const double bound = static_cast<double>(kMaxTtlSeconds);
    return std::chrono::seconds(static_cast<qint64>(std::clamp(number, -bound, bound)));
}

}  // namespace

Json parseJson(QByteArrayView text) {
    // Measure the nesting before nlohmann builds anything: its parser is iterative, but copying
    // or printing the result is not.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    // Quotes and backslash escapes are tracked, so brackets inside strings add no depth: "[[[" as
    // a string value counts 0 levels, and an escaped quote does not end the string.
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                throw FormatException(
                    tx("слишком глубокая вложенность JSON", "JSON nested too deeply"));
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    try {
        // Every nlohmann parse error is raised again as FormatException carrying its message.
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw FormatException(tx("неверный JSON: ", "invalid JSON: ") +
                              QString::fromUtf8(e.what()));
    }
}

// Compact output. error_handler_t::replace substitutes U+FFFD for invalid UTF-8 in strings instead
// of throwing during the dump.
QByteArray dumpJson(const Json& value) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<QDateTime> parseIsoDate(const QString& text) {
    // Extended or basic form; a time needs at least the hour; the zone is Z or ±hh[[:]mm].
    static const QRegularExpression kIso(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{4})-?([0-9]{2})-?([0-9]{2})"
                       "(?:[Tt ]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?"
                       "(?:([Zz])|([+-])([0-9]{2})(?::?([0-9]{2}))?)?)?")));
    // The anchored pattern must match the whole text, so trailing characters after the zone give
    // no date.
    const QRegularExpressionMatch match = kIso.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // Groups the match left out convert to 0, so a bare date gives midnight and a zone of just Z
    // gives offset 0.
    const auto number = [&match](int group) { return match.capturedView(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    // Only the first three fraction digits count, right-padded, as milliseconds: ",5" gives 500
    // and ".123456" gives 123.
    const QString fraction = match.captured(7).left(3).leftJustified(3, QLatin1Char('0'));
    const QTime time(number(4), number(5), number(6), fraction.toInt());
    // This catches values the pattern lets through, such as month 13 or hour 25.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    QDateTime result;
    if (match.hasCaptured(8) || match.hasCaptured(9)) {
        const int hours = number(10);
        const int minutes = number(11);
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        const int sign = match.capturedView(9) == u"-" ? -1 : 1;
        // For +03:30 the offset is 12600 s, so 10:00 in that zone becomes 06:30 UTC before
        // conversion to local time.
        const qint64 offset = sign * (hours * 3600 + minutes * 60);
        result = QDateTime(date, time, Qt::UTC).addSecs(-offset).toLocalTime();
    } else {
        // Without a zone, the time is taken as local time.
        result = QDateTime(date, time, Qt::LocalTime);
    }
    if (!result.isValid()) {
        return std::nullopt;
    }
    return result;
}

ApiPath parseApiPath(const QString& text) {
    return text == u"cdn" ? ApiPath::cdn : ApiPath::direct;
}

QString apiPathName(ApiPath path) {
    return path == ApiPath::cdn ? QStringLiteral("cdn") : QStringLiteral("direct");
}

NodeConfig NodeConfig::fromJson(const Json& object) {
    return readNode(object, "NodeConfig", {});
}

CountryProfile CountryProfile::fromJson(const QString& key, const Json& object) {
    return readProfile(key, object, "CountryProfile", {});
}

bool CountryProfile::isEmpty() const {
    return domains.isEmpty() && ips.isEmpty() && apps.isEmpty();
}

std::optional<XhttpConfig> XhttpConfig::fromJson(const Json& value) {
    return readXhttp(value, "XhttpConfig", {});
}

// Only https URLs with a non-empty host are accepted. A missing port becomes 443, and the address
// stays empty until withAddress sets it.
std::optional<XhttpServer> XhttpServer::fromUrl(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme() != u"https" || parsed.host().isEmpty()) {
        return std::nullopt;
    }
    return XhttpServer{parsed.host(), parsed.port(443), std::nullopt};
}

std::optional<XhttpServer> XhttpServer::fromUrl() {
    return fromUrl(QString::fromUtf8(settings::kCdnFrontUrl));
}

XhttpServer XhttpServer::withAddress(const QString& ip) const {
    return XhttpServer{host, port, ip};
}

VpnConfig VpnConfig::fromJson(const Json& object) {
    constexpr const char* kRecord = "VpnConfig";
    const Reader in(object, kRecord, {});
    // Checked before any field is read, because config.raw below keeps a copy of the whole
    // document and copying recurses.
    refuseDeep(object, kRecord);
    VpnConfig config;
    config.version = in.string("version", {});
    const Reader device = in.requiredObject("device");
    config.vlessUuid = device.string("vless_uuid");
    config.dns = device.strings("dns");
    // Each node gets the prefix "nodes[i].", so errors read like "nodes[0].host".
    in.objects("nodes", [&config](const Json& node, const QString& prefix) {
        config.nodes.append(readNode(node, kRecord, prefix));
    });
    // An xhttp block that readXhttp turns down leaves config.xhttp empty instead of failing the
    // config.
    if (const Json* xhttp = in.get("xhttp")) {
        config.xhttp = readXhttp(*xhttp, kRecord, in.field("xhttp") + QLatin1Char('.'));
    }
    config.paidUntil = in.object("account").date("paid_until");
    if (const Json* profiles = in.get("profiles")) {
        if (!profiles->is_object()) {
            in.wrongType(in.field("profiles"), kObject);
        }
        // Each key of "profiles" becomes the profile's key and its error prefix, e.g.
        // "profiles.default.".
        for (const auto& [key, value] : profiles->items()) {
            const QString name = fromStd(key);
            config.profiles.append(readProfile(
                name, value, kRecord, QStringLiteral("profiles.") + name + QLatin1Char('.')));
        }
    }
    config.profile = in.optionalString("profile");
    // An empty profile string counts as none, so profileFor goes on to the country.
    if (config.profile && config.profile->isEmpty()) {
        config.profile.reset();
    }
    config.raw = object;
    return config;
}

VpnConfig VpnConfig::fromJsonText(QByteArrayView text) {
    return fromJson(parseJson(text));
}

QByteArray VpnConfig::rawText() const {
    return dumpJson(raw);
}

// Falls back to the first node when id is empty or matches nothing. Gives none only when there are
// no nodes.
std::optional<NodeConfig> VpnConfig::node(const std::optional<QString>& id) const {
    if (nodes.isEmpty()) {
        return std::nullopt;
    }
    if (id) {
        for (const NodeConfig& candidate : nodes) {
            if (candidate.id == *id) {
                return candidate;
            }
        }
    }
    return nodes.first();
}

std::optional<CountryProfile> VpnConfig::findProfile(const QString& key) const {
    for (const CountryProfile& candidate : profiles) {
        if (candidate.key == key) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Tries the pinned profile, then the country's own key, then "default". A pinned key that names no
// profile is passed over rather than failing. With no pin and country "DE" but no DE entry, the
// result is the default profile, or none if that is missing too.
std::optional<CountryProfile> VpnConfig::profileFor(const std::optional<QString>& country) const {
    if (profile) {
        if (auto pinned = findProfile(*profile)) {
            return pinned;
        }
    }
    if (country) {
        if (auto own = findProfile(*country)) {
            return own;
        }
    }
    return findProfile(QStringLiteral("default"));
}

AccountInfo AccountInfo::fromJson(const Json& object) {
    return readAccount(Reader(object, "AccountInfo", {}));
}

// Example: 3 GB used of a 10 GB limit gives 0.3. Usage over the limit is clamped to 1, and a
// missing used count reads as 0.
std::optional<double> AccountInfo::trafficShare() const {
    if (!trafficLimit || *trafficLimit <= 0) {
        return std::nullopt;
    }
    const double share =
        static_cast<double>(trafficUsed.value_or(0)) / static_cast<double>(*trafficLimit);
    return std::clamp(share, 0.0, 1.0);
}

DeviceInfo DeviceInfo::fromJson(const Json& object) {
    return readDevice(object, "DeviceInfo", {});
}

QList<DeviceInfo> devicesFromJson(const Json& array) {
    constexpr const char* kRecord = "DeviceInfo";
    if (!array.is_array()) {
        throw FormatException(QString::fromUtf8(kRecord) + QStringLiteral(": ") +
                              tx("ожидается массив", "expected an array"));
    }
    QList<DeviceInfo> devices;
    for (std::size_t i = 0; i < array.size(); ++i) {
        // Each device's errors are prefixed with "[i].".
        devices.append(readDevice(array[i], kRecord, QStringLiteral("[%1].").arg(i)));
    }
    return devices;
}

AccountState AccountState::fromJson(const Json& object) {
    constexpr const char* kRecord = "AccountState";
    const Reader in(object, kRecord, {});
    AccountState state;
    // account is required here; devices is optional and reads as an empty list.
    state.account = readAccount(in.requiredObject("account"));
    in.objects("devices", [&state](const Json& device, const QString& prefix) {
        state.devices.append(readDevice(device, kRecord, prefix));
    });
    return state;
}

Activation Activation::fromJson(const Json& object) {
    const Reader in(object, "Activation", {});
    Activation activation;
    activation.deviceId = in.string("device_id");
    activation.deviceToken = in.string("device_token");
    activation.account = readAccount(in.requiredObject("account"));
    return activation;
}

// hwid and replace_device_id are written only when set, so they are left out of the body instead
// of being sent as null.
Json ActivationRequest::toJson() const {
    Json device = Json::object();
    device["name"] = toStd(deviceName);
    device["platform"] = toStd(platform);
    if (hwid) {
        device["hwid"] = toStd(*hwid);
    }
    Json body = Json::object();
    body["code"] = toStd(code);
    body["device"] = std::move(device);
    if (replaceDeviceId) {
        body["replace_device_id"] = toStd(*replaceDeviceId);
    }
    return body;
}

UpdateInfo UpdateInfo::fromJson(const Json& object) {
    return readUpdate(object, "UpdateInfo", {});
}

// The label, platform, version, build, sha256 and size are joined one per line with a trailing
// newline. Any change to this order or these separators changes the text the update signature is
// checked against.
QString UpdateInfo::signedMessage(const QString& label) const {
    const QChar lf = QLatin1Char('\n');
    return label + lf + platform + lf + version + lf + QString::number(build) + lf + sha256 + lf +
           QString::number(size) + lf;
}

QString UpdateInfo::signedMessage() const {
    return signedMessage(QString::fromUtf8(settings::kUpdateLabel));
}

UpdateCheck UpdateCheck::fromJson(const Json& object) {
    constexpr const char* kRecord = "UpdateCheck";
    const Reader in(object, kRecord, {});
    UpdateCheck check;
    // A null "update" counts as no update. A present one is read in full, and its errors carry the
    // prefix "update.".
    if (const Json* update = in.get("update")) {
        check.update = readUpdate(*update, kRecord, QStringLiteral("update."));
    }
    check.required = in.boolean("required", false);
    return check;
}

PairCode PairCode::fromJson(const Json& object) {
    // A null body is read as an empty object, so the error reports the missing code rather than a
    // missing object.
    const Reader in(object.is_null() ? emptyObject() : object, "PairCode", {});
    PairCode pair;
    pair.code = in.string("code");
    if (const Json* expiresIn = in.get("expires_in")) {
        if (!expiresIn->is_number()) {
            in.wrongType(in.field("expires_in"), kNumber);
        }
        pair.ttl = truncatedSeconds(*expiresIn);
    }
    pair.page = in.optionalString("page");
    return pair;
}

// Without a page, the QR holds just the code. Otherwise trailing slashes are trimmed from the
// front URL before the page is appended, so a front ending in "/" and the page "/pair" give the
// front without its slash, then "/pair#", then the code.
QString PairCode::qrData(const QString& cdnFrontUrl) const {
    if (!page) {
        return code;
    }
    qsizetype end = cdnFrontUrl.size();
    while (end > 0 && cdnFrontUrl.at(end - 1) == u'/') {
        --end;
    }
    return cdnFrontUrl.left(end) + *page + QLatin1Char('#') + code;
}

QString PairCode::qrData() const {
    return qrData(QString::fromUtf8(settings::kCdnFrontUrl));
}

// Missing samples are skipped, and each value is divided by 1000: samples 20000, missing and 30000
// give (20 + 30) / 2 = 25.
std::optional<double> PingResult::latency() const {
    double sum = 0;
    int count = 0;
    for (const auto& sample : samples) {
        if (sample) {
            sum += static_cast<double>(*sample) / 1000.0;
            ++count;
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    return sum / count;
}

// The percentage of missing samples: 1 missing of 4 gives 25. An empty list gives 0 instead of
// dividing by zero.
double PingResult::loss() const {
    if (samples.isEmpty()) {
        return 0;
    }
    const auto lost = std::count_if(samples.begin(), samples.end(),
                                    [](const auto& sample) { return !sample.has_value(); });
    return static_cast<double>(lost) * 100.0 / static_cast<double>(samples.size());
}

// The mean absolute difference between consecutive answered samples. Lost samples are skipped, so
// the neighbours on each side of a gap are compared: 20, lost, 30, 26 (after dividing by 1000)
// give (10 + 4) / 2 = 7. At least two answered samples are needed.
std::optional<double> PingResult::jitter() const {
    std::optional<double> previous;
    double sum = 0;
    int differences = 0;
    for (const auto& sample : samples) {
        if (!sample) {
            continue;
        }
        const double ms = static_cast<double>(*sample) / 1000.0;
        if (previous) {
            sum += std::abs(ms - *previous);
            ++differences;
        }
        previous = ms;
    }
    if (differences == 0) {
        return std::nullopt;
    }
    return sum / differences;
}

Json ProblemReport::toJson() const {
    Json body = Json::object();
    body["platform"] = toStd(platform);
    body["app_version"] = toStd(appVersion);
    body["protocol"] = toStd(protocol);
    body["stage"] = toStd(stage);
    body["error"] = toStd(error);
    body["country"] = toStd(country);
    body["node"] = toStd(node);
    body["log"] = toStd(log);
    return body;
}

// All eight fields are required strings. Braced initializers are evaluated left to right, so the
// first missing field in this order is the one reported.
ProblemReport ProblemReport::fromJson(const Json& object) {
    const Reader in(object, "ProblemReport", {});
    return ProblemReport{in.string("platform"), in.string("app_version"), in.string("protocol"),
                         in.string("stage"),    in.string("error"),       in.string("country"),
                         in.string("node"),     in.string("log")};
}

}  // namespace nolvara
