#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "faults.h"
#include "util.h"

namespace nolvara::devserver {

// Every request the listeners received, newest last, for tests to inspect through the admin
// listener. Each entry: "seq", "route", "method", "path" (as sent, with its query), "headers"
// (an object; repeated fields joined by ", "), "body" (text, cut at 64 KiB) and "body_size".
// Sealed requests add "plaintext" (the opened JSON text) and "outer" (the CDN request itself);
// a sealed request that could not be opened is logged with "error".
class RequestLog final {
public:
    explicit RequestLog(std::size_t capacity = 2000) : capacity_(capacity) {}
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    void add(Json entry);
    [[nodiscard]] Json list(std::optional<Route> route) const;
    void clear();

    static constexpr std::size_t kBodyLimit = 64 * 1024;

private:
    mutable std::mutex mutex_;
    std::deque<Json> entries_;
    std::size_t capacity_;
    std::int64_t nextSeq_ = 1;
};

[[nodiscard]] Json headersJson(const HeaderList& headers);

}  // namespace nolvara::devserver
