/*
 * Converts a domain name to its ASCII form. The whole name is first lower-cased by Unicode default
 * rules, with the capital sigma resolved from its context. The name is then split on "." only. A
 * label that is entirely ASCII is kept as it is; any other label becomes "xn--" followed by its
 * Punycode encoding. Empty labels and a trailing dot are kept.
 */
#include "system/domains.h"

#include <QChar>
#include <QStringList>
#include <algorithm>
#include <string>

namespace nolvara {

namespace {

// Code points with the Other_Lowercase or Other_Uppercase property: cased although their general
// category is not a cased-letter one.
constexpr char32_t kOtherCased[][2] = {
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},
    {0x02E0, 0x02E4},   {0x0345, 0x0345},   {0x037A, 0x037A},   {0x1D2C, 0x1D6A},
    {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},
    {0x2090, 0x209C},   {0x2160, 0x217F},   {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},
    {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},
    {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
    {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};

// Word_Break MidLetter, MidNumLet and Single_Quote: case-ignorable whatever their category.
constexpr char32_t kMidWord[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                 0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};

// A code point is cased when Qt reports it as a lowercase, uppercase or titlecase letter, or when
// it falls inside one of the kOtherCased ranges; the results follow the Unicode version Qt ships.
bool isCased(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Letter_Lowercase:
        case QChar::Letter_Uppercase:
        case QChar::Letter_Titlecase:
            return true;
        default:
            break;
    }
    return std::any_of(std::begin(kOtherCased), std::end(kOtherCased),
                       [c](const char32_t(&r)[2]) { return c >= r[0] && c <= r[1]; });
}

// Covers nonspacing and enclosing marks, format characters, modifier letters and modifier symbols,
// plus the kMidWord list.
bool isCaseIgnorable(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_Enclosing:
        case QChar::Other_Format:
        case QChar::Letter_Modifier:
        case QChar::Symbol_Modifier:
            return true;
        default:
            break;
    }
    return std::find(std::begin(kMidWord), std::end(kMidWord), c) != std::end(kMidWord);
}

// Code points of UTF-16 text; a lone surrogate stands for itself.
std::u32string codePoints(QStringView text) {
    std::u32string out;
    out.reserve(size_t(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Only a high surrogate directly followed by a low one forms a pair. Every other unit,
        // including a lone surrogate, is taken as a code point of at most 0xFFFF, which keeps
        // unicodeLower's one-unit-per-code-point count correct.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.push_back(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        } else {
            out.push_back(c.unicode());
        }
    }
    return out;
}

// The Final_Sigma condition for the capital sigma at `i`: a cased letter before it and none
// after it, looking past case-ignorable characters on both sides.
bool isFinalSigma(const std::u32string& cps, size_t i) {
    bool casedBefore = false;
    // Walks backwards; the "k-- > 0" form skips the loop body when the sigma is first.
    for (size_t k = i; k-- > 0;) {
        if (isCased(cps[k])) {
            casedBefore = true;
            break;
        }
        if (!isCaseIgnorable(cps[k])) {
            break;
        }
    }
    if (!casedBefore) {
        return false;
    }
    // A cased letter after the sigma, even behind marks or apostrophes, makes it non-final.
    for (size_t k = i + 1; k < cps.size(); ++k) {
        if (isCased(cps[k])) {
            return false;
        }
        if (!isCaseIgnorable(cps[k])) {
            break;
        }
    }
    return true;
}

// Unicode default lower-casing. QString::toLower applies the full mappings but no context, so
// the capital sigma, whose lower case depends on its place in the word, is handled here.
QString unicodeLower(const QString& text) {
    constexpr char16_t kCapitalSigma = 0x03A3;
    // Without a capital sigma the context-free mapping is already complete.
    if (!text.contains(QChar(kCapitalSigma))) {
        return text.toLower();
    }
    const std::u32string cps = codePoints(text);
    QString out;
    out.reserve(text.size());
    qsizetype unit = 0;     // UTF-16 position of code point `cp`
    qsizetype runFrom = 0;  // start of the text not yet lower-cased
    for (size_t cp = 0; cp < cps.size(); ++cp) {
        // In "ΟΔΟΣ" the last Σ has Ο before it and nothing after it, so it becomes ς. In "ΣΑ"
        // nothing cased precedes the Σ, so it becomes σ.
        if (cps[cp] == kCapitalSigma) {
            out.append(QStringView(text).mid(runFrom, unit - runFrom).toString().toLower());
            out.append(QChar(isFinalSigma(cps, cp) ? char16_t(0x03C2) : char16_t(0x03C3)));
            // U+03A3 is a single UTF-16 unit, so the untouched text resumes one unit later.
            runFrom = unit + 1;
        }
        unit += cps[cp] > 0xFFFF ? 2 : 1;
    }
    out.append(QStringView(text).mid(runFrom).toString().toLower());
    return out;
}

// Digit values 0 to 25 map to "a" to "z", and 26 to 35 map to "0" to "9".
char punycodeDigit(quint64 d) {
    return d < 26 ? char('a' + d) : char('0' + (d - 26));
}

}  // namespace

