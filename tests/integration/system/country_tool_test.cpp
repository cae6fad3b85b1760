/*
 * Runs the built tool binary with the "country" subcommand and checks its exit code and standard
 * output for each argument list. The cases show that a region of "de" wins over the time zone and
 * a region of "001" falls back to the time zone's country. Exit 1 with no output means no country
 * was found, and exit 2 means a missing option value or an unknown option.
 */
#include <gtest/gtest.h>

#include "base/process.h"
#include "unit/system/task_result.h"

using namespace nolvara;

namespace {
QStringList words(std::initializer_list<const char*> items) {
    QStringList list;
    for (const char* item : items) {
        list.append(QString::fromUtf8(item));
    }
    return list;
}
}  // namespace

TEST(CountryTool, PrintsTheCombinedCountryOrNothing) {
    struct Case {
        QStringList args;
        int exitCode;
        QByteArray output;
    } cases[] = {
        {words({"country", "--region", "de", "--timezone", "Russian Standard Time"}), 0, "DE\n"},
        {words({"country", "--timezone", "China Standard Time", "--region", "001"}), 0, "CN\n"},
        {words({"country", "--timezone", "Belarus Standard Time"}), 1, ""},
        {words({"country"}), 1, ""},
        {words({"country", "--region"}), 2, ""},
        {words({"country", "--zone", "UTC"}), 2, ""},
    };
    for (const auto& c : cases) {
        const auto result =
            test_support::finish(runProcess(QStringLiteral(NOLVARA_TOOL_PATH), c.args));
        ASSERT_TRUE(result.started);
        // The joined argument list labels each failing row, since every case runs inside one test.
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(result.standardOutput, c.output) << c.args.join(QLatin1Char(' ')).toStdString();
    }
}
