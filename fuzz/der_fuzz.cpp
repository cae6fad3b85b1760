// libFuzzer target: the DER walk to the SubjectPublicKeyInfo and the pin check on arbitrary
// bytes. Any input must end in a range inside the data or a FormatException.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/pin.h"
#include "base/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolvara;
    const QByteArrayView der(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const QByteArray key = spki(der);
        // The key is a slice of the input that starts with a SEQUENCE tag.
        if (key.isEmpty() || static_cast<quint8>(key[0]) != 0x30 || key.size() > der.size()) {
            std::abort();
        }
    } catch (const FormatException&) {
    }
    for (qsizetype offset = 0; offset < der.size() && offset < 64; ++offset) {
        try {
            const TlvRange range = _tlv(der, offset);
            if (range.start < offset || range.end < range.start || range.end > der.size()) {
                std::abort();
            }
        } catch (const FormatException&) {
        }
    }
    (void)pinAccepts(QStringLiteral("AAAA"), der);
    return 0;
}
