/*
 * Builds the application core with a real clock and the production collaborators. It then starts
 * the controller's init in the background, logging the error's kind name if init fails.
 */
#include "core/module_entry.h"

#include "api/http_api.h"
#include "base/build_settings.h"
#include "core/file_store.h"
#include "system/autostart.h"
#include "system/system_services.h"
#include "vpn/kill_switch.h"

namespace nolvara {

ModuleCore startModuleCore(bool demo) {
    ModuleCore core;
    core.clock = std::make_unique<RealClock>();
    Clock& clock = *core.clock;

    // Runs before any store or log is created.
    migrateOldNames();

    AppController::Collaborators c;
    c.api = createHttpApi();
    // Settings go through SecureStore, which queues calls to a FileStore in its default folder and
    // bounds reads by kReadTimeout.
    c.store = std::make_unique<SecureStore>(clock, std::make_shared<FileStore>(),
                                            SecureStore::kReadTimeout);
    c.engine = createVpnEngine(demo, clock);
    c.firewall = createKillSwitch(demo, clock);
    c.log = std::make_unique<AppLog>(clock, AppLog::kDefaultCapacity, fileLogSink(clock));
    c.system = windowsSystemServices(clock);
    c.demo = demo;
    c.apiBaseUrl = QString::fromLatin1(settings::kApiBaseUrl);
    core.controller = std::make_unique<AppController>(clock, std::move(c));

    AppController* controller = core.controller.get();
    startDetached(controller->init(), [controller](std::exception_ptr error) {
        controller->log().add(QStringLiteral("запуск не завершён: ") + kindName(error));
    });
    return core;
}

}  // namespace nolvara
