// nolvara-tool: the operator and support command line.
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

#include "tool_commands.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    return nolvara::tool::run(args);
}
