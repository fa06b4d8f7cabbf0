// Bundle node fields as a control plane may send them (the bundle's signature proves who sent
// them, not that they are well formed), through the engine document the client builds and into
// the engine's parse and create phases, where REALITY keys, short ids, user ids, passwords,
// paths and certificates are decoded. Input: the fields of one node, one per line, in the order
// of kFields below. Every outcome is an engine or an error with a message; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "engine/engine.h"
#include "engineconf/config.h"
#include "platform/json/json.h"

namespace {

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size() && out.size() < 16) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  out.resize(16);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 16 * 1024) return 0;
  static const engine::Context context = engine::NewContext();
  static constexpr const char* kTransports[] = {"trojan",     "vless-reality", "vless-ws",
                                                "vless-grpc", "anytls",        "ss-shadowtls"};
  std::vector<std::string> f =
      Lines(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  bundle::NodeEntry n;
  n.ID = "n0";
  n.Transport = kTransports[data[0] % 6];
  n.Port = data[1] + 1;
  n.Addr = f[0];
  n.UUID = f[1];
  n.SNI = f[2];
  n.Pubkey = f[3];
  n.ShortID = f[4];
  n.Flow = f[5];
  n.Fingerprint = f[6];
  n.Path = f[7];
  n.Host = f[8];
  n.SsMethod = f[9];
  n.SsPassword = f[10];
  n.StlsPassword = f[11];
  n.Password = f[12];
  n.TLSCert = f[13];
  base::Result<platform::json::Value> doc = engineconf::BuildClientConfig({n}, {});
  if (!doc) return 0;
  base::Result<engine::option::Options> options =
      engine::Parse(context, platform::json::Write(*doc));
  if (!options) {
    if (options.error().message().empty()) std::abort();
    return 0;
  }
  base::Result<std::unique_ptr<engine::Instance>> instance =
      engine::Instance::Create(context, *options);
  if (!instance && instance.error().message().empty()) std::abort();
  return 0;
}
