/*
 * Small helpers for the development server: byte-string conversions over Qt and the crypto layer,
 * case-insensitive header lookup, URL target splitting with percent-decoding, strict integer
 * parsing, UTC timestamp formatting, and whole-file reading and writing. The
 * std::string/QByteArray converters copy bytes by length, so embedded zero bytes survive each
 * round trip. splitTarget relies on percentDecode and findHeader relies on equalsIgnoreCase; the
 * rest stand alone.
 */
#include "util.h"

#include <QByteArray>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"

namespace nolvara::devserver {

namespace {

QByteArray qbytes(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

std::string stdbytes(const QByteArray& b) {
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

// Returns the value of one hex digit in either case, or -1 for any other character, which
// percentDecode treats as a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The comparison is byte by byte. The unsigned char cast keeps std::tolower defined for
        // bytes above 127.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Returns the first field whose name matches, so a repeated header yields its earliest value.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name))
            return value;
    }
    return std::nullopt;
}

std::string toBase64(std::string_view bytes) {
    return stdbytes(qbytes(bytes).toBase64());
}

// Uses the URL-safe alphabet without '=' padding; for example, two bytes give three characters
// instead of four.
std::string toBase64Url(std::string_view bytes) {
    return stdbytes(
        qbytes(bytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::string toHex(std::string_view bytes) {
    return stdbytes(qbytes(bytes).toHex());
}

std::string randomBytes(int count) {
    return stdbytes(crypto::randomBytes(count));
}

std::string sha256(std::string_view data) {
    return stdbytes(crypto::sha256(qbytes(data)));
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape needs two more characters. For "%4" at the end of the text, i+2 equals the
            // size, so the whole text is rejected.
            if (i + 2 >= text.size())
                return std::nullopt;
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // For example, "%2F" gives hi 2 and lo 15, so the byte 47 is appended.
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skips the two hex digits; the loop's own increment then moves past the escape.
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Matches the decoded key exactly and case-sensitively; for repeated keys, the first occurrence
// wins.
std::optional<std::string> Target::param(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

// For example, "/a?x=1&y=%41+b#f" gives the path "/a" and the query x="1", y="A b".
Target splitTarget(std::string_view target) {
    Target result;
    size_t q = target.find('?');
    // With no '?', substr(0, npos) takes the whole target as the path.
    result.path = std::string(target.substr(0, q));
    if (q == std::string_view::npos)
        return result;
    std::string_view rest = target.substr(q + 1);
    // The fragment is cut from the query; only the text after '?' is searched for '#'.
    size_t hash = rest.find('#');
    rest = rest.substr(0, hash);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Empty pairs, from "&&" or a trailing '&', are skipped.
        if (pair.empty())
            continue;
        size_t eq = pair.find('=');
        auto key = percentDecode(pair.substr(0, eq), true);
        // A key without '=' gets an empty value; for example, "?flag" yields ("flag", "").
        auto value = percentDecode(
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        // A pair whose key or value holds a malformed escape is dropped silently, and the other
        // pairs are kept.
        if (key && value)
            result.query.emplace_back(*key, *value);
    }
    return result;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
    // The limit is 19 characters, counting any sign. "+5" fails later because '+' is not a digit.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    bool negative = text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    // A lone "-" is not accepted as a number.
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // For example, with "-42" the sign is stripped, the digits give 42, and -42 is returned.
    return negative ? -value : value;
}

std::string isoDateTime(SystemTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // Converts to broken-down UTC with the reentrant gmtime_r, which matches the 'Z' suffix in the
    // format.
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string isoDate(SystemTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

bool writeFileAtomically(const std::string& path, std::string_view data) {
    // The temporary file sits next to the target, so the rename happens within one directory. A
    // leftover .tmp from an earlier run is truncated.
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out)
            return false;
    }
    // The inner scope has already closed the stream, so the data is flushed before renaming.
    // Rename replaces any existing file at `path`.
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Only bad() counts as a failure, so an empty file yields an empty string rather than nothing.
    if (in.bad())
        return std::nullopt;
    return buffer.str();
}

}  // namespace nolvara::devserver
