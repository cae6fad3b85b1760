// Installer names, the updates folder and the check of a downloaded installer.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "base/crypto.h"
#include "system/updates.h"
#include "unit/system/task_result.h"

using namespace nolvara;

namespace {

// ASSERT_TRUE here returns from this helper only, so the calling test goes on after a failed open.
// QIODevice::WriteOnly truncates an existing file, which lets a test rewrite path_.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// Hidden and system entries are included and the names are sorted case-sensitively, so
// "Nolvara-..." comes before the lower-case names whatever the directory order.
QStringList entries(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                               QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// The name is "nolvara-<version>-<build>.exe". Every version character other than an ASCII letter,
// digit, '.', '-' or '_' becomes one '_', so "1.0 бета", with a blank and four Cyrillic letters,
// gets five underscores. Slashes, backslashes and colons vanish, so ".." may remain but never
// forms a path step.
TEST(UpdateFileName, VersionAndBuildAndNothingThatLeavesTheFolder) {
    struct Case {
        const char* version;
        qint64 build;
        const char* name;
    } cases[] = {
        {"0.6.9", 21, "nolvara-0.6.9-21.exe"},
        {"1.0.0-rc_1", 3, "nolvara-1.0.0-rc_1-3.exe"},
        {"../../evil", 1, "nolvara-.._.._evil-1.exe"},
        {"1\\..\\x:y", 2, "nolvara-1_.._x_y-2.exe"},
        {"1.0 бета", 4, "nolvara-1.0_____-4.exe"},
    };
    for (const auto& c : cases) {
        UpdateInfo info;
        info.version = QString::fromUtf8(c.version);
        info.build = c.build;
        EXPECT_EQ(updateFileName(info), QString::fromUtf8(c.name)) << c.version;
    }
}

// When the program folder is usable, updatesDir returns program/updates and clears the fallback
// app/updates of installer-like entries: names starting "nolvara-" in lower case and ending
// ".exe", ".exe.part" or ".apk". A folder with such a name stays, as do other letter cases,
// suffixes and prefixes.
TEST(UpdatesDir, PrefersTheProgramFolderAndClearsStaleInstallersFromTheFallback) {
    QTemporaryDir root;
    const QString program = root.filePath(QStringLiteral("program"));
    const QString app = root.filePath(QStringLiteral("app"));
    const QString fallback = app + QStringLiteral("/updates");
    ASSERT_TRUE(QDir().mkpath(program));
    // mkpath makes a folder named like an installer, which must survive the clean-up.
    ASSERT_TRUE(QDir().mkpath(fallback + QStringLiteral("/nolvara-0.1-1.exe")));
    for (const char* name : {"nolvara-0.6.9-21.exe", "nolvara-0.7-22.exe.part", "nolvara-1-1.apk",
                             "notes.txt", "Nolvara-0.6.9-21.exe", "nolvara-0.6.9-21.exe.bak",
                             "nolvara-0.6.9-21.msi", "xnolvara-1-1.exe"}) {
        writeFile(fallback + QLatin1Char('/') + QString::fromLatin1(name), "x");
    }
    // A link is removed itself; the file it points to stays.
    const QString outside = root.filePath(QStringLiteral("nolvara-keep-1.exe"));
    writeFile(outside, "keep");
    // QFile::link makes a symbolic link; the clean-up deletes the link and leaves its target in
    // place.
    ASSERT_TRUE(QFile::link(outside, fallback + QStringLiteral("/nolvara-link-1.exe")));

    const QString dir = test_support::finish(updatesDir(program, app));
    EXPECT_EQ(dir, program + QStringLiteral("/updates"));
    EXPECT_TRUE(QFileInfo(dir).isDir());
    EXPECT_EQ(
        entries(fallback),
        (QStringList{QStringLiteral("Nolvara-0.6.9-21.exe"), QStringLiteral("nolvara-0.1-1.exe"),
                     QStringLiteral("nolvara-0.6.9-21.exe.bak"),
                     QStringLiteral("nolvara-0.6.9-21.msi"), QStringLiteral("notes.txt"),
                     QStringLiteral("xnolvara-1-1.exe")}));
    EXPECT_TRUE(QFileInfo::exists(outside));
}

// When program/updates cannot be made, updatesDir returns app/updates. Because that folder is now
// in use, it leaves its installers alone.
TEST(UpdatesDir, FallsBackWhenTheProgramFolderCannotHoldUpdatesAndKeepsItsFiles) {
    QTemporaryDir root;
    // A file where the folder would go: creation fails even for root, unlike a read-only mode.
    const QString program = root.filePath(QStringLiteral("program"));
    writeFile(program, "not a folder");
    const QString app = root.filePath(QStringLiteral("app"));
    const QString stale = app + QStringLiteral("/updates/nolvara-0.6.9-21.exe");
    ASSERT_TRUE(QDir().mkpath(app + QStringLiteral("/updates")));
    writeFile(stale, "x");

    EXPECT_EQ(test_support::finish(updatesDir(program, app)), app + QStringLiteral("/updates"));
    EXPECT_TRUE(QFileInfo::exists(stale));

    // Neither folder can be made: the caller hears of it.
    const QString blockedApp = root.filePath(QStringLiteral("blocked"));
    writeFile(blockedApp, "not a folder");
    // The failure arrives as an exception when the task is awaited, so catching it needs a
    // coroutine of its own.
    auto raises = [&]() -> QCoro::Task<bool> {
        try {
            const QString unused = co_await updatesDir(program, blockedApp);
            (void)unused;
        } catch (const FileSystemException&) {
            co_return true;
        }
        co_return false;
    };
    EXPECT_TRUE(test_support::finish(raises()));
}

// Each test gets a fresh Ed25519 key pair and a random file of 3 MiB plus 17 bytes starting with
// "MZ", spanning several read blocks. Its UpdateInfo has a size, lower-case digest and signature
// that all match the file.
class VerifyUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = crypto::ed25519Generate();
        content_ = QByteArray("MZ") + crypto::randomBytes(3 * 1024 * 1024 + 17);
        path_ = dir_.filePath(QStringLiteral("nolvara-0.6.9-21.exe"));
        writeFile(path_, content_);
        info_.platform = QStringLiteral("windows");
        info_.version = QStringLiteral("0.6.9");
        info_.build = 21;
        info_.size = content_.size();
        info_.sha256 = QString::fromLatin1(crypto::sha256(content_).toHex());
        info_.signature = sign(info_);
        // The url is set after signing and verification still passes, so the url is not part of
        // the signed message.
        info_.url = QStringLiteral("/downloads/nolvara-0.6.9-21.exe");
    }

