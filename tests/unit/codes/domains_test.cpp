#include <gtest/gtest.h>

#include "system/domains.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

using namespace nolvara;

TEST(Domains, ToAsciiLowerCasesAndEncodesNonAsciiLabels) {
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"München.DE", "xn--mnchen-3ya.de"},
        {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
        {"Example.COM", "example.com"},
        {"ü", "xn--tda"},
        {"", ""},
        {"a..b.", "a..b."},                      // empty labels stay
        {"bücher。de", "xn--bcherde-n2a0649h"},  // only the ASCII full stop separates labels
        {"ÜBER-uns.de", "xn--ber-uns-m2a.de"},
        {"😀.example", "xn--e28h.example"},  // code points, not UTF-16 units
        {"İ.tr", "xn--i-9bb.tr"},           // full lower-case mapping: i and a combining dot
        {"ΣΑΣ ΣΑΣ", "xn-- -ylbb0ecbd"},     // σας σας
        {"ΟΔΟΣ.gr", "xn--pxavbq.gr"},       // the full stop does not end the word for Σ
        {"ΟΔΟΣ", "xn--pxavbm"},             // a final Σ becomes ς
    };
    for (const auto& c : cases) {
        EXPECT_EQ(domainToAscii(QString::fromUtf8(c.name)), QString::fromUtf8(c.expected))
            << c.name;
    }
}

TEST(Domains, PunycodeMatchesTheReferenceSamples) {
    // Samples of RFC 3492, section 7.1, on their code points.
    const struct {
        std::u32string input;
        const char* expected;
    } cases[] = {
        {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639"
         U"\u0631\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
        {U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
        {U"-> $1.00 <-", "-> $1.00 <--"},
        {U"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(punycodeEncode(c.input), QString::fromUtf8(c.expected)) << c.expected;
    }
}
