/*
 * Parses fault descriptions and keeps the active ones in a shared, locked book that request
 * handlers consult. A fault arrives either as a JSON object or as the shorthand
 * "kind,key=value,...", and both forms end in `parseFault`, which checks every key and value.
 * `FaultBook::take` hands out the first stored fault that matches a request and spends one unit of
 * its count. "refuse" faults are never taken; they act as per-route state, and a registered
 * listener hears of every change to it after the lock is released. Stalling requests sleep on a
 * condition variable until any fault is removed, the book is cleared, `stopping` is called, or
 * their deadline passes.
 */
#include "faults.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace nolvara::devserver {

namespace {

// The only kinds `parseFault` accepts; any other kind string makes it throw.
const std::set<std::string, std::less<>> kKinds = {
    "status",       "html",   "malformed", "stall-head", "stall-body",  "drop",        "drop-body",
    "unauthorized", "refuse", "cdn-error", "tamper",     "short-reply", "ignore-range"};

// Takes a JSON integer, or a string that `parseInt` accepts, because shorthand values always
// arrive as strings. A float such as 5.0 is not an integer here and throws.
std::int64_t toInteger(const std::string& key, const Json& value) {
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_string()) {
        if (auto parsed = parseInt(value.get<std::string>()))
            return *parsed;
    }
    throw FaultError("fault key \"" + key + "\" needs an integer");
}

// A string must be numeric to its very end: "1.5" gives 1.5, but "1.5s" stops after 3 of 4
// characters and is rejected. Exceptions from `std::stod` (no digits, out of range) turn into the
// same FaultError.
double toNumber(const std::string& key, const Json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        try {
            size_t used = 0;
            double parsed = std::stod(text, &used);
            if (used == text.size())
                return parsed;
        } catch (const std::exception&) {
        }
    }
    throw FaultError("fault key \"" + key + "\" needs a number");
}

std::string toText(const std::string& key, const Json& value) {
    if (!value.is_string())
        throw FaultError("fault key \"" + key + "\" needs a string");
    return value.get<std::string>();
}

