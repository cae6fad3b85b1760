#pragma once

#include <QString>
#include <optional>

// Sign-in codes: the service hands out 16 characters of a 32-letter alphabet; users type them,
// paste them with or without dashes and a product prefix, or bring them in as a link or QR code.

namespace nolvara {

// Latin capitals without I and O, digits without 0 and 1.
inline constexpr char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr int kCodeLength = 16;
// Written in front of the grouped code in its full form.
inline constexpr char kCodePrefix[] = "NOLVARA";

// The code characters of any input, at most 16: upper-cased, reduced to A-Z and 0-9, one known
// prefix dropped, then only alphabet characters kept.
[[nodiscard]] QString codeChars(const QString& text);

// True when the input carries exactly 16 code characters.
[[nodiscard]] bool isCompleteCode(const QString& text);

// codeChars in groups of four joined by "-"; the last group may be shorter.
[[nodiscard]] QString formatCodeGroups(const QString& text);

// "NOLVARA-" followed by formatCodeGroups.
[[nodiscard]] QString fullCode(const QString& text);

// The full form of the complete code that a scanned or opened text carries: a bare code, a code
// with a prefix, a link with a "code" query parameter or a link carrying the code as fragment.
// None for anything else, including links with a malformed query or fragment encoding.
[[nodiscard]] std::optional<QString> codeFromScan(const QString& text);

}  // namespace nolvara
