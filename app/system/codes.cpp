#include "system/codes.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

namespace nolvara {

namespace {

// Tried in this order. Each holds an O, which no code holds, so dropping one never eats a code
// character.
constexpr const char16_t* kAcceptedPrefixes[] = {u"NOLVARA", u"NOLVERA", u"ORVEL"};

bool isAsciiUpperOrDigit(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool inAlphabet(char16_t c) {
    for (const char a : kCodeAlphabet) {
        if (a != '\0' && c == char16_t(a)) {
            return true;
        }
    }
    return false;
}

// An optional prefix with an optional dash, then four groups of four letters or digits, each but
// the first optionally behind a dash. Matched on ASCII texts only, so that case folding of other
// scripts can never turn a foreign letter into a code letter.
bool matchesCodeRe(const QString& text) {
    static const QRegularExpression codeRe(
        QStringLiteral("^((NOLVARA|NOLVERA|ORVEL)-?)?[A-Z0-9]{4}(-?[A-Z0-9]{4}){3}$"),
        QRegularExpression::CaseInsensitiveOption);
    for (const QChar c : text) {
        if (c.unicode() > 127) {
            return false;
        }
    }
    return codeRe.match(text).hasMatch();
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool hasScheme(const QString& text) {
    const qsizetype colon = text.indexOf(u':');
    if (colon < 1) {
        return false;
    }
    for (qsizetype i = 0; i < colon; ++i) {
        const char16_t c = text.at(i).unicode();
        const bool alpha = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        if (!alpha &&
            (i == 0 || !((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'))) {
            return false;
        }
    }
    return true;
}

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Percent-decodes as UTF-8; none for a broken escape or bytes that are not UTF-8.
std::optional<QString> percentDecoded(QStringView text, bool plusIsSpace) {
    QByteArray bytes;
    bytes.reserve(text.size());
    qsizetype plain = 0;  // start of the run of characters copied as they are
    const auto flush = [&](qsizetype end) { bytes.append(text.mid(plain, end - plain).toUtf8()); };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'%') {
            flush(i);
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexValue(text.at(i + 1).unicode());
            const int low = hexValue(text.at(i + 2).unicode());
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            bytes.append(char(high * 16 + low));
            i += 2;
            plain = i + 1;
        } else if (c == u'+' && plusIsSpace) {
            flush(i);
            bytes.append(' ');
            plain = i + 1;
        }
    }
    flush(text.size());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return decoded;
}

// The "code" query parameter of a link, else its fragment; none when the query or the fragment
// is not properly encoded.
std::optional<QString> carriedCode(const QString& link) {
    const qsizetype hash = link.indexOf(u'#');
    const QStringView beforeFragment = QStringView(link).left(hash < 0 ? link.size() : hash);
    const QStringView fragment = hash < 0 ? QStringView() : QStringView(link).mid(hash + 1);
    const qsizetype question = beforeFragment.indexOf(u'?');
    std::optional<QString> code;
    if (question >= 0) {
        for (const QStringView pair : beforeFragment.mid(question + 1).tokenize(u'&')) {
            if (pair.isEmpty()) {
                continue;
            }
            const qsizetype equals = pair.indexOf(u'=');
            const auto key = percentDecoded(equals < 0 ? pair : pair.left(equals), true);
            const auto value =
                percentDecoded(equals < 0 ? QStringView() : pair.mid(equals + 1), true);
            if (!key || !value) {
                return std::nullopt;
            }
            if (!code && *key == QLatin1String("code")) {
                code = *value;
            }
        }
    }
    const auto decodedFragment = percentDecoded(fragment, false);
    if (!decodedFragment) {
        return std::nullopt;
    }
    return code ? code : decodedFragment;
}

}  // namespace

QString codeChars(const QString& text) {
    const QString upper = text.toUpper();
    QString reduced;
    reduced.reserve(upper.size());
    for (const QChar c : upper) {
        if (isAsciiUpperOrDigit(c.unicode())) {
            reduced.append(c);
        }
    }
    QStringView rest(reduced);
    for (const char16_t* prefix : kAcceptedPrefixes) {
        const QStringView p(prefix);
        if (rest.startsWith(p)) {
            rest = rest.mid(p.size());
            break;
        }
    }
    QString code;
    code.reserve(kCodeLength);
    for (const QChar c : rest) {
        if (code.size() == kCodeLength) {
            break;
        }
        if (inAlphabet(c.unicode())) {
            code.append(c);
        }
    }
    return code;
}

bool isCompleteCode(const QString& text) {
    return codeChars(text).size() == kCodeLength;
}

QString formatCodeGroups(const QString& text) {
    const QString code = codeChars(text);
    QString grouped;
    for (qsizetype i = 0; i < code.size(); i += 4) {
        if (i != 0) {
            grouped.append(u'-');
        }
        grouped.append(QStringView(code).mid(i, 4));
    }
    return grouped;
}

QString fullCode(const QString& text) {
    return QLatin1String(kCodePrefix) + u'-' + formatCodeGroups(text);
}

std::optional<QString> codeFromScan(const QString& text) {
    QString candidate = text.trimmed();
    if (hasScheme(candidate)) {
        const auto carried = carriedCode(candidate);
        if (!carried) {
            return std::nullopt;
        }
        candidate = carried->trimmed();
    }
    if (!matchesCodeRe(candidate) || !isCompleteCode(candidate)) {
        return std::nullopt;
    }
    return fullCode(candidate);
}

}  // namespace nolvara
