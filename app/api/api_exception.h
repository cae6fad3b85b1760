#pragma once

#include <QList>
#include <QString>

#include "api/records.h"
#include "base/errors.h"

namespace nolvara {

// The one error of the control-server client. A non-zero status means the server answered and
// refused; 0 means no usable answer arrived.
class ApiException final : public Error {
public:
    // `error` is the short code: the server's "error" value, "http_" + status, or one of the
    // client's own codes ("network", "pin", "bad_response", "download"). `message` is for the
    // user, already in the current language.
    ApiException(int statusCode, QString error, QString message, QList<DeviceInfo> devices = {});

    [[nodiscard]] QString kind() const override;
    [[nodiscard]] int statusCode() const noexcept { return statusCode_; }
    [[nodiscard]] const QString& error() const noexcept { return error_; }
    // The account's devices sent with a refusal ("device_limit"); empty otherwise.
    [[nodiscard]] const QList<DeviceInfo>& devices() const noexcept { return devices_; }
    // "ApiException(" status ", " error "): " message
    [[nodiscard]] QString text() const;

private:
    int statusCode_;
    QString error_;
    QList<DeviceInfo> devices_;
};

}  // namespace nolvara
