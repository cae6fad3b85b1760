// Country detection from given region and time zone texts, as the client combines them.
#include "system/country.h"
#include "tool_commands.h"

namespace nolvara::tool {

namespace {

// Prints the country code and exits 0, or prints nothing and exits 1 when neither source names
// a country. Either option may be left out (that source is then absent).
int countryCommand(const QStringList& args) {
    std::optional<QString> region;
    std::optional<QString> timeZone;
    for (qsizetype i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            return usageError(QStringLiteral("country"));
        }
        if (args[i] == QLatin1String("--region") && !region) {
            region = args[i + 1];
        } else if (args[i] == QLatin1String("--timezone") && !timeZone) {
            timeZone = args[i + 1];
        } else {
            return usageError(QStringLiteral("country"));
        }
    }
    const auto country = countryFrom(region, timeZone);
    if (!country) {
        return 1;
    }
    out() << *country << '\n';
    return 0;
}

const Registration countryRegistration("country", "country [--region TEXT] [--timezone TEXT]",
                                       countryCommand);

}  // namespace

}  // namespace nolvara::tool
