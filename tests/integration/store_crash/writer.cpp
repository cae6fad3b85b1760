// Writes an ever-increasing "counter" into the file store in FOLDER, printing each value once it
// is stored, until it is killed. Continues from the stored value, so runs add up.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "base/async.h"
#include "core/file_store.h"

using namespace nolvara;

namespace {

QCoro::Task<void> writeForever(FileStore& store) {
    const auto filler = co_await store.read(QStringLiteral("filler"));
    if (!filler) {
        // Some bulk, so that each write takes long enough to be interrupted half-way.
        const QString bulk(32 * 1024, QLatin1Char('x'));
        co_await store.write(QStringLiteral("filler"), bulk);
    }
    const auto stored = co_await store.read(QStringLiteral("counter"));
    for (qint64 n = stored ? stored->toLongLong() + 1 : 1;; ++n) {
        const QString value = QString::number(n);
        co_await store.write(QStringLiteral("counter"), value);
        std::printf("%lld\n", static_cast<long long>(n));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_crash_writer FOLDER\n");
        return 2;
    }
    FileStore store(QString::fromLocal8Bit(argv[1]));
    startDetached(writeForever(store), [](std::exception_ptr error) {
        std::fprintf(stderr, "%s\n", qPrintable(describe(error)));
        QCoreApplication::exit(1);
    });
    return app.exec();
}
