#pragma once
// The service notice: a small signed message from the control plane (a new control-plane URL,
// update advice, or the news that this device was displaced). Its signature covers every member
// but sig, members this client does not know included, so the payload is computed from the raw
// text the notice arrived as, never from the record.
// Pure functions; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bundle/directory.h"

namespace bundle {

struct ServiceNotice {
  std::string PortalURL{};           // signed and stored only
  std::string FrontURL{};            // signed and stored only
  std::string ControlURL{};          // the delivered control-plane base URL
  std::string RecommendedVersion{};  // version advice
  std::string CriticalVersion{};     // version advice
  std::string Reason{};              // version advice: "security", "protocol", "nodes", ...
  std::string Action{};              // "displaced" marks a displacement notice
  std::string IdentityID{};          // whom a displacement is addressed to
  std::string InstallID{};           // which install a displacement is addressed to
  std::int64_t DeviceLimit = 0;      // passed on in the displacement error
  std::int64_t IssuedAt = 0;         // Unix seconds
  std::string Sig{};  // standard base64 of the Ed25519 signature over CanonicalNoticePayload

  friend bool operator==(const ServiceNotice&, const ServiceNotice&) = default;
};

// Decodes the whole text as one JSON value: an object (unknown members ignored, null members and
// absent ones leave the zero value, integers must be JSON integers) or null (the zero notice).
base::Result<ServiceNotice> DecodeServiceNotice(std::string_view text);

// Compact JSON in record order with every empty or zero member left out and "<", ">", "&"
// written as \u escapes.
std::string EncodeServiceNotice(const ServiceNotice& notice);

// "veln-notice-v1", a line feed, then the raw text without its "sig" member (exactly that name)
// written compactly with members sorted by name at every depth, strings written from their
// decoded values and numbers as their input text. Text that is not JSON, or a value that is
// neither an object nor null, is an error.
base::Result<std::string> CanonicalNoticePayload(std::string_view raw);

// Decodes `raw` and checks its signature with `key` as plain Ed25519. Errors: the decoding error
// unchanged, "service notice has no signature", "service notice signature is not base64: ...",
// a payload error unchanged, "service notice signature invalid".
base::Result<ServiceNotice> VerifyServiceNotice(std::string_view raw, const PublicKey& key);

}  // namespace bundle
