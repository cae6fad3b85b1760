/*
 * Tests SecureStore against FakePlatform, a scripted PlatformStore whose delays run on a
 * VirtualClock, so time passes only when a test calls advance. The fake records every call in
 * order and counts calls in flight, letting tests check that operations from separate SecureStore
 * instances run one at a time in request order. Other tests check that a hung read times out to
 * absent and marks the store unavailable, and that undecryptable data is wiped once. They also
 * check that failed or hung writes reach their caller without stalling later operations. The
 * fixture resets SecureStore's shared state before and after every test.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/clock.h"
#include "core/secure_store.h"
#include "outcome.h"

using namespace nolvara;
using nolvara::testsupport::observe;

namespace {

// Far longer than any timeout exercised here (5s and 15s), so a hung call is still pending when a
// test checks; teardown advances by this amount to release such calls.
constexpr Duration kHang = 24h;

// A finished read's value: absent, or a stored text.
const std::optional<std::optional<QString>> kAbsent{std::in_place};
std::optional<std::optional<QString>> kStored(const QString& value) {
    return std::optional<std::optional<QString>>(std::in_place, value);
}

// A scripted platform store on the virtual clock. Every call is recorded; each takes `delay`,
// and the switches make reads hang, data undecryptable, or writes and wipes fail or hang.
class FakePlatform final : public PlatformStore {
public:
    explicit FakePlatform(Clock& clock) : clock_(clock) {}

    std::map<QString, QString> data;
    QStringList calls;
    Duration delay = 0ms;
    bool hangReads = false;
    // Cleared only by deleteAll, so reads after a successful wipe see the normal data path.
    bool undecryptable = false;  // until wiped
    bool readFailsOtherwise = false;
    // Each failing write decrements it, so a value of 1 fails exactly the next write.
    int failWrites = 0;  // the next N writes fail
    bool hangWrites = false;
    bool failWipe = false;
    bool hangWipe = false;
    // active counts calls between begin and end and maxActive records its peak; a peak of 1 proves
    // no two platform calls overlapped.
    int active = 0;
    int maxActive = 0;

    QCoro::Task<std::optional<QString>> read(QString key) override {
        // The call is recorded before any wait, so calls lists the order in which requests reached
        // the platform even when one of them hangs.
        co_await begin(QStringLiteral("read ") + key, hangReads);
        // end runs before the throws below, so a failing call never leaves active raised.
        end();
        if (readFailsOtherwise) {
            throw FileSystemException(QStringLiteral("disk"));
        }
        // readFailsOtherwise is checked first, so with both switches on the read raises
        // FileSystemException.
        if (undecryptable) {
            throw PlatformStoreException(QStringLiteral("cannot decrypt"));
        }
        const auto it = data.find(key);
        // A missing key yields nullopt, not an error.
        co_return it == data.end() ? std::nullopt : std::optional<QString>(it->second);
    }

    QCoro::Task<void> write(QString key, QString value) override {
        co_await begin(QStringLiteral("write ") + key + QLatin1Char('=') + value, hangWrites);
        end();
        if (failWrites > 0) {
            --failWrites;
            throw FileSystemException(QStringLiteral("disk full"));
        }
        data[key] = value;
    }

    QCoro::Task<void> deleteKey(QString key) override {
        // Deletes of single keys never hang or fail in this fake.
        co_await begin(QStringLiteral("delete ") + key, false);
        end();
        data.erase(key);
    }

    QCoro::Task<void> deleteAll() override {
        co_await begin(QStringLiteral("deleteAll"), hangWipe);
        end();
        if (failWipe) {
            throw FileSystemException(QStringLiteral("locked"));
        }
        data.clear();
        // A wipe also clears undecryptable, so after it the fake behaves like a store holding
        // fresh, readable data.
        undecryptable = false;
    }

private:
    Clock& clock_;

    QCoro::Task<void> begin(QString call, bool hang) {
        calls.append(call);
        maxActive = std::max(maxActive, ++active);
        // hang selects kHang over the configured delay; with a zero delay the sleep is skipped and
        // calls finish synchronously, which is what lets tests check done without advancing the
        // clock.
        const Duration wait = hang ? kHang : delay;
        if (wait > 0ms) {
            co_await clock_.sleep(wait);
        }
    }
    void end() { --active; }
};

class SecureStoreTest : public ::testing::Test {
protected:
    SecureStoreTest() { SecureStore::resetSharedStateForTesting(); }
    // Advancing by kHang resumes every fake call still sleeping on the clock while the clock and
    // platform still exist, since members are destroyed only after this body runs.
    ~SecureStoreTest() override {
        // Let every hung platform call finish so nothing is left suspended.
        clock.advance(kHang);
        SecureStore::resetSharedStateForTesting();
    }

    VirtualClock clock;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(clock);
    SecureStore store{clock, platform};
};

}  // namespace

TEST_F(SecureStoreTest, RunsEveryOperationAloneInRequestOrderAcrossInstances) {
    // Each platform call takes 1s, so five serialized calls need 5s in total; had they overlapped
    // they would all end after 1s, which the maxActive check rules out.
    platform->delay = 1s;
    SecureStore other(clock, platform);
    auto w1 = observe(store.write(QStringLiteral("a"), QStringLiteral("1")));
    auto w2 = observe(other.write(QStringLiteral("a"), QStringLiteral("2")));
    auto r1 = observe(store.read(QStringLiteral("a")));
    auto d = observe(other.deleteKey(QStringLiteral("a")));
    auto r2 = observe(store.read(QStringLiteral("a")));
    // Nothing can be finished at time zero because the first platform call sleeps for a full
    // second.
    EXPECT_FALSE(w1->done);

    clock.advance(5s);
    ASSERT_TRUE(w1->done && w2->done && r1->done && d->done && r2->done);
    EXPECT_EQ(platform->calls, QStringList({QStringLiteral("write a=1"),
                                            QStringLiteral("write a=2"), QStringLiteral("read a"),
                                            QStringLiteral("delete a"), QStringLiteral("read a")}));
    EXPECT_EQ(platform->maxActive, 1);
    // r1 sees "2" because the write from the other instance ran before it, in request order.
    EXPECT_EQ(r1->value, std::optional<QString>(QStringLiteral("2")));
    EXPECT_EQ(r2->value, kAbsent);
}

TEST_F(SecureStoreTest, HangingReadYieldsAbsentAfterItsTimeOutThenEveryReadAtOnce) {
    // quick has a 2s timeout and store the default one; the read on store times out at 5s, and the
    // write on quick waits behind it.
    SecureStore quick(clock, platform, 2s);
    platform->hangReads = true;
    auto first = observe(store.read(QStringLiteral("a")));
    auto queued = observe(quick.write(QStringLiteral("a"), QStringLiteral("1")));
    // At 4999ms the read still pending shows the default read timeout is 5s; the queued write's
    // own 2s has not run out, since it has not yet had its turn.
    clock.advance(4999ms);
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(queued->done);
    // At exactly 5s the read gives up with absent while its platform call keeps hanging.
    clock.advance(1ms);
    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->value, kAbsent);
    EXPECT_TRUE(SecureStore::unavailable());
    // The write queued behind the hung read has its turn now, while that read still hangs.
    EXPECT_TRUE(queued->done);
    EXPECT_EQ(queued->error, QString());

    platform->hangReads = false;
    // Once unavailable, reads return absent at once without calling the platform, so "read a"
    // appears only once in the log.
    auto later = observe(quick.read(QStringLiteral("a")));
    EXPECT_TRUE(later->done) << "later reads must not wait";
    EXPECT_EQ(later->value, kAbsent);
    EXPECT_EQ(platform->calls.count(QStringLiteral("read a")), 1);

    // Writes and deletes are still attempted.
    auto del = observe(store.deleteKey(QStringLiteral("a")));
    // Deletes still reach the platform while reads are short-circuited.
    EXPECT_TRUE(del->done);
    EXPECT_TRUE(platform->calls.contains(QStringLiteral("delete a")));
}

TEST_F(SecureStoreTest, UndecryptableStoreIsWipedOnce) {
    platform->data = {{QStringLiteral("device_token"), QStringLiteral("t")},
                      {QStringLiteral("language"), QStringLiteral("en")}};
    platform->undecryptable = true;
    auto first = observe(store.read(QStringLiteral("language")));
    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->value, kAbsent);
    // The first undecryptable read wipes the store through deleteAll and returns absent.
    EXPECT_TRUE(platform->data.empty());

    auto second = observe(store.read(QStringLiteral("device_token")));
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->value, kAbsent);
    // Exactly one wipe happens; the second read goes to the platform normally, since the wipe
    // cleared undecryptable.
    EXPECT_EQ(platform->calls,
              QStringList({QStringLiteral("read language"), QStringLiteral("deleteAll"),
                           QStringLiteral("read device_token")}));
    EXPECT_FALSE(SecureStore::unavailable());
}

TEST_F(SecureStoreTest, FailedWipeMakesTheStoreUnavailable) {
    const struct {
        const char* name;
        bool fail;
        bool hang;
        Duration until;
    } cases[] = {{"wipe fails", true, false, 0ms}, {"wipe hangs", false, true, 15s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the shared state so the unavailable flag left by the previous case does
        // not carry over.
        SecureStore::resetSharedStateForTesting();
        platform->calls.clear();
        platform->undecryptable = true;
        platform->failWipe = c.fail;
        platform->hangWipe = c.hang;
        auto read = observe(store.read(QStringLiteral("a")));
        // In the hang case the wipe times out after 15s, so at 14999ms the read must still be
        // pending.
        if (c.until > 0ms) {
            clock.advance(c.until - 1ms);
            EXPECT_FALSE(read->done);
            clock.advance(1ms);
        }
        ASSERT_TRUE(read->done);
        EXPECT_EQ(read->value, kAbsent);
        EXPECT_TRUE(SecureStore::unavailable());
        // Once unavailable, the next read finishes at once without a platform call, which keeps
        // the log at two entries.
        auto next = observe(store.read(QStringLiteral("b")));
        EXPECT_TRUE(next->done);
        EXPECT_EQ(platform->calls,
                  QStringList({QStringLiteral("read a"), QStringLiteral("deleteAll")}));
        // Releases the hung wipe before the next case, so its late completion cannot clear data or
        // the undecryptable flag mid-case.
        clock.advance(kHang);
    }
}

TEST_F(SecureStoreTest, FailedOrHungWriteReachesItsCallerAndTheChainGoesOn) {
    const struct {
        const char* name;
        bool hang;
        Duration until;
        const char* error;
    } cases[] = {{"write fails", false, 0ms, "FileSystemException"},
                 {"write hangs", true, 15s, "TimeoutException"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform->data.clear();
        // The fail case makes one write throw FileSystemException; the hang case makes the write
        // sleep past the 15s write timeout, which the caller sees as TimeoutException.
        platform->failWrites = c.hang ? 0 : 1;
        platform->hangWrites = c.hang;
        auto bad = observe(store.write(QStringLiteral("a"), QStringLiteral("1")));
        // The bad write is first in line and entered begin during observe, so clearing the switch
        // now affects only later writes.
        platform->hangWrites = false;
        auto good = observe(store.write(QStringLiteral("b"), QStringLiteral("2")));
        auto read = observe(store.read(QStringLiteral("b")));
        if (c.until > 0ms) {
            clock.advance(c.until - 1ms);
            EXPECT_FALSE(bad->done);
            // The good write waits for the hung one's timeout, not for its platform call, which
            // still hangs.
            EXPECT_FALSE(good->done) << "the next operation waits for its turn";
            clock.advance(1ms);
        }
        ASSERT_TRUE(bad->done && good->done && read->done);
        EXPECT_EQ(bad->error, QString::fromLatin1(c.error));
        EXPECT_EQ(good->error, QString());
        // The read sees "2", showing the chain went on after the failed or timed-out write.
        EXPECT_EQ(read->value, kStored(QStringLiteral("2")));
        EXPECT_FALSE(SecureStore::unavailable());
        // Releases the hung write; its late store of a=1 is then erased by the next case's
        // data.clear().
        clock.advance(kHang);
    }
}

// A read error other than failed decryption reaches the caller as is: no wipe (the data still
// holds one entry) and no unavailable flag.
TEST_F(SecureStoreTest, OtherReadErrorsReachTheCallerWithoutAWipe) {
    platform->data = {{QStringLiteral("a"), QStringLiteral("1")}};
    platform->readFailsOtherwise = true;
    auto read = observe(store.read(QStringLiteral("a")));
    ASSERT_TRUE(read->done);
    EXPECT_EQ(read->error, QStringLiteral("FileSystemException"));
    EXPECT_EQ(platform->data.size(), 1u);
    EXPECT_FALSE(SecureStore::unavailable());
}

TEST_F(SecureStoreTest, StoreMayGoAwayWhileItsOperationHangs) {
    std::shared_ptr<nolvara::testsupport::Outcome<std::optional<QString>>> read;
    {
        auto fake = std::make_shared<FakePlatform>(clock);
        fake->hangReads = true;
        SecureStore shortLived(clock, fake);
        // The store and the local platform pointer go out of scope at the end of this block while
        // the read is still hung.
        read = observe(shortLived.read(QStringLiteral("a")));
    }
    // The read still completes with absent at the 5s timeout; its outcome is held by the observe
    // pointer, not by the store.
    clock.advance(5s);
    ASSERT_TRUE(read->done);
    EXPECT_EQ(read->value, kAbsent);
    // The abandoned platform call finishes later on a store nobody holds any more.
    clock.advance(kHang);
}
