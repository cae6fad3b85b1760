// The demo engine, and the factory that picks it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include "base/clock.h"
#include "base/paths.h"
#include "engine_test_support.h"
#include "vpn/fake_vpn_engine.h"
#include "vpn/process_vpn_engine.h"

using namespace nolvara;
using namespace nolvara::fakes;

namespace {

using Statuses = std::vector<VpnStatus>;

// Start calls the progress callback at once and finishes exactly when 1500 ms have passed on the
// virtual clock. A start while already connected broadcasts connecting and connected again.
// configs() keeps every configuration in order.
TEST(FakeVpnEngine, SimulatesATunnelAndBroadcastsEveryStatusItSets) {
    VirtualClock clock;
    FakeVpnEngine engine(clock);
    Statuses statuses;
    QObject::connect(&engine, &VpnEngine::statusChanged, &engine,
                     [&](VpnStatus status) { statuses.push_back(status); });

    int progress = 0;
    auto first = launch(engine.start(QStringLiteral("one"), {}, [&] { ++progress; }));
    EXPECT_EQ(progress, 1);
    clock.advance(std::chrono::milliseconds(1499));
    EXPECT_FALSE(first->done);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->error, std::nullopt);

    // A second start while connected: the unchanged "connected" is broadcast again.
    auto second = launch(engine.start(QStringLiteral("two"), {}, nullptr));
    clock.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(second->done);
    EXPECT_EQ(engine.configs(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));

    // check() completes with no clock advance, returns true and is counted by checkCount().
    auto checked = launch(engine.check());
    ASSERT_TRUE(checked->done);
    EXPECT_EQ(checked->value, true);
    EXPECT_EQ(engine.checkCount(), 1);

    // Stopping takes exactly 500 ms. A stop while disconnected completes at once and broadcasts
    // nothing, so the list ends with a single disconnected.
    auto stopped = launch(engine.stop());
    clock.advance(std::chrono::milliseconds(499));
    EXPECT_FALSE(stopped->done);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(stopped->done);

    auto again = launch(engine.stop());
    ASSERT_TRUE(again->done) << "nothing to wait for when already disconnected";
    EXPECT_EQ(statuses,
              (Statuses{VpnStatus::connecting, VpnStatus::connected, VpnStatus::connecting,
                        VpnStatus::connected, VpnStatus::disconnecting, VpnStatus::disconnected}));
    EXPECT_EQ(engine.exitReason(), std::nullopt);
}

// With demo true the factory gives the simulation. Otherwise it gives a ProcessVpnEngine that runs
// nolvara-tunnel from the application's own directory, keeps its data in appDataDir() and starts
// disconnected.
TEST(CreateVpnEngine, DemoGetsTheSimulationOtherwiseTheInstalledProgram) {
    VirtualClock clock;
    EXPECT_NE(dynamic_cast<FakeVpnEngine*>(createVpnEngine(true, clock).get()), nullptr);

    const auto real = createVpnEngine(false, clock);
    const auto* engine = dynamic_cast<ProcessVpnEngine*>(real.get());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(
        engine->executable(),
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("nolvara-tunnel")));
    EXPECT_EQ(engine->dataDirectory(), appDataDir());
    EXPECT_EQ(engine->status(), VpnStatus::disconnected);
}

}  // namespace
