#pragma once

#include <QString>

#include <optional>

namespace lumaris::app {

// Classification of the service's `Error` messages. Codes are compared normalised: every
// character outside A-Z, a-z and 0-9 deleted, the rest lower-cased ("Token_Expired" is
// "tokenexpired").
QString normalizeSignalingErrorCode(const QString& code);

// The text shown or logged for an error code; it never repeats what the service wrote.
QString safeSignalingServerErrorMessage(const std::optional<QString>& code);

// The service rejected the sign-in: by one of the authentication codes, or, only when there is no
// code, by a message naming an authentication failure.
bool isExplicitSignalingAuthenticationError(const std::optional<QString>& code, const std::optional<QString>& message);

// The stored host identity belongs to another account.
bool isDeviceIdentityConflictError(const std::optional<QString>& code);

}  // namespace lumaris::app
