#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolvara::devserver {

// Key order is part of what the client sees (config profiles, sealed plaintexts), so every JSON
// document of the simulator keeps insertion order.
using Json = nlohmann::ordered_json;

// Header fields in the order they arrived; names keep their spelling, lookups ignore case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);
[[nodiscard]] std::optional<std::string> findHeader(const HeaderList& headers,
                                                    std::string_view name);

[[nodiscard]] std::string toBase64(std::string_view bytes);
[[nodiscard]] std::string toBase64Url(std::string_view bytes);
[[nodiscard]] std::string toHex(std::string_view bytes);
[[nodiscard]] std::string randomBytes(int count);
[[nodiscard]] std::string sha256(std::string_view data);

// Percent-decoding of one URL component; nothing when an escape is malformed. `plusIsSpace`
// applies to query values.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// A request target split into its path (still percent-encoded) and its decoded query parameters.
struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;

    [[nodiscard]] std::optional<std::string> param(std::string_view name) const;
};
[[nodiscard]] Target splitTarget(std::string_view target);

// Strict decimal parsing: digits only (optionally signed), no overflow.
[[nodiscard]] std::optional<std::int64_t> parseInt(std::string_view text);

// Times as the API writes them: "2026-12-16T07:30:53Z" and "2026-12-16".
using SystemTime = std::chrono::system_clock::time_point;
[[nodiscard]] std::string isoDateTime(SystemTime t);
[[nodiscard]] std::string isoDate(SystemTime t);

// Writes `data` to `path` through a temporary file and a rename, so a reader never sees half a
// file. False when any step fails.
[[nodiscard]] bool writeFileAtomically(const std::string& path, std::string_view data);
[[nodiscard]] std::optional<std::string> readFile(const std::string& path);

}  // namespace nolvara::devserver
