// Address texts: the parser, the range reader and the complement must never crash, and what they
// produce must be consistent with itself.
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdlib>

#include "vpn/addresses.h"

using namespace nolvara;
using namespace nolvara::addresses_detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    // Whatever parses must read back to the same value from its own formatting.
    if (const auto address = _parse(text)) {
        const QString formatted =
            address->v6 ? _format6(address->value) : _format4(quint32(address->value));
        const auto again = _parse(formatted);
        if (!again || again->v6 != address->v6 || again->value != address->value) {
            abort();
        }
        if (!isIpAddress(text) || isIPv4(text) == address->v6) {
            abort();
        }
    }

    // Lines are entries. The complement must hold no entry's own addresses.
    const QStringList entries = text.split(u'\n');
    QSet<QString> gapStarts;
    for (const QString& gap : addressesExcept(entries)) {
        gapStarts.insert(gap.section(u'-', 0, 0));
    }
    for (const QString& entry : entries) {
        const auto range = _range(entry.trimmed());
        if (!range) {
            continue;
        }
        const QString start = range->v6 ? _format6(range->start) : _format4(quint32(range->start));
        if (!ipInAny(start, entries) || gapStarts.contains(start)) {
            abort();
        }
    }
    return 0;
}
