/*
 * Defines the shared error base and its concrete kinds, plus helpers that turn a std::exception or
 * an exception_ptr into a kind name and a text for logs. Error keeps its message together with a
 * UTF-8 copy, so what() can return a pointer that lives as long as the exception.
 */
#include "base/errors.h"

#include "base/lang.h"

namespace nolvara {

// utf8_ is declared after message_, so it is built from the moved-in message.
Error::Error(QString message) : message_(std::move(message)), utf8_(message_.toUtf8()) {}

TimeoutException::TimeoutException(QString message)
    : Error(message.isEmpty() ? tx("время ожидания истекло", "the operation timed out")
                              : std::move(message)) {}
QString TimeoutException::kind() const {
    return QStringLiteral("TimeoutException");
}

FormatException::FormatException(QString message) : Error(std::move(message)) {}
QString FormatException::kind() const {
    return QStringLiteral("FormatException");
}

FileSystemException::FileSystemException(QString message) : Error(std::move(message)) {}
QString FileSystemException::kind() const {
    return QStringLiteral("FileSystemException");
}

QString kindName(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) {
        return own->kind();
    }
    return QStringLiteral("Exception");
}

QString kindName(const std::exception_ptr& error) {
    try {
        // Rethrowing is the only way to inspect an exception_ptr; a non-std exception gives
        // "Exception" here and an empty text in describe().
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return kindName(e);
    } catch (...) {
        return QStringLiteral("Exception");
    }
}

QString describe(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) {
        return own->message();
    }
    return QString::fromUtf8(error.what());
}

QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return {};
    }
}

}  // namespace nolvara
