#pragma once

// Protection of the settings file key by the operating system, bound to the current user.
// Standard types only, so the Windows implementation builds without Qt.

#include <optional>
#include <vector>

namespace nolvara::keyprotection {

using Bytes = std::vector<unsigned char>;

// Windows: DPAPI for the current user. Absent when the system refuses.
[[nodiscard]] std::optional<Bytes> protect(const Bytes& secret);
// Absent when the blob was made for another user or machine, or is damaged.
[[nodiscard]] std::optional<Bytes> unprotect(const Bytes& blob);

}  // namespace nolvara::keyprotection
