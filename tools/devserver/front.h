#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "backend.h"
#include "faults.h"
#include "keys.h"
#include "request_log.h"

namespace nolvara::devserver {

class Listener;

// The three listeners, all on 127.0.0.1:
//   direct  HTTPS with the pinned certificate: the API, /v1/speed, /downloads/NAME
//   cdn     HTTPS (same certificate): POST /v1/e (sealed API requests), /downloads/NAME, /pair
//   admin   plain HTTP, JSON: faults, received requests, reports, update offer, reset
// Faults from the FaultBook are applied to every request of the direct and CDN listeners.
class Front final {
public:
    Front(const KeyMaterial& keys, Backend& backend, FaultBook& faults, RequestLog& log,
          bool verbose);
    ~Front();
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    // Binds every listener (port 0: an ephemeral one) and starts serving. Throws
    // std::runtime_error when a listener cannot be set up.
    void start(int directPort, int cdnPort, int adminPort);

    [[nodiscard]] int directPort() const;
    [[nodiscard]] int cdnPort() const;
    [[nodiscard]] int adminPort() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nolvara::devserver
