#pragma once
// Notice adoption and the effective control URL. A verified notice from an accepted bundle is
// kept as notice.json; later runs re-verify it and take its control_url as a preferred
// control-plane address (the configured one stays as the fallback) and its versions as update
// advice. Nothing here reports an error: any failure means "no notice".
// Thread-compatible (state-directory files).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/notice.h"

namespace firstcontact {

// Stores `raw` byte for byte as notice.json when it is not empty and verifies with `key`.
void adoptNotice(std::string_view dir, std::string_view raw, const bundle::PublicKey& key);

// The key notice.json is checked with: the key resolved from the cached bundle's snapshot when a
// valid governance key is set (minimum epoch = the floor alone), otherwise the pinned key.
// nullopt when the pinned key text does not decode.
std::optional<bundle::PublicKey> trustedNoticeKey(std::string_view dir, std::string_view pinned,
                                                  std::string_view governance,
                                                  std::int64_t floor_epoch);

// notice.json, verified with trustedNoticeKey; nullopt when missing or not verifying.
std::optional<bundle::ServiceNotice> verifiedNotice(std::string_view dir, std::string_view pinned,
                                                    std::string_view governance,
                                                    std::int64_t floor_epoch);

// The delivered control URL (ValidControlURL of the verified notice's control_url), or "".
std::string ControlURL(std::string_view dir, std::string_view pinned, std::string_view governance,
                       std::int64_t floor_epoch);

// The trimmed URL without trailing "/" when it is https (any host) or http to 127.0.0.1,
// localhost or ::1, has a host and no user information; "" otherwise.
std::string ValidControlURL(std::string_view text);

struct EffectiveURL {
  std::string url;
  bool delivered = false;
};
// The delivered URL when there is one that differs from `configured`; else `configured`.
EffectiveURL EffectiveControlURL(std::string_view dir, std::string_view configured,
                                 std::string_view pinned, std::string_view governance,
                                 std::int64_t floor_epoch);

}  // namespace firstcontact
