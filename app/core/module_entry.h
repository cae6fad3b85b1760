#pragma once

#include <memory>

#include "base/clock.h"
#include "core/app_controller.h"

namespace nolvara {

// The running application core of the module: the clock every timer goes through and the
// controller that owns everything else.
struct ModuleCore {
    std::unique_ptr<Clock> clock;
    std::unique_ptr<AppController> controller;
};

// Builds the application core in start-up order (migration, control-server client, settings
// store, tunnel engine, kill switch, log with its file sink, controller) and starts the
// controller's init without waiting for it. The user interface is built on top by the caller.
[[nodiscard]] ModuleCore startModuleCore(bool demo = false);

}  // namespace nolvara
