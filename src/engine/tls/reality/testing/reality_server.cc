/*
 * Builds what a REALITY test server needs: a random X25519 key with its public half in node-entry
 * text form, a PEM identity for the target, and the hello hook that chooses between the two for
 * each ClientHello. GenerateServerKey and Base64UrlNoPad produce what a client is configured with.
 * RealityHook then uses the same private key and short ids to open each hello's session id.
 */
#include "engine/tls/reality/testing/reality_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "engine/tls/reality/testing/server_side.h"
#include "engine/tls/tls13/testing/test_hello.h"

namespace engine::tls::reality::testing {

std::string Base64UrlNoPad(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock writes 4 characters for each 3 bytes or part of 3, plus a terminating NUL. The
  // result is cut to the returned count, so 32 bytes give 44 characters; stripping the one
  // trailing '=' leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Maps the standard alphabet onto the URL-safe one that DecodePublicKey insists on.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

base::Result<RealityServerKey> GenerateServerKey() {
  RealityServerKey key;
  if (RAND_bytes(key.private_key.data(), static_cast<int>(key.private_key.size())) != 1) {
    return base::Error::Msg("RAND_bytes failed");
  }
  base::Result<PublicKey> pub = X25519PublicKeyOf(key.private_key);
  if (!pub) return pub.error();
  key.public_key_text = Base64UrlNoPad(*pub);
  return key;
}

base::Result<tls13::testing::ServerIdentity> IdentityFromPem(const std::string& cert_pem,
                                                             const std::string& key_pem) {
  tls13::testing::ServerIdentity id;
  base::Result<std::vector<std::uint8_t>> der = tls13::testing::PemToDer(cert_pem);
  if (!der) return der.error();
  id.chain_der.push_back(std::move(*der));
  base::Result<tls13::testing::PkeyPtr> key = tls13::testing::ParsePrivateKeyPem(key_pem);
  if (!key) return key.error();
  id.key = std::move(*key);
  return id;
}

tls13::testing::HelloHook RealityHook(const RealityServerKey& key, std::vector<ShortId> short_ids,
                                      tls13::testing::ServerIdentity target,
                                      std::shared_ptr<RealityHookCounts> counts) {
  // A counter object is always present, so the lambda never checks for null; a caller that passes
  // its own can read the tallies afterwards.
  if (!counts) counts = std::make_shared<RealityHookCounts>();
  return [private_key = key.private_key, short_ids = std::move(short_ids),
          target = std::move(target), counts](const tls13::testing::ClientHelloView& hello)
             -> base::Result<tls13::testing::ServerIdentity> {
    // Any failure to open falls back to the target identity: a malformed hello, a wrong key, a bad
    // tag or an unknown short id. Only a failure to build the certificate is returned as an error.
    base::Result<OpenedSessionId> opened = OpenSessionId(hello.message, private_key, short_ids);
    if (!opened) {
      ++counts->target;
      return target;
    }
    base::Result<GenuineCertificate> cert = MakeGenuineCertificate(opened->auth_key);
    if (!cert) return cert.error();
    ++counts->genuine;
    tls13::testing::ServerIdentity id;
    id.chain_der.push_back(std::move(cert->der));
    // Moves ownership from the certificate's key holder into the ServerIdentity's PkeyPtr, which
    // frees it with EVP_PKEY_free.
    id.key = tls13::testing::PkeyPtr(cert->key.release(), EVP_PKEY_free);
    return id;
  };
}

}  // namespace engine::tls::reality::testing
