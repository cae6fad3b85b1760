// Scrubbing a problem report's worth of log text: Russian lines, some with addresses and keys.
#include <benchmark/benchmark.h>

#include <QString>
#include <QStringList>

#include "core/app_log.h"

namespace {

// The size is counted in UTF-8 bytes, not QString units, because each Cyrillic letter takes two
// bytes. The ten lines repeat until the count reaches `bytes`, so the text can run over by up to
// one line.
QString realisticLog(qsizetype bytes) {
    const QStringList lines = {
        QStringLiteral("2026-01-05T09:05:03Z запуск: 0.6.9 (21), windows, страна RU, профиль ru"),
        QStringLiteral("2026-01-05T09:05:04Z подключение: reality, узел 185.12.44.7:443"),
        QStringLiteral("2026-01-05T09:05:09Z проверка туннеля не прошла: TimeoutException"),
        QStringLiteral("2026-01-05T09:05:09Z переход на запасной транспорт xhttp"),
        QStringLiteral("2026-01-05T09:05:12Z выходной адрес 2a01:4f8:c17:1a2b::1, DNS fe80::1"),
        QStringLiteral(
            "2026-01-05T09:05:12Z ключ узла q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8="),
        QStringLiteral("2026-01-05T09:05:13Z защита включена: правила брандмауэра применены"),
        QStringLiteral("2026-01-05T09:20:13Z обновление настроек: 4 узла, 3 профиля"),
        QStringLiteral("2026-01-05T09:35:13Z Wi-Fi «Дом» в списке доверенных: отключение"),
        QStringLiteral("2026-01-05T09:35:14Z токен обновлён, срок до 2026-02-05"),
    };
    QString text;
    for (qsizetype i = 0, size = 0; size < bytes; ++i) {
        const QString& line = lines[i % lines.size()];
        text += line + QLatin1Char('\n');
        // The + 1 counts the newline appended above.
        size += line.toUtf8().size() + 1;
    }
    return text;
}

void BM_Scrub1MiB(benchmark::State& state) {
    const QString text = realisticLog(1024 * 1024);
    // The text is measured once, outside the loop. SetBytesProcessed then reports throughput in
    // UTF-8 bytes of input per second.
    const auto bytes = text.toUtf8().size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(nolvara::AppLog::scrub(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_Scrub1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
