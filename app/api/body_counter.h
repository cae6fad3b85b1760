#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <algorithm>
#include <cctype>
#include <utility>

#include "api/error_mapping.h"

namespace nolvara {

// Counts the payload of a body as it arrives without keeping it: a Content-Length body, a chunked
// one (whose framing is not payload) or one ended by the close of the connection.
class BodyCounter final {
public:
    static constexpr qsizetype kMaxLine = 1024;
    static constexpr qint64 kMaxChunk = qint64(1) << 40;

    BodyCounter(qint64 length, bool chunked) : length_(chunked ? -1 : length), chunked_(chunked) {}

    // The payload bytes among `bytes`; HttpProtocolException on broken chunk framing.
    qint64 feed(QByteArrayView bytes) {
        if (!chunked_) {
            return feedUnframed(bytes.size());
        }
        qint64 payload = 0;
        while (!bytes.isEmpty() && state_ != State::done) {
            if (state_ == State::data) {
                const qint64 take = std::min<qint64>(bytes.size(), left_);
                payload += take;
                left_ -= take;
                bytes = bytes.sliced(take);
                if (left_ == 0) {
                    state_ = State::dataEnd;
                }
                continue;
            }
            const qsizetype newline = bytes.indexOf('\n');
            line_ += bytes.first(newline < 0 ? bytes.size() : newline);
            if (line_.size() > kMaxLine) {
                bad("chunk line too long");
            }
            if (newline < 0) {
                break;
            }
            bytes = bytes.sliced(newline + 1);
            endLine();
        }
        return payload;
    }

    // All of a declared length, or the last chunk, has arrived.
    [[nodiscard]] bool complete() const {
        return chunked_ ? state_ == State::done : length_ >= 0 && seen_ >= length_;
    }
    // The close of the connection ends only a body that declares no length.
    [[nodiscard]] bool endsAtClose() const { return !chunked_ && length_ < 0; }

private:
    enum class State { size, data, dataEnd, done };

    qint64 feedUnframed(qint64 size) {
        const qint64 payload = length_ < 0 ? size : std::min(size, length_ - seen_);
        seen_ += payload;
        return payload;
    }

    [[noreturn]] static void bad(const char* why) {
        throw HttpProtocolException(QString::fromLatin1(why));
    }

    void endLine() {
        QByteArray line = std::exchange(line_, {});
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (state_ == State::dataEnd) {
            if (!line.isEmpty()) {
                bad("chunk longer than its size");
            }
            state_ = State::size;
            return;
        }
        if (const qsizetype semi = line.indexOf(';'); semi >= 0) {
            line.truncate(semi);
        }
        line = line.trimmed();
        bool ok = !line.isEmpty();
        for (const char c : std::as_const(line)) {
            ok = ok && std::isxdigit(static_cast<unsigned char>(c));
        }
        const qint64 size = ok ? line.toLongLong(&ok, 16) : -1;
        if (!ok || size < 0 || size > kMaxChunk) {
            bad("bad chunk size");
        }
        // Trailers after the last chunk are not needed: the connection is dropped anyway.
        left_ = size;
        state_ = size == 0 ? State::done : State::data;
    }

    qint64 length_;
    bool chunked_;
    qint64 seen_ = 0;
    State state_ = State::size;
    qint64 left_ = 0;
    QByteArray line_;
};

}  // namespace nolvara
