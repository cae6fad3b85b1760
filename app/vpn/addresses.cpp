/*
 * Parses IPv4 and IPv6 text into unsigned integers, with IPv4 values carried in the 128-bit type
 * where the two families share code. It turns entries into inclusive start-to-end ranges by
 * masking off host bits, and formats integers back into canonical text. The public functions trim
 * their input and go through _parse or _range; ipInAny compares within one family, and
 * addressesExcept splits the ranges by family and lets gaps walk each sorted list to emit the
 * stretches no range covers. All parsers share readNumber, and each caller checks its own
 * item-length limit before calling it.
 */
#include "vpn/addresses.h"

#include <algorithm>
#include <array>
#include <vector>

namespace nolvara {

namespace addresses_detail {

namespace {

constexpr quint32 kMax4 = 0xFFFFFFFFu;
constexpr Uint128 kMax6 = ~Uint128(0);

// Maps ASCII digits and letters of either case to 0 through 35, and rejects any value at or above
// base. So in base 16 'g' gives -1, and in base 10 'a' does too.
int digitValue(QChar c, int base) {
    const char16_t u = c.unicode();
    int v = -1;
    if (u >= u'0' && u <= u'9') {
        v = u - u'0';
    } else if (u >= u'a' && u <= u'z') {
        v = u - u'a' + 10;
    } else if (u >= u'A' && u <= u'Z') {
        v = u - u'A' + 10;
    }
    return v < base ? v : -1;
}

// A whole non-negative number in `base`, at most `limit`: ASCII digits with optional white space
// around them and one optional sign in front. "-0" is zero; any other negative value fails.
std::optional<quint32> readNumber(QStringView text, int base, quint32 limit) {
    text = text.trimmed();
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty()) {
        return std::nullopt;
    }
    quint64 value = 0;
    for (const QChar c : text) {
        const int d = digitValue(c, base);
        if (d < 0) {
            return std::nullopt;
        }
        // For "256" with a limit of 255, the value runs 2, 25, 256, and the read fails on the last
        // digit.
        value = value * quint64(base) + quint64(d);
        if (value > limit) {
            return std::nullopt;  // also keeps the accumulator far from overflowing
        }
    }
    if (negative && value != 0) {
        return std::nullopt;
    }
    return quint32(value);
}

// Splits at every occurrence of `sep`, keeping empty pieces.
template <typename Sep>
void splitInto(QStringView text, Sep sep, std::vector<QStringView>& out) {
    // With the default KeepEmptyParts, tokenize yields a piece on each side of every separator. So
    // "1::2" split on ':' gives "1", "", "2", and a separator at either end leaves an empty piece
    // there.
    out.clear();
    for (const QStringView piece : text.tokenize(sep)) {
        out.push_back(piece);
    }
}

// Reads the ":"-separated groups of one side of "::", appending them to `out`.
bool groups(QStringView piece, std::vector<quint16>& out) {
    if (piece.isEmpty()) {
        return true;
    }
    std::vector<QStringView> items;
    splitInto(piece, u':', items);
    for (size_t i = 0; i < items.size(); ++i) {
        const QStringView item = items[i];
        if (i + 1 == items.size() && item.contains(u'.')) {
            const auto v4 = _parse4(item);
            if (!v4) {
                return false;
            }
            out.push_back(quint16(*v4 >> 16));
            out.push_back(quint16(*v4 & 0xFFFF));
            continue;
        }
        // An empty item comes from a stray ':' (":::" splits into "" and ":") and is rejected
        // here. An item longer than four characters is rejected too, even when the extra
        // characters are padding spaces.
        if (item.size() < 1 || item.size() > 4) {
            return false;
        }
        const auto group = readNumber(item, 16, 0xFFFF);
        if (!group) {
            return false;
        }
        out.push_back(quint16(*group));
    }
    return true;
}

// Writes the digits least significant first into a scratch array, then copies them out in reverse.
// Ten places cover any 32-bit value, and zero still writes "0".
void appendDecimal(char*& p, unsigned value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        *p++ = digits[--n];
    }
}

// Prints one 16-bit group without leading zeros but with at least one digit, for example 0x00a0 as
// "a0" and 0 as "0".
void appendHex(char*& p, unsigned value) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned nibble = (value >> shift) & 0xF;
        if (nibble != 0 || started || shift == 0) {
            *p++ = kHex[nibble];
            started = true;
        }
    }
}

