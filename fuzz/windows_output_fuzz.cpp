// Output of the Windows tools and the trace page, as any bytes: no crash, and every answer keeps
// the shape its callers rely on.
#include <QRegularExpression>
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "system/country.h"
#include "system/system_commands.h"

using namespace nolvara;

// Each input, whatever its bytes, goes through every parser below, and abort() turns a badly
// shaped answer into a crash that the fuzzer keeps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Bytes that are not valid UTF-8 become replacement characters, so every parser still gets an
    // ordinary QString.
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    if (const auto name = wifiNameFrom(text)) {
        const auto blank = [](QChar c) {
            return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r');
        };
        // A name that is present must have text on one line with no space, tab or carriage return
        // at either end; front() and back() are reached only after isEmpty() is false.
        if (name->isEmpty() || name->contains(QLatin1Char('\n')) || blank(name->front()) ||
            blank(name->back())) {
            abort();
        }
    }

    for (const InstalledApp& app : appsFrom(text)) {
        // Each listed app needs equal display and file names and a quote-free name ending in .exe
        // in any letter case, and it must not be among the hidden process names.
        if (app.displayName != app.fileName ||
            !app.fileName.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) ||
            app.fileName.contains(QLatin1Char('"')) ||
            hiddenProcessNames().contains(app.fileName)) {
            abort();
        }
    }

    if (const auto hwid = hwidFrom(text)) {
        // Static, so it is compiled once for all runs; it accepts exactly 64 lower-case hex
        // digits.
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
        if (!hex.match(*hwid).hasMatch()) {
            abort();
        }
    }

    const auto region = regionFrom(text);
    if (region && region->size() != 2) {
        abort();
    }
    if (const auto country = countryFrom(text, text)) {
        // "DE" passes; "de" fails against its upper-case copy.
        if (country->size() != 2 || *country != country->toUpper()) {
            abort();
        }
    }

    for (const char* key : {"ip", "loc"}) {
        // A value found for "ip" or "loc" must be non-empty, with no space or line feed.
        if (const auto value = _field(text, QString::fromLatin1(key))) {
            if (value->isEmpty() || value->contains(QLatin1Char(' ')) ||
                value->contains(QLatin1Char('\n'))) {
                abort();
            }
        }
    }
    return 0;
}
