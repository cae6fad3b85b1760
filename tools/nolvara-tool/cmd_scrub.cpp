// nolvara-tool scrub: the log's scrubbing of addresses and keys, for support staff who need to
// clean a log or text before passing it on.
#include <cstdio>

#include "core/app_log.h"
#include "tool_commands.h"

namespace nolvara::tool {
namespace {

const Registration scrub("scrub", "scrub  (stdin -> stdout, addresses and keys replaced)",
                         [](const QStringList& args) {
                             if (!args.isEmpty()) {
                                 return usageError(QStringLiteral("scrub"));
                             }
                             // The patterns never span a line break, so the whole text at once
                             // gives the same result as line by line.
                             const QByteArray bytes =
                                 AppLog::scrub(QString::fromUtf8(readStdin())).toUtf8();
                             std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()),
                                         stdout);
                             std::fflush(stdout);
                             return 0;
                         });

}  // namespace
}  // namespace nolvara::tool
