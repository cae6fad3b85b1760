// PowerShell output and observed addresses of the leak test, as any bytes: no crash, parsed
// resolvers are distinct addresses, and the verdicts keep the meaning the leak test dialog shows.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdlib>

#include "system/leak_test.h"
#include "vpn/addresses.h"

using namespace nolvara;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    const QStringList resolvers = resolversFrom(text);
    for (qsizetype i = 0; i < resolvers.size(); ++i) {
        if (!isIpAddress(resolvers[i]) || resolvers[i] != resolvers[i].trimmed() ||
            resolvers.indexOf(resolvers[i]) != i) {
            abort();
        }
    }

    // Lines become the sample's fields in turn, so every field sees arbitrary texts.
    const QStringList lines = text.split(QLatin1Char('\n'));
    const auto line = [&lines](qsizetype i) { return lines.value(i % lines.size()); };
    LeakSample sample;
    sample.serverIps = lines.mid(0, 3);
    if (lines.size() > 3) {
        sample.ipv4 = line(3);
    }
    if (lines.size() > 4) {
        sample.ipv6 = line(4);
    }
    sample.resolvers = lines.mid(5, 3);
    sample.localV6 = lines.mid(8);

    for (const QString& entry : lines) {
        if (!_matches(entry, {entry})) {
            abort();
        }
        if (_v6(entry) && !entry.contains(QLatin1Char(':'))) {
            abort();
        }
    }

    const LeakReport report = evaluateLeaks(sample);
    if (!(report.sample == sample) ||
        (report.ip == LeakVerdict::unknown) != !sample.ipv4.has_value() ||
        (report.dns == LeakVerdict::unknown) != sample.resolvers.isEmpty() ||
        report.ipv6 == LeakVerdict::unknown || (!sample.ipv6 && report.ipv6 != LeakVerdict::ok)) {
        abort();
    }
    return 0;
}
