// Sign-in codes and domain names from the command line.
#include "system/codes.h"
#include "system/domains.h"
#include "tool_commands.h"

namespace nolvara::tool {

namespace {

// One text gives its code characters, "true"/"false" for complete, the grouped and the full
// form, one per line; several texts give four lines each, in order. With --scan, one line per
// text: the full form of the code it carries, or an empty line, and exit 1 when any carried none.
int codeCommand(const QStringList& args) {
    const bool scan = !args.isEmpty() && args.first() == QLatin1String("--scan");
    const QStringList texts = scan ? args.mid(1) : args;
    if (texts.isEmpty()) {
        return usageError(QStringLiteral("code"));
    }
    int result = 0;
    for (const QString& text : texts) {
        if (scan) {
            const auto code = codeFromScan(text);
            out() << code.value_or(QString()) << '\n';
            if (!code) {
                result = 1;
            }
            continue;
        }
        out() << codeChars(text) << '\n'
              << (isCompleteCode(text) ? "true" : "false") << '\n'
              << formatCodeGroups(text) << '\n'
              << fullCode(text) << '\n';
    }
    return result;
}

int domainToAsciiCommand(const QStringList& args) {
    if (args.isEmpty()) {
        return usageError(QStringLiteral("domain-to-ascii"));
    }
    for (const QString& name : args) {
        out() << domainToAscii(name) << '\n';
    }
    return 0;
}

const Registration codeRegistration("code", "code [--scan] TEXT...", codeCommand);
const Registration domainRegistration("domain-to-ascii", "domain-to-ascii NAME...",
                                      domainToAsciiCommand);

}  // namespace

}  // namespace nolvara::tool
