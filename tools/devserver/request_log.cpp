/*
 * Keeps a bounded, mutex-guarded history of request entries. add stamps each entry with an
 * increasing "seq" and drops the oldest entries beyond capacity, and list filters by route name.
 */
#include "request_log.h"

namespace nolvara::devserver {

void RequestLog::add(Json entry) {
    std::lock_guard lock(mutex_);
    Json numbered = {{"seq", nextSeq_++}};
    for (auto& [key, value] : entry.items())
        numbered[key] = std::move(value);
    entries_.push_back(std::move(numbered));
    // nextSeq_ is never reset, not even by clear, so gaps in "seq" show dropped entries.
    while (entries_.size() > capacity_)
        entries_.pop_front();
}

Json RequestLog::list(std::optional<Route> route) const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const Json& entry : entries_) {
        if (!route || entry.value("route", "") == routeName(*route))
            out.push_back(entry);
    }
    return out;
}

void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

Json headersJson(const HeaderList& headers) {
    Json out = Json::object();
    for (const auto& [name, value] : headers) {
        // Repeated names are joined in arrival order: values "a" then "b" give "a, b".
        auto it = out.find(name);
        if (it == out.end())
            out[name] = value;
        else
            *it = it->get<std::string>() + ", " + value;
    }
    return out;
}

}  // namespace nolvara::devserver
