/*
 * Exercises FileStore, a PlatformStore that keeps text values in one encrypted settings file next
 * to a 32-byte key file, by running its coroutine tasks through observe and checking both the
 * returned values or error kind names and the bytes left on disk. The readNow, writeNow and
 * deleteNow helpers expect each task to be finished when it returns and turn its error into a kind
 * name, empty on success. The tests cover persistence across instances and refusal to touch a
 * damaged file until deleteAll wipes it. They also cover folder creation and the APPDATA-based
 * location, and SecureStore wiping undecryptable data through a real FileStore.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/paths.h"
#include "core/file_store.h"
#include "outcome.h"

using namespace nolvara;
using nolvara::testsupport::observe;

namespace {

using ReadResult = std::optional<QString>;

// FileStore does its work without suspending, so its tasks are finished when they return.
ReadResult readNow(PlatformStore& store, const QString& key, QString* error = nullptr) {
    // observe starts the task detached; because FileStore never suspends, done must already be
    // true here, otherwise the outcome's value would still be empty and the helper would report
    // absent.
    auto out = observe(store.read(key));
    EXPECT_TRUE(out->done);
    if (error) {
        *error = out->error;
    } else {
        // With no error slot passed, any error fails the test, and the key is streamed so the
        // failure names which read went wrong.
        EXPECT_EQ(out->error, QString()) << key.toStdString();
    }
    // The outcome value is an optional around the read's optional: the outer layer is empty when
    // the task threw or has not finished, so value_or folds both into absent and callers see just
    // the stored text or nullopt.
    return out->value.value_or(std::nullopt);
}

// Returns the error kind name, empty on success, so callers compare it with QString() or with a
// kind such as "PlatformStoreException".
QString writeNow(PlatformStore& store, const QString& key, const QString& value) {
    auto out = observe(store.write(key, value));
    EXPECT_TRUE(out->done);
    return out->error;
}

// Takes an already created void task so the same helper serves both deleteKey and deleteAll.
QString deleteNow(QCoro::Task<void> task) {
    auto out = observe(std::move(task));
    EXPECT_TRUE(out->done);
    return out->error;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A missing or unopenable file reads as an empty array, which lets tests check size or
    // emptiness without a separate exists call.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    // A fatal gtest assertion inside a helper only returns from the helper, so the calling test
    // carries on after a failed write here.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(contents), contents.size());
}

// The settings file must begin with these five bytes: four ASCII letters and then a format byte of
// 1 at index 4, which the tampered-version case overwrites.
const QByteArray kHeader = QByteArray("NLVS") + char(1);

// A settings file sealed with `key` around any plaintext, as a writer of the format would.
QByteArray sealed(const QByteArray& key, const QByteArray& plain) {
    // Twelve fresh random bytes per call, so sealing the same plaintext twice yields different
    // files.
    const QByteArray nonce = crypto::randomBytes(12);
    // Layout is header, then nonce, then the sealed plaintext; the header is also handed to
    // chachaSeal as its last argument, so these files differ from a real one only in their
    // plaintext.
    return kHeader + nonce + crypto::chachaSeal(key, nonce, plain, kHeader);
}

class FileStoreTest : public ::testing::Test {
protected:
    // Each test gets a new temporary folder, removed with the fixture; dir is declared before
    // store, so dir.path() is ready when store is built.
    QTemporaryDir dir;
    FileStore store{dir.path()};
};

}  // namespace

TEST_F(FileStoreTest, KeepsValuesEncryptedAcrossInstances) {
    // Reading before any write gives absent with no error, so a missing settings file is not
    // treated as damage.
    EXPECT_EQ(readNow(store, QStringLiteral("language")), std::nullopt);
    EXPECT_EQ(writeNow(store, QStringLiteral("language"), QStringLiteral("en")), QString());
    EXPECT_EQ(writeNow(store, QStringLiteral("device_name"), QStringLiteral("Ноутбук \"дом\"")),
              QString());
    EXPECT_EQ(writeNow(store, QStringLiteral("empty"), QString()), QString());
    // Overwriting "language" must replace the earlier "en"; the reopened instance below confirms
    // only "ru" survives.
    EXPECT_EQ(writeNow(store, QStringLiteral("language"), QStringLiteral("ru")), QString());

    // A second instance over the same folder shows the values live in the files and not in the
    // first instance's memory.
    FileStore reopened(dir.path());
    EXPECT_EQ(readNow(reopened, QStringLiteral("language")), QStringLiteral("ru"));
    EXPECT_EQ(readNow(reopened, QStringLiteral("device_name")), QStringLiteral("Ноутбук \"дом\""));
    // An empty string is stored as a real value and comes back as "", distinct from absent.
    EXPECT_EQ(readNow(reopened, QStringLiteral("empty")), QStringLiteral(""));

    const QByteArray file = readAll(store.filePath());
    EXPECT_TRUE(file.startsWith(kHeader));
    // Neither a key name nor the Cyrillic text may appear in the raw bytes, so the content must be
    // encrypted and not merely encoded.
    EXPECT_FALSE(file.contains("device_name"));
    EXPECT_FALSE(file.contains(QStringLiteral("Ноутбук").toUtf8()));
    // The key file holds exactly 32 raw bytes.
    EXPECT_EQ(readAll(store.keyPath()).size(), 32);
#ifndef Q_OS_WIN
    // Qt reports the User flags for the current user alongside the Owner flags, so the owner-only
    // mode shows up as these four bits.
    EXPECT_EQ(QFile::permissions(store.keyPath()),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser)
        << "the key file must be readable by its owner only";
#endif

    // Deleting through the reopened instance and then reading through the first shows the two
    // share no cached copy; deleting a key that never existed is not an error.
    EXPECT_EQ(deleteNow(reopened.deleteKey(QStringLiteral("language"))), QString());
    EXPECT_EQ(deleteNow(reopened.deleteKey(QStringLiteral("never_there"))), QString());
    EXPECT_EQ(readNow(store, QStringLiteral("language")), std::nullopt);
    EXPECT_EQ(readNow(store, QStringLiteral("device_name")), QStringLiteral("Ноутбук \"дом\""));

    // deleteAll removes both the settings and the key file, and running it again on an empty
    // folder still succeeds.
    EXPECT_EQ(deleteNow(store.deleteAll()), QString());
    EXPECT_FALSE(QFile::exists(store.filePath()));
    EXPECT_FALSE(QFile::exists(store.keyPath()));
    EXPECT_EQ(readNow(store, QStringLiteral("device_name")), std::nullopt);
    EXPECT_EQ(deleteNow(store.deleteAll()), QString()) << "wiping an empty store succeeds";
}

TEST_F(FileStoreTest, UnreadableFileRaisesThePlatformErrorAndIsNotOverwritten) {
    ASSERT_EQ(writeNow(store, QStringLiteral("device_token"), QStringLiteral("secret")), QString());
    // The good bytes are snapshotted so each damage case can start again from the same valid pair
    // of files.
    const QByteArray goodFile = readAll(store.filePath());
    const QByteArray goodKey = readAll(store.keyPath());
    ASSERT_FALSE(goodFile.isEmpty());
    ASSERT_EQ(goodKey.size(), 32);

    const QString file = store.filePath();
    const QString keyFile = store.keyPath();
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"tampered ciphertext",
         [&] {
             QByteArray bad = goodFile;
             // With 5 header bytes and a 12-byte nonce in front, an offset of size minus 20 lies
             // in the sealed part whenever the file is longer than 37 bytes; flipping its lowest
             // bit must make opening fail.
             bad[bad.size() - 20] = char(bad[bad.size() - 20] ^ 1);
             writeFile(file, bad);
         }},
        {"tampered version byte",
         [&] {
             QByteArray bad = goodFile;
             // Index 4 is the format byte after the four header letters; 2 is a format the store
             // must refuse.
             bad[4] = 2;
             writeFile(file, bad);
         }},
        {"truncated", [&] { writeFile(file, goodFile.left(20)); }},
        {"empty file", [&] { writeFile(file, QByteArray("")); }},
        {"wrong key", [&] { writeFile(keyFile, crypto::randomBytes(32)); }},
        {"short key", [&] { writeFile(keyFile, goodKey.left(31)); }},
        {"missing key file", [&] { QFile::remove(keyFile); }},
        {"not JSON", [&] { writeFile(file, sealed(goodKey, "{\"a\":")); }},
        {"JSON array", [&] { writeFile(file, sealed(goodKey, "[\"a\"]")); }},
        {"value not a text", [&] { writeFile(file, sealed(goodKey, "{\"a\":1}")); }},
    };
    // Every case first restores both files, so damage from one case never leaks into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, goodFile);
        writeFile(keyFile, goodKey);
        c.damage();
        // The damaged bytes are kept to prove below that the failed read, write and delete left
        // the file as it was.
        const QByteArray damagedFile = readAll(file);

        QString error;
        // Read, write and delete all report PlatformStoreException, and the write fails instead of
        // replacing the unreadable file with one holding only the new key.
        EXPECT_EQ(readNow(store, QStringLiteral("device_token"), &error), std::nullopt);
        EXPECT_EQ(error, QStringLiteral("PlatformStoreException"));
        EXPECT_EQ(writeNow(store, QStringLiteral("language"), QStringLiteral("en")),
                  QStringLiteral("PlatformStoreException"));
        EXPECT_EQ(deleteNow(store.deleteKey(QStringLiteral("device_token"))),
                  QStringLiteral("PlatformStoreException"));
        EXPECT_EQ(readAll(file), damagedFile) << "an unreadable file must not be replaced";

        // deleteAll is the way out of a damaged store: it succeeds on the damaged files, after
        // which the store reads absent and accepts new writes.
        EXPECT_EQ(deleteNow(store.deleteAll()), QString());
        EXPECT_EQ(readNow(store, QStringLiteral("device_token")), std::nullopt);
        EXPECT_EQ(writeNow(store, QStringLiteral("language"), QStringLiteral("en")), QString());
        EXPECT_EQ(readNow(store, QStringLiteral("language")), QStringLiteral("en"));
    }
}

// With a 5-byte key file and no settings file, nothing is lost by replacing the key, so reads give
// absent and the first write installs a new 32-byte key; compare the short key case above, where a
// settings file exists and every operation fails.
TEST_F(FileStoreTest, DamagedKeyWithoutSettingsIsReplacedOnWrite) {
    writeFile(store.keyPath(), "short");
    EXPECT_EQ(readNow(store, QStringLiteral("a")), std::nullopt);
    EXPECT_EQ(writeNow(store, QStringLiteral("a"), QStringLiteral("1")), QString());
    EXPECT_EQ(readNow(store, QStringLiteral("a")), QStringLiteral("1"));
    EXPECT_EQ(readAll(store.keyPath()).size(), 32);
}

TEST(FileStore, CreatesItsFolderOrFailsWritesWithoutOne) {
    QTemporaryDir dir;
    // Neither path level exists beforehand, so the write must create both nested folders.
    FileStore nested(dir.filePath(QStringLiteral("Nolvara/Nolvara VPN")));
    EXPECT_EQ(writeNow(nested, QStringLiteral("a"), QStringLiteral("1")), QString());
    EXPECT_EQ(readNow(nested, QStringLiteral("a")), QStringLiteral("1"));

    // With an empty folder path a read still gives absent without error, while a write fails with
    // FileSystemException.
    FileStore nowhere{QString()};
    EXPECT_EQ(readNow(nowhere, QStringLiteral("a")), std::nullopt);
    EXPECT_EQ(writeNow(nowhere, QStringLiteral("a"), QStringLiteral("1")),
              QStringLiteral("FileSystemException"));
}

TEST(FileStore, LivesUnderRoamingAppDataWhenSet) {
    // Both the value and whether APPDATA was set are saved, since qgetenv returns an empty array
    // for an unset variable as well.
    const QByteArray saved = qgetenv("APPDATA");
    const bool had = qEnvironmentVariableIsSet("APPDATA");
    qputenv("APPDATA", "/roaming");
    const QString roaming = settingsStoreDir();
    qunsetenv("APPDATA");
    const QString fallback = settingsStoreDir();
    // Only a previously set variable is restored; otherwise the qunsetenv above already left it as
    // found.
    if (had) {
        qputenv("APPDATA", saved);
    }
    // With APPDATA set the folder is two levels below it; unset, settingsStoreDir falls back to
    // appDataDir.
    EXPECT_EQ(roaming, QStringLiteral("/roaming/Nolvara/Nolvara VPN"));
    EXPECT_EQ(fallback, appDataDir());
}

TEST_F(FileStoreTest, SecureStoreWipesADamagedFileAndStartsAfresh) {
    // SecureStore keeps state shared by all instances, so it is reset before and after this test
    // to keep other tests unaffected.
    SecureStore::resetSharedStateForTesting();
    VirtualClock clock;
    SecureStore settings(clock, std::make_shared<FileStore>(dir.path()));
    auto written = observe(settings.write(QStringLiteral("device_token"), QStringLiteral("t")));
    ASSERT_TRUE(written->done);
    // Replacing the key with random bytes leaves the existing settings file unopenable by the next
    // read.
    writeFile(store.keyPath(), crypto::randomBytes(32));  // as if the user's key were lost

    auto read = observe(settings.read(QStringLiteral("device_token")));
    ASSERT_TRUE(read->done);
    // The read finishes with absent, an engaged outer optional holding an empty inner one, instead
    // of an error.
    EXPECT_EQ(read->value, std::optional<ReadResult>(std::in_place));
    // SecureStore wiped the files through deleteAll and did not mark the shared store unavailable.
    EXPECT_FALSE(QFile::exists(store.filePath()));
    EXPECT_FALSE(SecureStore::unavailable());

    // After the wipe a write creates fresh files and the value reads back.
    auto rewritten = observe(settings.write(QStringLiteral("language"), QStringLiteral("en")));
    auto reread = observe(settings.read(QStringLiteral("language")));
    ASSERT_TRUE(rewritten->done && reread->done);
    EXPECT_EQ(rewritten->error, QString());
    EXPECT_EQ(reread->value, std::optional<ReadResult>(std::in_place, QStringLiteral("en")));
    SecureStore::resetSharedStateForTesting();
}
