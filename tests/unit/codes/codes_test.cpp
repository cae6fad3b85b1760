/*
 * Checks how activation codes are reduced from typed text and read from scans or links. Each row
 * of the first table checks codeChars, isCompleteCode, formatCodeGroups and fullCode against the
 * same input. The scan table lists inputs that yield the one full code or nothing.
 */
#include <gtest/gtest.h>

#include "system/codes.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

using namespace nolvara;

namespace {

// Builds QStrings from the UTF-8 literals, so Cyrillic, ß and full-width letters in the tables
// keep their code points.
QString u(const char* text) {
    return QString::fromUtf8(text);
}

}  // namespace

TEST(Codes, ReduceAnyInputToTheCodeCharacters) {
    const struct {
        const char* text;
        const char* chars;
        // True in the rows that reduce to exactly sixteen code characters.
        bool complete;
        const char* grouped;
    } cases[] = {
        {"nolvara-abcd-efgh-jkmn-pqrs", "ABCDEFGHJKMNPQRS", true, "ABCD-EFGH-JKMN-PQRS"},
        {"ORVEL ABCD EFGH JKMN PQRS", "ABCDEFGHJKMNPQRS", true, "ABCD-EFGH-JKMN-PQRS"},
        {"Nolvera:ABCD_EFGH/JKMN.PQRS", "ABCDEFGHJKMNPQRS", true, "ABCD-EFGH-JKMN-PQRS"},
        {"ABCDEFGHJKMNPQRS2345", "ABCDEFGHJKMNPQRS", true, "ABCD-EFGH-JKMN-PQRS"},
        {"ABCD-EFGH-JKMN-PQR1", "ABCDEFGHJKMNPQR", false, "ABCD-EFGH-JKMN-PQR"},
        {"I0O1 ABCD", "ABCD", false, "ABCD"},
        {"ABCDEF", "ABCDEF", false, "ABCD-EF"},
        {"", "", false, ""},
        {"---", "", false, ""},
        // only one prefix is dropped, and only at the start
        {"NOLVARA-NOLVERA-ABCD", "NLVERAABCD", false, "NLVE-RAAB-CD"},
        {"ABCD NOLVARA", "ABCDNLVARA", false, "ABCD-NLVA-RA"},
        {"ORVELNOLVARAABCD", "NLVARAABCD", false, "NLVA-RAAB-CD"},
        // upper-casing uses the full mappings: ß becomes SS; other scripts are dropped
        {"ßabcd", "SSABCD", false, "SSAB-CD"},
        {"код АВСD", "D", false, "D"},
        {"ＡＢＣＤ abcd", "ABCD", false, "ABCD"},
    };
    // Leading prefixes and non-code characters are dropped. The rows show at most sixteen
    // characters kept, grouped in fours by dashes.
    for (const auto& c : cases) {
        const QString text = u(c.text);
        EXPECT_EQ(codeChars(text), u(c.chars)) << c.text;
        EXPECT_EQ(isCompleteCode(text), c.complete) << c.text;
        EXPECT_EQ(formatCodeGroups(text), u(c.grouped)) << c.text;
        // fullCode puts NOLVARA- before the grouped form in every row, even for empty input, where
        // only the prefix remains.
        EXPECT_EQ(fullCode(text), u("NOLVARA-") + u(c.grouped)) << c.text;
    }
    // Sixteen characters give 8 for the prefix, 16 for the code and 3 dashes: 27.
    EXPECT_EQ(fullCode(u("abcdefghjkmnpqrs")).size(), 27);
}

// Scanning is stricter than typing. The code must stand alone or sit in a code parameter or
// fragment, with dashes only at group borders, no blanks, and percent escapes that decode.
TEST(Codes, ScanAcceptsCodesAndLinksThatCarryThem) {
    const char* full = "NOLVARA-ABCD-EFGH-JKMN-PQRS";
    const struct {
        const char* text;
        const char* expected;  // nullptr: none
    } cases[] = {
        {"ABCD-EFGH-JKMN-PQRS", full},
        {"  abcdefghjkmnpqrs\n", full},
        {"nolvara-ABCD-EFGH-JKMN-PQRS", full},
        {"NOLVERAABCD-EFGHJKMN-PQRS", full},
        {"orvel-abcd-efgh-jkmn-pqrs", full},
        {"https://t.me/nolvara_bot?start=x&code=ABCDEFGHJKMNPQRS", full},
        {"nolvara://signin?code=%20abcd-efgh-jkmn-pqrs+", full},
        {"https://example.com/pair#ABCD-EFGH-JKMN-PQRS", full},
        {"https://example.com/pair#NOLVARA%2DABCD-EFGH-JKMN-PQRS", full},
        {"https://example.com/pair?code=ABCD-EFGH-JKMN-PQRS#junk", full},
        {"https://example.com/pair?x=1#ABCD-EFGH-JKMN-PQRS", full},
        // a "code" parameter wins over the fragment, even when it is wrong
        {"https://example.com/pair?code=nope#ABCD-EFGH-JKMN-PQRS", nullptr},
        {"https://example.com/pair#ABCD-EFGH-JKMN-PQR%zz", nullptr},
        {"https://example.com/pair#ABCD-EFGH-JKMN-PQRS%", nullptr},
        {"https://example.com/pair?x=%e2%28#ABCD-EFGH-JKMN-PQRS", nullptr},
        {"https://example.com/pair?x=%G1#ABCD-EFGH-JKMN-PQRS", nullptr},
        {"https://example.com/pair", nullptr},
        {"hello", nullptr},
        {"ABCD-EFGH-JKMN-PQR", nullptr},
        {"ABCD-EFGH-JKMN-PQR1", nullptr},  // matches the pattern, but 1 is no code character
        {"ABCD-EFGH-JKMN-PQRO", nullptr},
        {"ABCD EFGH JKMN PQRS", nullptr},  // blanks are for typing, not for scanning
        {"ABCD--EFGH-JKMN-PQRS", nullptr},
        {"ABCD-EFGH-JKMN-PQRS-", nullptr},
        {"NOLVARA--ABCD-EFGH-JKMN-PQRS", nullptr},
        {"X-ABCD-EFGH-JKMN-PQRS", nullptr},
        {"ABCD-EFGH-JKMN-PQRS-TUVW", nullptr},
        {"ABCD-EFGH-JKMN-PQRſ", nullptr},  // case folding stays within ASCII
        {"", nullptr},
    };
    // Each row expects either the one full code or nullptr, meaning the input is rejected.
    for (const auto& c : cases) {
        const auto code = codeFromScan(u(c.text));
        if (c.expected == nullptr) {
            // On failure the message shows what was wrongly accepted.
            EXPECT_FALSE(code.has_value())
                << c.text << " -> " << code.value_or(QString()).toStdString();
        } else {
            EXPECT_EQ(code.value_or(u("(none)")), u(c.expected)) << c.text;
        }
    }
}