bool pathMatches(const std::string& pattern, const std::string& path) {
    if (pattern.empty() || pattern == "*")
        return true;
    if (pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

// Kinds that change the sealed reply or the CDN front's own answer exist only on that route;
// the others that need a particular stage say so here, so that a count is never spent on a
// request the fault cannot affect.
bool applies(const Fault& fault, const FaultContext& context) {
    // A "refuse" fault is never handed out by `take`. It works only through `refused()`.
    const std::string& kind = fault.kind;
    if (kind == "refuse")
        return false;
    if (kind == "cdn-error")
        return context.route == Route::cdn;
    if (kind == "tamper" || kind == "short-reply")
        return context.route == Route::cdn && context.stage == Stage::api;
    if (kind == "ignore-range")
        return context.stage == Stage::download;
    // Applies only when no token is set, or when the token equals the request's token.
    if (kind == "unauthorized")
        return context.stage == Stage::api && (!fault.token || fault.token == context.token);
    return true;
}

}  // namespace

// Any route other than direct is reported as "cdn".
const char* routeName(Route route) {
    return route == Route::direct ? "direct" : "cdn";
}

// A missing route is shown as "any" and an empty path as "*". Optional keys appear only when they
// were set, so the output uses the same keys `parseFault` reads.
Json Fault::toJson() const {
    Json out;
    out["id"] = id;
    out["kind"] = kind;
    out["route"] = route ? Json(routeName(*route)) : Json("any");
    out["path"] = path.empty() ? "*" : path;
    if (!method.empty())
        out["method"] = method;
    if (count)
        out["count"] = *count;
    if (status)
        out["status"] = *status;
    if (error)
        out["error"] = *error;
    if (message)
        out["message"] = *message;
    if (body)
        out["body"] = *body;
    if (contentType)
        out["content_type"] = *contentType;
    if (seconds)
        out["seconds"] = *seconds;
    if (after)
        out["after"] = *after;
    if (token)
        out["token"] = *token;
    if (offset)
        out["offset"] = *offset;
    if (size)
        out["size"] = *size;
    return out;
}

// Keys may come in any order. "id" is accepted but ignored, so a listed fault can be fed back in,
// and `add` assigns a fresh id anyway. Any other unknown key throws.
Fault parseFault(const Json& object) {
    if (!object.is_object())
        throw FaultError("a fault is a JSON object");
    Fault fault;
    bool haveKind = false;
    for (const auto& [key, value] : object.items()) {
        if (key == "kind") {
            fault.kind = toText(key, value);
            if (!kKinds.contains(fault.kind))
                throw FaultError("unknown fault kind \"" + fault.kind + "\"");
            haveKind = true;
        } else if (key == "route") {
            std::string route = toText(key, value);
            if (route == "direct")
                fault.route = Route::direct;
            else if (route == "cdn")
                fault.route = Route::cdn;
            else if (route != "any")
                throw FaultError("fault route must be direct, cdn or any");
        } else if (key == "path") {
            fault.path = toText(key, value);
        } else if (key == "method") {
            fault.method = toText(key, value);
            // Upper-cased so that "get" matches. `take` compares it exactly with the request
            // method.
            std::transform(fault.method.begin(), fault.method.end(), fault.method.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        } else if (key == "count") {
            fault.count = toInteger(key, value);
            // With no count set, the fault never runs out. Each `take` of a counted fault spends
            // one unit.
            if (*fault.count < 1)
                throw FaultError("fault count must be at least 1");
        } else if (key == "status") {
            std::int64_t status = toInteger(key, value);
            if (status < 100 || status > 599)
                throw FaultError("fault status must be 100 to 599");
            fault.status = static_cast<int>(status);
        } else if (key == "error") {
            fault.error = toText(key, value);
        } else if (key == "message") {
            fault.message = toText(key, value);
        } else if (key == "body") {
            fault.body = toText(key, value);
        } else if (key == "content_type") {
            fault.contentType = toText(key, value);
        } else if (key == "seconds") {
            fault.seconds = toNumber(key, value);
            if (*fault.seconds < 0)
                throw FaultError("fault seconds must not be negative");
        } else if (key == "after") {
            fault.after = toInteger(key, value);
            if (*fault.after < 0)
                throw FaultError("fault after must not be negative");
        } else if (key == "token") {
            fault.token = toText(key, value);
        } else if (key == "offset") {
            fault.offset = toInteger(key, value);
        } else if (key == "size") {
            fault.size = toInteger(key, value);
            if (*fault.size < 0)
                throw FaultError("fault size must not be negative");
        } else if (key != "id") {
            throw FaultError("unknown fault key \"" + key + "\"");
        }
    }
    if (!haveKind)
        throw FaultError("a fault needs a kind");
    // A refuse fault without a route is stored as direct, so listing it shows the route it
    // actually blocks and not "any".
    if (fault.kind == "refuse" && !fault.route)
        fault.route = Route::direct;
    return fault;
}

// Example: "status,status=503,count=2" becomes {"kind":"status","status":"503","count":"2"}. The
// string values are then turned into numbers by `toInteger`. Text that starts with '{' is parsed
// as JSON instead.
Fault parseFaultSpec(std::string_view spec) {
    if (!spec.empty() && spec.front() == '{') {
        Json object = Json::parse(spec, nullptr, false);
        if (object.is_discarded())
            throw FaultError("fault is not valid JSON");
        return parseFault(object);
    }
    Json object = Json::object();
    bool first = true;
    // The `first` flag runs the loop once even for an empty spec. That yields kind "", which
    // `parseFault` rejects as an unknown kind.
    while (!spec.empty() || first) {
        size_t comma = spec.find(',');
        std::string_view item = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        if (first) {
            object["kind"] = std::string(item);
            first = false;
            continue;
        }
        size_t eq = item.find('=');
        // Rejects items with no '=' or with an empty key. "key=" passes with an empty value, which
        // the value check for that key then judges.
        if (eq == std::string_view::npos || eq == 0)
            throw FaultError("fault option \"" + std::string(item) + "\" is not KEY=VALUE");
        object[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
    return parseFault(object);
}

void FaultBook::onRefuseChanged(std::function<void(Route, bool)> listener) {
    std::lock_guard lock(mutex_);
    refuseListener_ = std::move(listener);
}

// The caller must hold `mutex_`. A refuse fault counts for cdn only when its route is cdn;
// otherwise it counts as direct.
FaultBook::RefuseState FaultBook::refuseStateLocked() const {
    RefuseState state;
    for (const Fault& f : faults_) {
        if (f.kind != "refuse")
            continue;
        (f.route == Route::cdn ? state.cdn : state.direct) = true;
    }
    return state;
}

// The listener is copied under the lock but called outside it, so it may call back into the book
// without deadlocking on the non-recursive mutex. Only routes whose refuse state changed are
// reported.
void FaultBook::announce(RefuseState before, RefuseState after) {
    std::function<void(Route, bool)> listener;
    {
        std::lock_guard lock(mutex_);
        listener = refuseListener_;
    }
    if (!listener)
        return;
    if (before.direct != after.direct)
        listener(Route::direct, after.direct);
    if (before.cdn != after.cdn)
        listener(Route::cdn, after.cdn);
}

// Ids come from `nextId_` and overwrite whatever id the fault carried. The refuse state is
// compared before and after the insert, so adding a refuse fault for a route that is already
// refused announces nothing.
int FaultBook::add(Fault fault) {
    RefuseState before, after;
    int id;
    {
        std::lock_guard lock(mutex_);
        before = refuseStateLocked();
        fault.id = id = nextId_++;
        faults_.push_back(std::move(fault));
        after = refuseStateLocked();
    }
    announce(before, after);
    return id;
}

// Faults are checked in insertion order and the first match wins. The copy is made before the
// count drops, so a fault with count 2 is returned showing 2, left with 1, and erased on its
// second take.
std::optional<Fault> FaultBook::take(const FaultContext& context) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->route && *it->route != context.route)
            continue;
        if (!it->method.empty() && it->method != context.method)
            continue;
        if (!pathMatches(it->path, context.path) || !applies(*it, context))
            continue;
        Fault taken = *it;
        if (it->count && --*it->count == 0)
            faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

// Worked out from the current list on every call; no separate flag is kept.
bool FaultBook::refused(Route route) const {
    std::lock_guard lock(mutex_);
    RefuseState state = refuseStateLocked();
    return route == Route::direct ? state.direct : state.cdn;
}

Json FaultBook::list() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const Fault& f : faults_)
        out.push_back(f.toJson());
    return out;
}

// `releases_` moves only when a fault was actually erased. Then every stalled request wakes, not
// just those held by the removed fault.
bool FaultBook::remove(int id) {
    RefuseState before, after;
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        before = refuseStateLocked();
        auto it = std::find_if(faults_.begin(), faults_.end(),
                               [id](const Fault& f) { return f.id == id; });
        if (it != faults_.end()) {
            faults_.erase(it);
            found = true;
            ++releases_;
        }
        after = refuseStateLocked();
    }
    released_.notify_all();
    announce(before, after);
    return found;
}

// Every fault goes, so the new state is the empty one, and any route that was refused is announced
// as released. Stalled requests wake as well.
void FaultBook::clear() {
    RefuseState before;
    {
        std::lock_guard lock(mutex_);
        before = refuseStateLocked();
        faults_.clear();
        ++releases_;
    }
    released_.notify_all();
    announce(before, RefuseState{});
}

// Waits at most 3600 seconds, whether seconds is missing or larger. The predicate is checked
// before the first sleep, so a book that is already stopping returns at once. Any remove or clear
// after `generation` is read ends the wait early.
void FaultBook::stall(std::optional<double> seconds) {
    using namespace std::chrono;
    const double limit = std::min(seconds.value_or(3600.0), 3600.0);
    const auto deadline =
        steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(limit));
    std::unique_lock lock(mutex_);
    const std::uint64_t generation = releases_;
    released_.wait_until(lock, deadline, [&] { return stopping_ || releases_ != generation; });
}

// The flag is never reset, so every later stall also returns immediately.
void FaultBook::stopping() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
}

}  // namespace nolvara::devserver
