// Sign-in codes and domain names from any text: no crash, and the results keep their shape.
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "system/codes.h"
#include "system/domains.h"

using namespace nolvara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    const QString chars = codeChars(text);
    if (chars.size() > kCodeLength || codeChars(chars) != chars) {
        abort();
    }
    const QString grouped = formatCodeGroups(text);
    if (codeChars(grouped) != chars || fullCode(text) != QStringLiteral("NOLVARA-") + grouped) {
        abort();
    }
    if (const auto scanned = codeFromScan(text)) {
        if (scanned->size() != 27 || !isCompleteCode(*scanned) ||
            codeFromScan(*scanned) != scanned) {
            abort();
        }
    }

    // The ASCII form is ASCII, lower case, and its own ASCII form.
    const QString ascii = domainToAscii(text);
    for (const QChar c : ascii) {
        if (c.unicode() > 127 || (c >= u'A' && c <= u'Z')) {
            abort();
        }
    }
    if (domainToAscii(ascii) != ascii) {
        abort();
    }
    return 0;
}
