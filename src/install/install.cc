#include "install/install.h"

#include <array>
#include <cstdint>
#include <string>

#include "base/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"

namespace install {

namespace crypto = platform::crypto;
namespace fs = platform::fs;

namespace {

// The install files are private to this user, and so is the directory created for them.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kIDBytes = 16;

std::string IDFile(std::string_view dir) { return fs::Join(dir, "install_id"); }
std::string TokenFile(std::string_view dir) { return fs::Join(dir, "install_token"); }

bool ValidID(std::string_view id) {
  return id.size() == 2 * kIDBytes && crypto::HexDecode(id).has_value();
}

base::Result<std::string> mint() {
  std::array<std::uint8_t, kIDBytes> raw;
  if (base::Result<> r = crypto::RandomBytes(raw); !r) return r.error();
  return crypto::HexEncode(raw);
}

}  // namespace

base::Result<std::string> ID(std::string_view dir) {
  const std::string path = IDFile(dir);
  if (base::Result<std::string> text = fs::ReadFile(path)) {
    // Kept as written, upper case included: the id must stay the same across runs.
    const std::string_view id = base::TrimSpace(*text);
    if (ValidID(id)) return std::string(id);
  }
  base::Result<std::string> id = mint();
  if (!id) return id.error();
  if (base::Result<> r = fs::MkdirAllOwned(std::string(dir), kDirMode); !r) return r.error();
  if (base::Result<> r = fs::WriteFile(path, *id + "\n", kFileMode); !r) return r.error();
  return id;
}

std::string Token(std::string_view dir) {
  base::Result<std::string> text = fs::ReadFile(TokenFile(dir));
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

base::Result<> SaveToken(std::string_view dir, std::string_view token) {
  // A blank token never erases the one stored.
  if (base::TrimSpace(token).empty()) return {};
  if (base::Result<> r = fs::MkdirAllOwned(std::string(dir), kDirMode); !r) return r;
  std::string line(token);
  line += '\n';
  return fs::WriteFile(TokenFile(dir), line, kFileMode);
}

}  // namespace install
