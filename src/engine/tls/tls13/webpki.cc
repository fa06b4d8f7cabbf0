// MakeWebPkiVerifier: the ordinary chain and name check, on OpenSSL's X509 store.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "engine/tls/tls13/client.h"

namespace engine::tls13 {
namespace {

struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string TakeOpenSslReason() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof(text));
  return text;
}

X509Ptr ParseDer(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

// The verifier's state, shared by the copies of the std::function (an X509_STORE, like a parsed
// X509, is safe to verify against from several threads at once).
struct WebPki {
  std::shared_ptr<X509_STORE> store;
  std::string name;
  bool name_is_ip = false;

  // Certificates parsed in earlier handshakes, newest last. Parsing one (its public key above all)
  // costs more than checking the chain, and a verifier sees the same server's few certificates
  // again and again. Only the parse is reused: every handshake checks the chain afresh.
  static constexpr std::size_t kMaxParsed = 8;
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::vector<std::uint8_t>, X509Ptr>> parsed;

  // `der` parsed, from the cache when seen before; null when malformed.
  X509Ptr Parse(const std::vector<std::uint8_t>& der) const {
    {
      std::lock_guard lock(mu);
      for (const auto& [bytes, cert] : parsed) {
        if (bytes == der && X509_up_ref(cert.get()) == 1) return X509Ptr(cert.get());
      }
    }
    X509Ptr cert = ParseDer(der);
    if (!cert || X509_up_ref(cert.get()) != 1) return cert;
    X509Ptr kept(cert.get());
    std::lock_guard lock(mu);
    if (parsed.size() == kMaxParsed) parsed.erase(parsed.begin());
    parsed.emplace_back(der, std::move(kept));
    return cert;
  }

  Result<void> Verify(std::span<const std::vector<std::uint8_t>> chain) const {
    if (chain.empty()) return Error::Msg("certificate verify failed: no certificate");
    X509Ptr leaf = Parse(chain[0]);
    std::unique_ptr<STACK_OF(X509), StackFree> rest(sk_X509_new_null());
    if (!leaf || !rest) {
      ERR_clear_error();
      return Error::Msg("certificate verify failed: malformed certificate");
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
      X509Ptr c = Parse(chain[i]);
      if (!c) {
        ERR_clear_error();
        return Error::Msg("certificate verify failed: malformed certificate");
      }
      if (sk_X509_push(rest.get(), c.get()) <= 0) return Error::Msg("certificate verify failed");
      (void)c.release();
    }
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), rest.get()) != 1) {
      return Error::Msg("certificate verify failed: " + TakeOpenSslReason());
    }
    // The same defaults a TLS library applies to a server's chain: purpose and trust of a TLS
    // server, and the store's flags (PARTIAL_CHAIN when certificates are pinned).
    X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    bool set = false;
    if (name_is_ip) {
      set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      set = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
    }
    if (!set) return Error::Msg("certificate verify failed: " + TakeOpenSslReason());
    if (X509_verify_cert(ctx.get()) != 1) {
      const int err = X509_STORE_CTX_get_error(ctx.get());
      ERR_clear_error();
      return Error::Msg(std::string("certificate verify failed: ") +
                        X509_verify_cert_error_string(err));
    }
    return {};
  }
};

}  // namespace

Result<ChainVerifier> MakeWebPkiVerifier(std::string server_name,
                                         std::vector<std::string> certificate_pem) {
  // Without a name the leaf's identity could not be checked at all.
  if (server_name.empty()) return Error::Msg("tls: missing server name");
  auto state = std::make_shared<WebPki>();
  state->name = std::move(server_name);
  boost::system::error_code ec;
  (void)net::ip::make_address(state->name, ec);
  state->name_is_ip = !ec;
  ERR_clear_error();
  state->store.reset(X509_STORE_new(), StoreFree());
  if (!state->store) return Error::Msg(TakeOpenSslReason()).Wrap("tls: create certificate store");
  X509_STORE* store = state->store.get();
  if (certificate_pem.empty()) {
    if (X509_STORE_set_default_paths(store) != 1) {
      return Error::Msg(TakeOpenSslReason()).Wrap("tls: load system roots");
    }
  } else {
    std::string pem;
    for (std::size_t i = 0; i < certificate_pem.size(); ++i) {
      if (i > 0) pem += '\n';
      pem += certificate_pem[i];
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return Error::Msg(TakeOpenSslReason()).Wrap("parse certificate");
    int count = 0;
    for (;;) {
      ERR_clear_error();
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) {
        const unsigned long e = ERR_peek_last_error();
        // Running out of PEM blocks is the normal end; anything else is a broken PEM.
        if (count > 0 && ERR_GET_LIB(e) == ERR_LIB_PEM &&
            ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          break;
        }
        if (count == 0 && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          return Error::Msg("parse certificate: no certificate found");
        }
        return Error::Msg(TakeOpenSslReason()).Wrap("parse certificate");
      }
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        return Error::Msg(TakeOpenSslReason()).Wrap("parse certificate");
      }
      ++count;
    }
    // A given certificate is an anchor in its own right, even when it is a leaf or an
    // intermediate (a node's own self-issued certificate is the usual case).
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  }
  return ChainVerifier(
      [state](std::span<const std::vector<std::uint8_t>> chain) { return state->Verify(chain); });
}

}  // namespace engine::tls13
