// Arbitrary bytes through every parser of the control server's JSON records. Only
// FormatException may come out of them; a parsed config must survive its own stored form.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/records.h"
#include "base/errors.h"

using namespace nolvara;

namespace {

template <typename Parse>
void tryParse(Parse&& parse) {
    try {
        parse();
    } catch (const FormatException&) {
    }
}

void everyRecord(const Json& value) {
    tryParse([&] {
        const VpnConfig config = VpnConfig::fromJson(value);
        if (!(VpnConfig::fromJsonText(config.rawText()) == config)) {
            std::abort();
        }
        (void)config.node(QStringLiteral("n1"));
        (void)config.node(std::nullopt);
        (void)config.profileFor(QStringLiteral("RU"));
    });
    tryParse([&] { (void)NodeConfig::fromJson(value); });
    tryParse([&] { (void)CountryProfile::fromJson(QStringLiteral("K"), value); });
    tryParse([&] { (void)XhttpConfig::fromJson(value); });
    tryParse([&] { (void)AccountInfo::fromJson(value).trafficShare(); });
    tryParse([&] { (void)AccountState::fromJson(value); });
    tryParse([&] { (void)DeviceInfo::fromJson(value); });
    tryParse([&] { (void)devicesFromJson(value); });
    tryParse([&] { (void)Activation::fromJson(value); });
    tryParse([&] { (void)UpdateCheck::fromJson(value); });
    tryParse([&] { (void)UpdateInfo::fromJson(value).signedMessage(); });
    tryParse([&] { (void)PairCode::fromJson(value).qrData(QStringLiteral("https://cdn//")); });
    tryParse([&] { (void)ProblemReport::fromJson(value).toJson(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(bytes);
    (void)parseIsoDate(text);
    (void)XhttpServer::fromUrl(text);
    (void)parseApiPath(text);

    Json value;
    try {
        value = parseJson(bytes);
    } catch (const FormatException&) {
        return 0;
    }
    (void)dumpJson(value);
    everyRecord(value);
    // Members one level down, so that inputs reach the nested readers without the whole frame.
    if (value.is_structured()) {
        for (const auto& member : value) {
            everyRecord(member);
        }
    }
    return 0;
}