// Encodes by RFC 3492, using its parameters. The basic code points are copied in order, followed
// by "-" if there are any. Each remaining code point is then emitted as a variable-length delta.
// For example, "bücher" gives "bcher-kva".
QString punycodeEncode(std::u32string_view input) {
    constexpr quint64 kBase = 36;
    constexpr quint64 kTMin = 1;
    constexpr quint64 kTMax = 26;
    constexpr quint64 kSkew = 38;
    constexpr quint64 kDamp = 700;
    // Computes the bias for the next delta. The first delta is divided by 700 and later ones are
    // halved, then scaled by the number of points handled so far.
    const auto adapt = [&](quint64 delta, quint64 points, bool first) {
        delta = first ? delta / kDamp : delta / 2;
        delta += delta / points;
        quint64 k = 0;
        while (delta > ((kBase - kTMin) * kTMax) / 2) {
            delta /= kBase - kTMin;
            k += kBase;
        }
        return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
    };

    std::string out;
    for (const char32_t c : input) {
        if (c < 0x80) {
            out.push_back(char(c));
        }
    }
    const quint64 basic = out.size();
    if (basic > 0) {
        out.push_back('-');
    }
    // Deltas are 64-bit: no label that fits in memory can overflow them.
    quint64 n = 0x80;
    quint64 delta = 0;
    quint64 bias = 72;
    quint64 handled = basic;
    while (handled < input.size()) {
        // m is the smallest code point at or above n; every smaller code point has already been
        // inserted.
        quint64 m = ~quint64(0);
        for (const char32_t c : input) {
            if (c >= n && c < m) {
                m = c;
            }
        }
        // Raising n by one passes over handled+1 insertion positions.
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : input) {
            // Every basic or already handled code point that precedes the position moves the
            // insertion point by one.
            if (c < n) {
                ++delta;
            } else if (c == n) {
                quint64 q = delta;
                for (quint64 k = kBase;; k += kBase) {
                    // The threshold t is k minus the bias, clamped to the range 1 to 26. Digits
                    // below t end the number.
                    const quint64 t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
                    if (q < t) {
                        break;
                    }
                    out.push_back(punycodeDigit(t + (q - t) % (kBase - t)));
                    q = (q - t) / (kBase - t);
                }
                out.push_back(punycodeDigit(q));
                bias = adapt(delta, handled + 1, handled == basic);
                delta = 0;
                // Counts each occurrence, so the loop stops once every code point is encoded.
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    // The output holds only ASCII, so Latin-1 conversion is exact.
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}

QString domainToAscii(const QString& domain) {
    const QString lower = unicodeLower(domain);
    QString out;
    out.reserve(lower.size());
    bool first = true;
    for (const QStringView label : QStringView(lower).tokenize(u'.')) {
        if (!first) {
            out.append(u'.');
        }
        first = false;
        // A label that is already ASCII is copied unchanged, even when it starts with "xn--". For
        // example, "Bücher.DE" becomes "xn--bcher-kva.de".
        const bool ascii =
            std::all_of(label.begin(), label.end(), [](QChar c) { return c.unicode() <= 127; });
        if (ascii) {
            out.append(label);
        } else {
            out.append(QLatin1String("xn--"));
            out.append(punycodeEncode(codePoints(label)));
        }
    }
    return out;
}

}  // namespace nolvara