using Format = QString (*)(Uint128);

QString format4Wide(Uint128 value) {
    return _format4(quint32(value));
}

// Emits the complement of `ranges` within [0, max]. The cursor may need to stand one past `max`
// after a range that ends at the top of the space; that state is kept as a flag so that the
// cursor never wraps around to 0.
void gaps(std::vector<Range>& ranges, Uint128 max, Format format, QStringList& out) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    const auto emit = [&](Uint128 a, Uint128 b) {
        out.append(a == b ? format(a) : format(a) + u'-' + format(b));
    };
    Uint128 cursor = 0;
    bool pastEnd = false;
    for (const Range& r : ranges) {
        if (pastEnd) {
            break;
        }
        // Example with max 255 and the ranges [10,20] and [15,30]: the first range emits 0-9 and
        // moves the cursor to 21. The second starts before the cursor and moves it to 31, and the
        // final emit gives 31-255.
        if (r.start > cursor) {
            emit(cursor, r.start - 1);
        }
        if (r.end >= cursor) {
            if (r.end == max) {
                pastEnd = true;
            } else {
                cursor = r.end + 1;
            }
        }
    }
    if (!pastEnd) {
        emit(cursor, max);
    }
}

}  // namespace

std::optional<quint32> _parse4(QStringView text) {
    quint32 value = 0;
    int parts = 0;
    for (const QStringView part : text.tokenize(u'.')) {
        if (++parts > 4 || part.size() < 1 || part.size() > 3) {
            return std::nullopt;
        }
        const auto octet = readNumber(part, 10, 255);
        if (!octet) {
            return std::nullopt;
        }
        value = (value << 8) | *octet;
    }
    if (parts != 4) {
        return std::nullopt;
    }
    return value;
}

std::optional<Uint128> _parse6(QStringView text) {
    // Drops a zone suffix such as "%eth0", then one pair of enclosing brackets, so "[fe80::1]" is
    // read as well.
    if (const qsizetype zone = text.indexOf(u'%'); zone >= 0) {
        text = text.left(zone);
    }
    if (text.startsWith(u'[') && text.endsWith(u']') && text.size() >= 2) {
        text = text.mid(1, text.size() - 2);
    }
    std::vector<QStringView> pieces;
    splitInto(text, QStringView(u"::"), pieces);
    if (pieces.size() > 2) {
        return std::nullopt;
    }
    const bool compressed = pieces.size() == 2;
    std::vector<quint16> head;
    std::vector<quint16> tail;
    if (!groups(pieces[0], head) || (compressed && !groups(pieces[1], tail))) {
        return std::nullopt;
    }
    const qsizetype missing = 8 - qsizetype(head.size() + tail.size());
    // With "::", at least one zero group must be filled in; without it, there must be exactly
    // eight groups.
    if (compressed ? missing < 1 : missing != 0) {
        return std::nullopt;
    }
    Uint128 value = 0;
    for (const quint16 g : head) {
        value = (value << 16) | g;
    }
    // Shifts in the zero groups between the head and the tail. For example, "1::2" has head {1},
    // tail {2} and six missing groups, which gives 0x0001, six zero groups, then 0x0002.
    for (qsizetype i = 0; i < missing; ++i) {
        value <<= 16;
    }
    for (const quint16 g : tail) {
        value = (value << 16) | g;
    }
    return value;
}

