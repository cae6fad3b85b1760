#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace nolvara {

// Base of the product's own errors. `kind()` is the name that log lines use for the error;
// `message()` is the user-facing text in the language that was current when it was raised.
class Error : public std::exception {
public:
    explicit Error(QString message);

    [[nodiscard]] const QString& message() const noexcept { return message_; }
    [[nodiscard]] virtual QString kind() const = 0;
    [[nodiscard]] const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    QByteArray utf8_;
};

// A wait that ran out of time.
class TimeoutException final : public Error {
public:
    explicit TimeoutException(QString message = {});
    [[nodiscard]] QString kind() const override;
};

// Text or bytes that do not have the expected form.
class FormatException final : public Error {
public:
    explicit FormatException(QString message);
    [[nodiscard]] QString kind() const override;
};

// A file or folder operation that failed.
class FileSystemException final : public Error {
public:
    explicit FileSystemException(QString message);
    [[nodiscard]] QString kind() const override;
};

// The name of an error's kind as log lines write it ("TimeoutException", "ApiException", ...).
// Errors that are not ours are named "Exception".
[[nodiscard]] QString kindName(const std::exception& error);
[[nodiscard]] QString kindName(const std::exception_ptr& error);

// The error's own text: the message of our errors, what() of others.
[[nodiscard]] QString describe(const std::exception& error);
[[nodiscard]] QString describe(const std::exception_ptr& error);

}  // namespace nolvara
