/*
 * Checks how errors are named and described, and how tx picks text by the current language. The
 * Lang test expects Russian at its start and sets it back at its end, so tests that run later see
 * the same language.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/errors.h"
#include "base/lang.h"

using namespace nolvara;

TEST(Errors, KindNamesAndDescriptions) {
    EXPECT_EQ(kindName(TimeoutException()), QStringLiteral("TimeoutException"));
    EXPECT_EQ(kindName(FormatException(QStringLiteral("x"))), QStringLiteral("FormatException"));
    EXPECT_EQ(kindName(std::runtime_error("x")), QStringLiteral("Exception"));
    // A thrown int is not a std::exception, yet it still gets the generic name.
    EXPECT_EQ(kindName(std::make_exception_ptr(42)), QStringLiteral("Exception"));
    EXPECT_EQ(describe(std::make_exception_ptr(FormatException(QStringLiteral("плохо")))),
              QStringLiteral("плохо"));
    EXPECT_STREQ(FormatException(QStringLiteral("ü")).what(), "\xc3\xbc");
}

TEST(Lang, TxFollowsTheCurrentLanguage) {
    EXPECT_EQ(currentLang(), Lang::ru);
    EXPECT_EQ(tx("Отмена", "Cancel"), QStringLiteral("Отмена"));
    setCurrentLang(Lang::en);
    EXPECT_EQ(tx("Отмена", "Cancel"), QStringLiteral("Cancel"));
    EXPECT_EQ(TimeoutException().message(), QStringLiteral("the operation timed out"));
    setCurrentLang(Lang::ru);
}
