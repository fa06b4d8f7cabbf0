/*
 * Turns an alert description byte into a readable name followed by its number, for use in error
 * messages such as the one built when the peer sends an alert.
 */
#include "engine/tls/tls13/alert.h"

namespace engine::tls13 {

// Takes the raw byte rather than an AlertDescription, so values the enum does not name still get a
// result: AlertName(40) gives "handshake_failure (40)" and AlertName(7) gives "unknown alert (7)".
std::string AlertName(std::uint8_t description) {
  const char* name = "unknown alert";
  // Casting any byte to the enum is valid because its underlying type is std::uint8_t; a byte that
  // matches no case keeps the default name set above.
  switch (static_cast<AlertDescription>(description)) {
    case AlertDescription::kCloseNotify:
      name = "close_notify";
      break;
    case AlertDescription::kUnexpectedMessage:
      name = "unexpected_message";
      break;
    case AlertDescription::kBadRecordMac:
      name = "bad_record_mac";
      break;
    case AlertDescription::kRecordOverflow:
      name = "record_overflow";
      break;
    case AlertDescription::kHandshakeFailure:
      name = "handshake_failure";
      break;
    case AlertDescription::kBadCertificate:
      name = "bad_certificate";
      break;
    case AlertDescription::kUnsupportedCertificate:
      name = "unsupported_certificate";
      break;
    case AlertDescription::kCertificateRevoked:
      name = "certificate_revoked";
      break;
    case AlertDescription::kCertificateExpired:
      name = "certificate_expired";
      break;
    case AlertDescription::kCertificateUnknown:
      name = "certificate_unknown";
      break;
    case AlertDescription::kIllegalParameter:
      name = "illegal_parameter";
      break;
    case AlertDescription::kUnknownCa:
      name = "unknown_ca";
      break;
    case AlertDescription::kAccessDenied:
      name = "access_denied";
      break;
    case AlertDescription::kDecodeError:
      name = "decode_error";
      break;
    case AlertDescription::kDecryptError:
      name = "decrypt_error";
      break;
    case AlertDescription::kProtocolVersion:
      name = "protocol_version";
      break;
    case AlertDescription::kInsufficientSecurity:
      name = "insufficient_security";
      break;
    case AlertDescription::kInternalError:
      name = "internal_error";
      break;
    case AlertDescription::kInappropriateFallback:
      name = "inappropriate_fallback";
      break;
    case AlertDescription::kUserCanceled:
      name = "user_canceled";
      break;
    case AlertDescription::kMissingExtension:
      name = "missing_extension";
      break;
    case AlertDescription::kUnsupportedExtension:
      name = "unsupported_extension";
      break;
    case AlertDescription::kUnrecognizedName:
      name = "unrecognized_name";
      break;
    case AlertDescription::kBadCertificateStatusResponse:
      name = "bad_certificate_status_response";
      break;
    case AlertDescription::kUnknownPskIdentity:
      name = "unknown_psk_identity";
      break;
    case AlertDescription::kCertificateRequired:
      name = "certificate_required";
      break;
    case AlertDescription::kNoApplicationProtocol:
      name = "no_application_protocol";
      break;
  }
  // std::to_string receives the byte promoted to an integer, so the number prints in decimal
  // rather than as a character.
  return std::string(name) + " (" + std::to_string(description) + ")";
}

}  // namespace engine::tls13
