// Address arithmetic from the command line: what a list of allowed destinations leaves blocked.
#include "tool_commands.h"
#include "vpn/addresses.h"

namespace nolvara::tool {

namespace {

int addressesExceptCommand(const QStringList& args) {
    for (const QString& line : addressesExcept(args)) {
        out() << line << '\n';
    }
    return 0;
}

const Registration addressesExceptRegistration("addresses-except", "addresses-except [ENTRY...]",
                                               addressesExceptCommand);

}  // namespace

}  // namespace nolvara::tool
