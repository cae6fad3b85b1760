#pragma once

// Helpers shared by the kill-switch tests: run a task and keep its outcome, read back the script
// that PowerShell was given, and read a single-quoted PowerShell string the way PowerShell does.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

#include "base/async.h"
#include "base/errors.h"
#include "vpn/kill_switch.h"

namespace nolvara::testing {

template <typename T>
struct Outcome {
    bool finished = false;
    std::optional<T> value;
    QString errorKind;
    QString errorMessage;
    std::optional<QString> detail;
};

template <>
struct Outcome<void> {
    bool finished = false;
    bool value = false;  // completed without an error
    QString errorKind;
    QString errorMessage;
    std::optional<QString> detail;
};

// Starts `task` now and records how it ends.
template <typename T>
void observe(QCoro::Task<T> task, Outcome<T>& out) {
    startDetached([](QCoro::Task<T> t, Outcome<T>& o) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                o.value = true;
            } else {
                o.value = co_await std::move(t);
            }
        } catch (const KillSwitchException& e) {
            o.errorKind = e.kind();
            o.errorMessage = e.message();
            o.detail = e.detail();
        } catch (const std::exception& e) {
            o.errorKind = kindName(e);
            o.errorMessage = describe(e);
        }
        o.finished = true;
    }(std::move(task), out));
}

// The text PowerShell runs for these arguments: Base64, then UTF-16LE, decoded independently of
// the code under test. Empty when the arguments are not the expected six.
inline QString decodeEncodedCommand(const QStringList& arguments) {
    const QStringList fixed = {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                               QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                               QStringLiteral("-EncodedCommand")};
    if (arguments.size() != 6 || arguments.mid(0, 5) != fixed) {
        return {};
    }
    const auto decoded = QByteArray::fromBase64Encoding(arguments[5].toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray bytes = *decoded;
    if (!decoded || bytes.size() % 2 != 0) {
        return {};
    }
    QString text;
    for (qsizetype i = 0; i < bytes.size(); i += 2) {
        const auto low = static_cast<unsigned char>(bytes.at(i));
        const auto high = static_cast<unsigned char>(bytes.at(i + 1));
        text += QChar(static_cast<char16_t>(low | (high << 8)));
    }
    return text;
}

inline const QString& encodingPrefix() {
    static const QString prefix = QStringLiteral(
        "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n"
        "$ProgressPreference = 'SilentlyContinue'\n");
    return prefix;
}

// The script without the two fixed lines in front; empty when they are missing.
inline QString scriptOf(const QStringList& arguments) {
    const QString text = decodeEncodedCommand(arguments);
    return text.startsWith(encodingPrefix()) ? text.mid(encodingPrefix().size()) : QString();
}

inline bool isPowerShellSingleQuote(QChar c) {
    return c == u'\'' || c == u'\u2018' || c == u'\u2019' || c == u'\u201A' || c == u'\u201B';
}

// Reads the single-quoted PowerShell string that starts at `at` like PowerShell's tokenizer:
// any of the five single-quote characters ends it unless another one follows at once (then
// the second stands for itself). Returns the value and the index just past the closing quote.
struct QuotedString {
    QString value;
    qsizetype end = -1;
};
inline std::optional<QuotedString> readSingleQuoted(const QString& text, qsizetype at) {
    if (at >= text.size() || !isPowerShellSingleQuote(text[at])) {
        return std::nullopt;
    }
    QuotedString result;
    for (qsizetype i = at + 1; i < text.size(); ++i) {
        if (isPowerShellSingleQuote(text[i])) {
            if (i + 1 < text.size() && isPowerShellSingleQuote(text[i + 1])) {
                result.value += text[i + 1];
                ++i;
                continue;
            }
            result.end = i + 1;
            return result;
        }
        result.value += text[i];
    }
    return std::nullopt;  // never closed
}

}  // namespace nolvara::testing
