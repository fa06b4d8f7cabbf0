#pragma once
// TLS alerts (RFC 8446 6) and how errors carry them: a failure the peer caused is an Error whose
// detail is the Alert to send before closing, so the layer that owns the socket can tell the peer
// why without each parser knowing about sockets.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace engine::tls13 {

enum class AlertDescription : std::uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kUnknownPskIdentity = 115,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
};

// The alert to send for an error (its detail).
struct Alert {
  AlertDescription description;
};

// The peer ended the connection with a fatal alert; the message names it.
inline constexpr base::ErrorKind ErrAlertReceived{"tls: fatal alert from peer"};

// "handshake_failure (40)" style names for messages.
std::string AlertName(std::uint8_t description);

// An error whose message is `message` and which asks for `alert` to be sent.
inline base::Error Fatal(AlertDescription alert, std::string message) {
  return base::Error::Msg(std::move(message)).WithDetail(Alert{alert});
}

// The alert an error asks for; internal_error when it names none.
inline AlertDescription AlertFor(const base::Error& e) {
  const Alert* a = e.As<Alert>();
  return a != nullptr ? a->description : AlertDescription::kInternalError;
}

}  // namespace engine::tls13