std::optional<Address> _parse(QStringView text) {
    if (text.contains(u':')) {
        if (const auto v6 = _parse6(text)) {
            return Address{true, *v6};
        }
        return std::nullopt;
    }
    if (const auto v4 = _parse4(text)) {
        return Address{false, *v4};
    }
    return std::nullopt;
}

std::optional<Range> _range(QStringView entry) {
    QStringView addressText = entry;
    QStringView prefixText;
    const qsizetype slash = entry.indexOf(u'/');
    if (slash >= 0) {
        addressText = entry.left(slash);
        prefixText = entry.mid(slash + 1);
    }
    const auto address = _parse(addressText);
    if (!address) {
        return std::nullopt;
    }
    const int bits = address->v6 ? 128 : 32;
    int prefix = bits;
    if (slash >= 0) {
        const auto read = readNumber(prefixText, 10, quint32(bits));
        if (!read) {
            return std::nullopt;
        }
        prefix = int(*read);
    }
    const int hostBits = bits - prefix;
    // A 128-bit shift would be undefined, so an IPv6 /0 takes the full mask directly.
    const Uint128 hostMask = hostBits == 128 ? kMax6 : (Uint128(1) << hostBits) - 1;
    const Uint128 start = address->value & ~hostMask & (address->v6 ? kMax6 : Uint128(kMax4));
    return Range{start, start | hostMask, address->v6};
}

QString _format4(quint32 value) {
    char buffer[16];
    char* p = buffer;
    for (int shift = 24; shift >= 0; shift -= 8) {
        appendDecimal(p, (value >> shift) & 0xFF);
        if (shift != 0) {
            *p++ = '.';
        }
    }
    return QString::fromLatin1(buffer, p - buffer);
}

QString _format6(Uint128 value) {
    std::array<unsigned, 8> group{};
    for (int i = 0; i < 8; ++i) {
        group[size_t(i)] = unsigned(value >> (16 * (7 - i))) & 0xFFFF;
    }
    // The longest run of at least two zero groups, the leftmost on a tie.
    int runStart = -1;
    int runLength = 1;
    for (int i = 0; i < 8;) {
        if (group[size_t(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && group[size_t(j)] == 0) {
            ++j;
        }
        // Strictly greater keeps the leftmost of equal runs: in 1:0:0:2:0:0:3:4 the first pair is
        // compressed, which gives "1::2:0:0:3:4".
        if (j - i > runLength) {
            runStart = i;
            runLength = j - i;
        }
        i = j;
    }
    char buffer[48];
    char* p = buffer;
    for (int i = 0; i < 8; ++i) {
        if (i == runStart) {
            *p++ = ':';
            *p++ = ':';
            i += runLength - 1;
            continue;
        }
        if (i != 0 && i != runStart + runLength) {
            *p++ = ':';
        }
        appendHex(p, group[size_t(i)]);
    }
    return QString::fromLatin1(buffer, p - buffer);
}

}  // namespace addresses_detail

using namespace addresses_detail;

bool isIpAddress(const QString& text) {
    return _parse(QStringView(text).trimmed()).has_value();
}

bool isIPv4(const QString& text) {
    const auto address = _parse(QStringView(text).trimmed());
    return address && !address->v6;
}

bool ipInAny(const QString& address, const QStringList& entries) {
    const auto value = _parse(QStringView(address).trimmed());
    if (!value) {
        return false;
    }
    for (const QString& entry : entries) {
        const auto range = _range(QStringView(entry).trimmed());
        if (range && range->v6 == value->v6 && range->start <= value->value &&
            value->value <= range->end) {
            return true;
        }
    }
    return false;
}

QStringList addressesExcept(const QStringList& entries) {
    std::vector<Range> v4;
    std::vector<Range> v6;
    for (const QString& entry : entries) {
        if (const auto range = _range(QStringView(entry).trimmed())) {
            (range->v6 ? v6 : v4).push_back(*range);
        }
    }
    QStringList out;
    gaps(v4, kMax4, &format4Wide, out);
    gaps(v6, kMax6, &_format6, out);
    return out;
}

}  // namespace nolvara
