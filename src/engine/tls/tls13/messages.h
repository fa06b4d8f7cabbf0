#pragma once
// TLS 1.3 handshake messages (RFC 8446 4): framing of the handshake byte stream into messages,
// and parsers for the messages a client receives, plus the ClientHello fields both sides need.
// Pure functions over byte spans, so each can be fuzzed without sockets. Errors carry the alert
// the receiver must send (see alert.h): decode_error for malformed bytes, illegal_parameter or
// unsupported_extension for well-formed but unacceptable content.
// Thread-compatible.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace engine::tls13 {

enum class HandshakeType : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
};

// Extension code points this module looks at.
inline constexpr std::uint16_t kExtServerName = 0x0000;
inline constexpr std::uint16_t kExtSupportedGroups = 0x000a;
inline constexpr std::uint16_t kExtSignatureAlgorithms = 0x000d;
inline constexpr std::uint16_t kExtAlpn = 0x0010;
inline constexpr std::uint16_t kExtRecordSizeLimit = 0x001c;
inline constexpr std::uint16_t kExtPreSharedKey = 0x0029;
inline constexpr std::uint16_t kExtEarlyData = 0x002a;
inline constexpr std::uint16_t kExtSupportedVersions = 0x002b;
inline constexpr std::uint16_t kExtKeyShare = 0x0033;

inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr std::uint16_t kTls13 = 0x0304;

// Handshake messages larger than this are refused (a certificate chain is far smaller).
inline constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;

// Splits the handshake byte stream (the content of handshake records, in order) into messages.
class HandshakeReader {
 public:
  struct Message {
    HandshakeType type;
    std::span<const std::uint8_t> body;     // without the 4-byte header
    std::span<const std::uint8_t> message;  // header and body, for the transcript
  };

  // Appends record content. Errors: a message would exceed kMaxHandshakeMessage.
  base::Result<void> Push(std::span<const std::uint8_t> bytes);
  // The next complete message, or nullopt until more bytes arrive. The spans stay valid until the
  // next Push or Next.
  std::optional<Message> Next();
  // True when no partial message is buffered (messages must not span a key change).
  bool empty() const { return start_ == buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
};

struct KeyShareEntry {
  std::uint16_t group;
  std::span<const std::uint8_t> key;
};

// The fields of a ClientHello (message body) that the handshake and test servers need. Spans
// point into the parsed body.
struct ClientHelloFields {
  std::array<std::uint8_t, 32> random{};
  std::span<const std::uint8_t> session_id;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extension_types;  // in wire order
  std::string server_name;                     // empty when absent
  std::vector<std::string> alpn;
  std::vector<std::uint16_t> supported_versions;
  std::vector<std::uint16_t> signature_algorithms;
  std::vector<KeyShareEntry> key_shares;  // in wire order, GREASE included
};
base::Result<ClientHelloFields> ParseClientHello(std::span<const std::uint8_t> body);

struct ServerHelloFields {
  std::uint16_t legacy_version = 0;
  std::array<std::uint8_t, 32> random{};
  std::span<const std::uint8_t> session_id;
  std::uint16_t cipher_suite = 0;
  std::uint8_t compression = 0;
  bool hello_retry_request = false;                // the random is the HelloRetryRequest marker
  std::vector<std::uint16_t> extension_types;      // in wire order
  std::optional<std::uint16_t> supported_version;  // supported_versions, if present
  std::optional<std::uint16_t> key_share_group;    // key_share (for a HelloRetryRequest: the
  std::span<const std::uint8_t> key_share;         // selected group, with no key)
  std::optional<std::uint16_t> selected_identity;  // pre_shared_key: the PSK the server took
};
// Parses a ServerHello body. Only the syntax is checked here (decode_error); the handshake checks
// the values against what was offered.
base::Result<ServerHelloFields> ParseServerHello(std::span<const std::uint8_t> body);

struct EncryptedExtensionsFields {
  std::optional<std::string> alpn;
  std::optional<std::uint16_t> record_size_limit;
  std::vector<std::uint16_t> extension_types;
};
// Parses EncryptedExtensions. `offered` lists the extension types of our ClientHello: an
// extension not among them is unsupported_extension, one that may not appear here (RFC 8446 4.2)
// is illegal_parameter, a repeated one is illegal_parameter. ALPN must name exactly one protocol.
base::Result<EncryptedExtensionsFields> ParseEncryptedExtensions(
    std::span<const std::uint8_t> body, std::span<const std::uint16_t> offered);

// The certificate_list of a server's Certificate message, DER each, leaf first; per-certificate
// extensions are skipped. The request context must be empty and the list must not be.
base::Result<std::vector<std::vector<std::uint8_t>>> ParseCertificate(
    std::span<const std::uint8_t> body);

struct CertificateVerifyFields {
  std::uint16_t scheme = 0;
  std::span<const std::uint8_t> signature;
};
base::Result<CertificateVerifyFields> ParseCertificateVerify(std::span<const std::uint8_t> body);

struct NewSessionTicketFields {
  std::uint32_t lifetime = 0;  // seconds
  std::uint32_t age_add = 0;
  std::span<const std::uint8_t> nonce;
  std::span<const std::uint8_t> ticket;
  bool early_data = false;  // the server would take early data with it
};
// Parses a NewSessionTicket; spans point into `body`.
base::Result<NewSessionTicketFields> ParseNewSessionTicket(std::span<const std::uint8_t> body);

// Returns update_requested.
base::Result<bool> ParseKeyUpdate(std::span<const std::uint8_t> body);

// Appends a handshake message header and body to `out`.
void AppendHandshake(std::vector<std::uint8_t>& out, HandshakeType type,
                     std::span<const std::uint8_t> body);

}  // namespace engine::tls13
