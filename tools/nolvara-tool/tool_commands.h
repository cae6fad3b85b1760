#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>
#include <functional>

namespace nolvara::tool {

// A command takes its arguments (after its name) and returns the exit code:
// 0 success, 1 a negative answer or a failed operation, 2 bad usage.
using Command = std::function<int(const QStringList& args)>;

// Each cmd_*.cpp registers its commands with a static Registration.
struct Registration {
    Registration(const char* name, const char* usage, Command command);
};

// Runs one command line (without the program name) and returns its exit code.
int run(const QStringList& args);

QTextStream& out();
QTextStream& err();

// Prints "usage: nolvara-tool " + the command's usage line to standard error; returns 2.
int usageError(const QString& command);

// Standard input, whole.
QByteArray readStdin();

}  // namespace nolvara::tool
