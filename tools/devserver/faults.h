#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace nolvara::devserver {

enum class Route { direct, cdn };
[[nodiscard]] const char* routeName(Route route);

// What part of the server a request reaches; some faults only make sense for one of them.
enum class Stage { api, download, page };

// One scripted misbehaviour. Kinds:
//   status        answer `status` (default 500) with {"error", "message"} when `error` is given,
//                 `body` verbatim when given, else an empty body (sealed inside the reply on cdn)
//   html          answer `status` (default 502) with an HTML page (on cdn: the front's answer)
//   malformed     answer `status` (default 200) with JSON cut short (on cdn: sealed)
//   stall-head    wait `seconds` (default: until faults are cleared) before answering
//   stall-body    send the head and `after` bytes (default half) of the body, then wait
//   drop          close the connection without an answer
//   drop-body     send the head and `after` bytes (default half) of the body, then close
//   unauthorized  answer 401 "unauthorized" (only for `token` when given)
//   refuse        the route's listener refuses connections (`route` default direct)
//   cdn-error     the CDN front answers `status` (default 403) with its own error page
//   tamper        the sealed reply has the byte at `offset` (default the last) flipped
//   short-reply   the sealed reply is cut to `size` bytes (default 27)
//   ignore-range  an installer download ignores "range" and answers 200 with the whole file
// Scope: `route` (direct, cdn; default both), `path` (exact, or a prefix ending in "*"; on the
// sealed route the inner path), `method`, and `count` (how many requests it affects; default
// every one).
struct Fault {
    int id = 0;
    std::string kind;
    std::optional<Route> route;
    std::string path;
    std::string method;
    std::optional<std::int64_t> count;
    std::optional<int> status;
    std::optional<std::string> error;
    std::optional<std::string> message;
    std::optional<std::string> body;
    std::optional<std::string> contentType;
    std::optional<double> seconds;
    std::optional<std::int64_t> after;
    std::optional<std::string> token;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> size;

    [[nodiscard]] Json toJson() const;
};

class FaultError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// From a JSON object with the keys above ("kind" required).
[[nodiscard]] Fault parseFault(const Json& object);
// From the command line: a JSON object, or "KIND[,KEY=VALUE]..." such as
// "status,path=/v1/config,status=503,error=internal,count=1".
[[nodiscard]] Fault parseFaultSpec(std::string_view spec);

struct FaultContext {
    Route route = Route::direct;
    Stage stage = Stage::api;
    std::string method;
    std::string path;  // without the query
    std::optional<std::string> token;
};

// The faults in force, shared by every listener thread.
class FaultBook final {
public:
    FaultBook() = default;
    FaultBook(const FaultBook&) = delete;
    FaultBook& operator=(const FaultBook&) = delete;

    // Called (outside the lock) whenever a route starts or stops refusing connections.
    void onRefuseChanged(std::function<void(Route, bool)> listener);

    int add(Fault fault);
    // The first fault that applies to the request, counted as used.
    [[nodiscard]] std::optional<Fault> take(const FaultContext& context);
    [[nodiscard]] bool refused(Route route) const;
    [[nodiscard]] Json list() const;
    bool remove(int id);
    // Removes every fault and ends every stall.
    void clear();

    // Blocks the calling request until `seconds` pass (at most an hour), the faults are cleared,
    // or the server stops.
    void stall(std::optional<double> seconds);
    void stopping();

private:
    struct RefuseState {
        bool direct = false;
        bool cdn = false;
    };
    [[nodiscard]] RefuseState refuseStateLocked() const;
    void announce(RefuseState before, RefuseState after);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<Fault> faults_;
    int nextId_ = 1;
    std::uint64_t releases_ = 0;
    bool stopping_ = false;
    std::function<void(Route, bool)> refuseListener_;
};

}  // namespace nolvara::devserver
