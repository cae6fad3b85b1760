#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <optional>

#include "base/clock.h"

namespace nolvara {

// Each step of a probe request (connecting and sending, waiting for the answer, reading the
// body) is limited to this.
inline constexpr Duration kProbeStepLimit = std::chrono::seconds(6);

// Plain-HTTP "/generate_204" on the build's connectivity-check host.
[[nodiscard]] QUrl defaultProbeUrl();

// True when a GET of `url` gets a complete answer, whatever its status code (a captive portal's
// error page counts too). Two attempts, each with a fresh client.
[[nodiscard]] QCoro::Task<bool> probeTunnel(Clock& clock, QUrl url,
                                            Duration stepLimit = kProbeStepLimit);

// The public trace page that the exit-address check reads: HTTPS to 1.1.1.1.
[[nodiscard]] QUrl defaultTraceUrl();

// The public address this computer's traffic leaves from, read from the trace page's "ip=" line;
// none on any error, time-out or missing line.
[[nodiscard]] QCoro::Task<std::optional<QString>> exitAddress(Clock& clock,
                                                              QUrl url = defaultTraceUrl(),
                                                              Duration stepLimit = kProbeStepLimit);

// The address of the first line that is "ip=" and non-blank characters; none when the body is
// not valid UTF-8 or has no such line.
[[nodiscard]] std::optional<QString> traceAddress(const QByteArray& body);

}  // namespace nolvara