    // Signs the UTF-8 text of signedMessage() with this fixture's private key and returns it in
    // Base64. A changed field can then be re-signed to test the checks beyond the signature.
    QString sign(const UpdateInfo& info) const {
        return QString::fromLatin1(
            crypto::ed25519Sign(keys_.privateKey, info.signedMessage().toUtf8()).toBase64());
    }
    QString publicKey() const { return QString::fromLatin1(keys_.publicKey.toBase64()); }
    bool verify(const QString& path, const UpdateInfo& info, const QString& key) {
        return test_support::finish(verifyUpdate(path, info, key));
    }

    QTemporaryDir dir_;
    crypto::KeyPair keys_;
    QByteArray content_;
    QString path_;
    UpdateInfo info_;
};

// Each case breaks one thing and must be refused; the re-signed cases show that a valid signature
// alone is not enough.
TEST_F(VerifyUpdate, AcceptsOnlyThePublishedSignedFile) {
    EXPECT_TRUE(verify(path_, info_, publicKey()));

    // Another published build of the same file: its signature does not cover this answer.
    UpdateInfo otherBuild = info_;
    otherBuild.build = 22;
    UpdateInfo swappedSignature = info_;
    // The signature is valid but covers build 22, so the build number is part of what is signed.
    swappedSignature.signature = sign(otherBuild);

    UpdateInfo upperDigest = info_;
    // It is re-signed yet refused, because the digest must match in lower case.
    upperDigest.sha256 = info_.sha256.toUpper();
    upperDigest.signature = sign(upperDigest);
    UpdateInfo wrongDigest = info_;
    wrongDigest.sha256 = QString::fromLatin1(crypto::sha256("other").toHex());
    wrongDigest.signature = sign(wrongDigest);
    UpdateInfo longer = info_;
    // The claimed size is one byte longer than the file.
    longer.size = info_.size + 1;
    longer.signature = sign(longer);
    UpdateInfo badBase64 = info_;
    badBase64.signature = QStringLiteral("not*base64!");
    UpdateInfo otherPlatform = info_;
    otherPlatform.platform = QStringLiteral("android");

    const QString otherKey = QString::fromLatin1(crypto::ed25519Generate().publicKey.toBase64());
    const struct Case {
        const char* what;
        QString path;
        UpdateInfo info;
        QString key;
    } cases[] = {
        {"signature over another build", path_, swappedSignature, publicKey()},
        {"upper-case digest", path_, upperDigest, publicKey()},
        {"wrong digest", path_, wrongDigest, publicKey()},
        {"file one byte short", path_, longer, publicKey()},
        {"malformed signature base64", path_, badBase64, publicKey()},
        {"signed for another platform", path_, otherPlatform, publicKey()},
        {"empty key", path_, info_, QString()},
        {"malformed key base64", path_, info_, QStringLiteral("%%%")},
        {"another publisher's key", path_, info_, otherKey},
        {"short key", path_, info_, QString::fromLatin1(QByteArray(16, 'k').toBase64())},
        {"missing file", dir_.filePath(QStringLiteral("gone.exe")), info_, publicKey()},
        {"a folder", dir_.path(), info_, publicKey()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(verify(c.path, c.info, c.key)) << c.what;
    }
}

TEST_F(VerifyUpdate, ChangedContentOfTheSameSizeFails) {
    QByteArray changed = content_;
    // Flipping the lowest bit of the last byte keeps the size, so only the digest can catch the
    // change.
    changed[changed.size() - 1] = char(changed.back() ^ 1);
    writeFile(path_, changed);
    EXPECT_FALSE(verify(path_, info_, publicKey()));
}

// fileSha256Hex returns the lower-case hex digest only when the file has exactly the given size. A
// claim one byte longer or shorter gives nullopt. The sizes include empty and each side of the 1
// MiB boundary.
TEST(FileSha256, StreamsInBlocksAndChecksTheLength) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f"));
    // Sizes around the block boundary.
    for (qint64 size : {0LL, 1LL, (1LL << 20) - 1, 1LL << 20, (1LL << 20) + 1, 2LL << 20}) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i) {
            // The pattern changes with position, so a skipped or repeated block would change the
            // digest.
            bytes[i] = char(i * 31 + (i >> 9));
        }
        writeFile(path, bytes);
        EXPECT_EQ(fileSha256Hex(path, size), crypto::sha256(bytes).toHex()) << size;
        EXPECT_EQ(fileSha256Hex(path, size + 1), std::nullopt) << size;
        if (size > 0) {
            EXPECT_EQ(fileSha256Hex(path, size - 1), std::nullopt) << size;
        }
    }
}

}  // namespace
