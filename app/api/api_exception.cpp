/*
 * Keeps the status, short error code and device list next to the user message that Error holds.
 * text() joins them, e.g. status 403 and code "device_limit" give "ApiException(403,
 * device_limit): " followed by the message.
 */
#include "api/api_exception.h"

namespace nolvara {

ApiException::ApiException(int statusCode, QString error, QString message,
                           QList<DeviceInfo> devices)
    : Error(std::move(message)),
      statusCode_(statusCode),
      error_(std::move(error)),
      devices_(std::move(devices)) {}

QString ApiException::kind() const {
    return QStringLiteral("ApiException");
}

QString ApiException::text() const {
    return QStringLiteral("ApiException(") + QString::number(statusCode_) + QStringLiteral(", ") +
           error_ + QStringLiteral("): ") + message();
}

}  // namespace nolvara
