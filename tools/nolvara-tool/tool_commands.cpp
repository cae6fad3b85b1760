/*
 * Keeps a table from command name to usage line and handler, filled by static Registration objects
 * in the command files before main runs. run looks up the first argument, hands the rest to the
 * handler and returns its exit code. out() and err() are shared buffered streams on standard
 * output and error, and run flushes both after the handler so no text is lost at exit.
 */
#include "tool_commands.h"

#include <QFile>
#include <cstdio>
#include <map>

namespace nolvara::tool {

namespace {

struct Entry {
    QString usage;
    Command command;
};

// A function-local static, so Registration objects built during other files' static initialization
// find the table constructed whatever the order.
std::map<QString, Entry>& table() {
    static std::map<QString, Entry> commands;
    return commands;
}

// Lists every registered usage line in std::map order, that is alphabetically by name, and returns
// 2 like usageError.
int usage() {
    err() << "usage: nolvara-tool COMMAND [ARGS...]\n";
    for (const auto& [name, entry] : table()) {
        err() << "  nolvara-tool " << entry.usage << '\n';
    }
    err().flush();
    return 2;
}

}  // namespace

Registration::Registration(const char* name, const char* usage, Command command) {
    // Registering a name twice keeps only the later entry.
    table()[QString::fromUtf8(name)] = Entry{QString::fromUtf8(usage), std::move(command)};
}

QTextStream& out() {
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& err() {
    static QTextStream stream(stderr);
    return stream;
}

int usageError(const QString& command) {
    const auto it = table().find(command);
    // A name not in the table is printed as given, with no usage text.
    err() << "usage: nolvara-tool " << (it == table().end() ? command : it->second.usage) << '\n';
    err().flush();
    return 2;
}

QByteArray readStdin() {
    QFile in;
    // If standard input cannot be opened, the result is empty, the same as empty input.
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        return {};
    }
    return in.readAll();
}

int run(const QStringList& args) {
    if (args.isEmpty()) {
        return usage();
    }
    const auto it = table().find(args.first());
    if (it == table().end()) {
        return usage();
    }
    const int code = it->second.command(args.mid(1));
    out().flush();
    err().flush();
    return code;
}

}  // namespace nolvara::tool
