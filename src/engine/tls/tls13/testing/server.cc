/*
 * Runs the server side of a full TLS 1.3 handshake over a Connection for tests, driven by
 * ServerOptions. Server::Run reads the ClientHello, picks the cipher suite and key share in the
 * options' order, and sends ServerHello. It then builds the encrypted flight of
 * EncryptedExtensions, Certificate, CertificateVerify and Finished, adding each message to the
 * transcript before deriving the next secret or signature. Option hooks can rewrite or coalesce
 * the flight and add records after the handshake. RunServer answers most failures with an alert,
 * and ServerHandshake wraps the finished Connection in a Tls13Stream.
 */
#include "engine/tls/tls13/testing/server.h"

#include <algorithm>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "engine/tls/tls13/connection.h"
#include "engine/tls/tls13/key_schedule.h"
#include "engine/tls/tls13/signature.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::tls13::testing {
namespace {

using internal::Connection;

// Big-endian writers; bits above 16 or 24 are dropped, so lengths passed in must fit.
void Put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put24(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  Put16(out, v);
}

class Server {
 public:
  Server(Connection* conn, ServerOptions* options) : conn_(conn), options_(options) {}
  net::awaitable<Result<HandshakeInfo>> Run();

 private:
  net::awaitable<Result<std::vector<std::uint8_t>>> NextMessage();

  Connection* conn_;
  ServerOptions* options_;
  HandshakeReader reader_;
  // Lets exactly one well-formed change_cipher_spec record through; it is set just before the
  // client's Finished is read and cleared when such a record arrives.
  bool ccs_allowed_ = false;
};

// Returns whole handshake messages, header included, and drains buffered ones before reading
// another record, so several messages in one record come out one per call.
net::awaitable<Result<std::vector<std::uint8_t>>> Server::NextMessage() {
  for (;;) {
    if (std::optional<HandshakeReader::Message> m = reader_.Next()) {
      co_return std::vector<std::uint8_t>(m->message.begin(), m->message.end());
    }
    Result<Connection::Record> r = co_await conn_->ReadRecord();
    if (!r) co_return r.error();
    if (r->type == ContentType::kChangeCipherSpec && ccs_allowed_ && r->content.size() == 1 &&
        r->content[0] == 1) {
      ccs_allowed_ = false;
      continue;
    }
    // A two-byte alert ends the handshake with ErrAlertReceived, named after its description byte;
    // RunServer does not answer it.
    if (r->type == ContentType::kAlert && r->content.size() == 2) {
      co_return Error(ErrAlertReceived, "remote error: " + AlertName(r->content[1]));
    }
    if (r->type != ContentType::kHandshake || r->content.empty()) {
      co_return Fatal(AlertDescription::kUnexpectedMessage, "unexpected record");
    }
    Result<void> pushed = reader_.Push(r->content);
    if (!pushed) co_return pushed.error();
  }
}

net::awaitable<Result<HandshakeInfo>> Server::Run() {
  Result<std::vector<std::uint8_t>> ch = co_await NextMessage();
  if (!ch) co_return ch.error();
  if ((*ch)[0] != static_cast<std::uint8_t>(HandshakeType::kClientHello)) {
    co_return Fatal(AlertDescription::kUnexpectedMessage, "expected a client hello");
  }
  Result<ClientHelloFields> fields = ParseClientHello(std::span(*ch).subspan(4));
  if (!fields) co_return fields.error();
  if (std::find(fields->supported_versions.begin(), fields->supported_versions.end(), kTls13) ==
      fields->supported_versions.end()) {
    co_return Fatal(AlertDescription::kProtocolVersion, "client does not offer TLS 1.3");
  }
  Result<ServerIdentity> identity = options_->on_hello(ClientHelloView{*ch, *fields});
  if (!identity) {
    co_return identity.error().WithDetail(Alert{AlertDescription::kHandshakeFailure});
  }

  const CipherSuite* suite = nullptr;
  // The server's list sets the order: the first suite in the options that the client also offered
  // wins. The same rule applies to groups below, among the shares the client actually sent.
  for (std::uint16_t s : options_->cipher_suites) {
    if (suite == nullptr && std::find(fields->cipher_suites.begin(), fields->cipher_suites.end(),
                                      s) != fields->cipher_suites.end()) {
      suite = FindCipherSuite(s);
    }
  }
  const KeyShareEntry* share = nullptr;
  for (std::uint16_t g : options_->groups) {
    for (const KeyShareEntry& k : fields->key_shares) {
      if (share == nullptr && k.group == g) share = &k;
    }
  }
  if (suite == nullptr || share == nullptr) {
    co_return Fatal(AlertDescription::kHandshakeFailure, "no common cipher suite or key share");
  }
  Result<AnsweredShare> answer = AnswerKeyShare(share->group, share->key);
  if (!answer) co_return answer.error().WithDetail(Alert{AlertDescription::kIllegalParameter});

  // ServerHello.
  std::vector<std::uint8_t> body;
  // legacy_version says TLS 1.2 and the real version goes in supported_versions; the session id is
  // echoed, followed by compression method 0.
  Put16(body, kTls12);
  std::uint8_t random[32];
  RAND_bytes(random, sizeof(random));
  body.insert(body.end(), random, random + sizeof(random));
  body.push_back(static_cast<std::uint8_t>(fields->session_id.size()));
  body.insert(body.end(), fields->session_id.begin(), fields->session_id.end());
  Put16(body, suite->id);
  body.push_back(0);
  std::vector<std::uint8_t> ext;
  Put16(ext, kExtSupportedVersions);
  Put16(ext, 2);
  Put16(ext, kTls13);
  Put16(ext, kExtKeyShare);
  // The extension length is group (2) + share length (2) + share, so a 32-byte share gives 36.
  Put16(ext, 4 + answer->server_share.size());
  Put16(ext, share->group);
  Put16(ext, answer->server_share.size());
  ext.insert(ext.end(), answer->server_share.begin(), answer->server_share.end());
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<std::uint8_t> sh;
  AppendHandshake(sh, HandshakeType::kServerHello, body);

  HandshakeInfo info;
  info.cipher_suite = suite->id;
  info.group = share->group;
  info.server_hello = sh;
  Transcript transcript;
  KeySchedule keys(*suite);
  // The handshake secret comes from the hash of ClientHello and ServerHello, so both are added
  // before SetHandshakeSecret.
  Result<void> ok = transcript.Start(*suite);
  if (ok) ok = transcript.Add(*ch);
  if (ok) ok = transcript.Add(sh);
  Result<std::vector<std::uint8_t>> hash = transcript.Hash();
  if (!ok || !hash) co_return Error::Msg("transcript");
  ok = keys.SetHandshakeSecret(answer->secret, *hash);
  // ServerHello and the optional change_cipher_spec are queued before the handshake keys are
  // installed below.
  if (ok) ok = conn_->Queue(ContentType::kHandshake, sh);
  if (!ok) co_return ok.error();
  if (options_->send_change_cipher_spec) conn_->QueueChangeCipherSpec();
  ok = conn_->write_cipher().Init(*suite, keys.server_handshake());
  if (ok) ok = conn_->read_cipher().Init(*suite, keys.client_handshake());
  if (!ok) co_return ok.error();

  // EncryptedExtensions, Certificate, CertificateVerify, Finished.
  std::vector<std::vector<std::uint8_t>> flight(4);
  std::vector<std::uint8_t> ee_ext;
  for (const std::string& mine : options_->alpn) {
    if (!info.alpn.empty()) break;
    if (std::find(fields->alpn.begin(), fields->alpn.end(), mine) != fields->alpn.end()) {
      info.alpn = mine;
    }
  }
  if (!info.alpn.empty()) {
    Put16(ee_ext, kExtAlpn);
    // The extension data is a 2-byte list length, a 1-byte name length and the name; for "h2" the
    // lengths are 5, 3 and 2.
    Put16(ee_ext, info.alpn.size() + 3);
    Put16(ee_ext, info.alpn.size() + 1);
    ee_ext.push_back(static_cast<std::uint8_t>(info.alpn.size()));
    ee_ext.insert(ee_ext.end(), info.alpn.begin(), info.alpn.end());
  }
  body.clear();
  Put16(body, ee_ext.size());
  body.insert(body.end(), ee_ext.begin(), ee_ext.end());
  AppendHandshake(flight[0], HandshakeType::kEncryptedExtensions, body);

  body.assign(1, 0);  // empty certificate_request_context
  std::vector<std::uint8_t> list;
  // Each entry is a 3-byte length, the DER, and an empty 2-byte extension block.
  for (const std::vector<std::uint8_t>& cert : identity->chain_der) {
    Put24(list, cert.size());
    list.insert(list.end(), cert.begin(), cert.end());
    Put16(list, 0);
  }
  Put24(body, list.size());
  body.insert(body.end(), list.begin(), list.end());
  AppendHandshake(flight[1], HandshakeType::kCertificate, body);

  ok = transcript.Add(flight[0]);
  if (ok) ok = transcript.Add(flight[1]);
  hash = transcript.Hash();
  if (!ok || !hash) co_return Error::Msg("transcript");
  Result<std::uint16_t> scheme = SchemeForKey(identity->key.get());
  if (!scheme) co_return scheme.error();
  Result<std::vector<std::uint8_t>> sig =
      SignCertificateVerify(identity->key.get(), *scheme, *hash);
  if (!sig) co_return sig.error();
  body.clear();
  Put16(body, *scheme);
  Put16(body, sig->size());
  body.insert(body.end(), sig->begin(), sig->end());
  AppendHandshake(flight[2], HandshakeType::kCertificateVerify, body);

  ok = transcript.Add(flight[2]);
  hash = transcript.Hash();
  if (!ok || !hash) co_return Error::Msg("transcript");
  // Server Finished is the MAC, under the server handshake secret, of the transcript through
  // CertificateVerify.
  Result<SecretBytes> mac = keys.FinishedMac(keys.server_handshake(), *hash);
  if (!mac) co_return mac.error();
  AppendHandshake(flight[3], HandshakeType::kFinished, *mac);
  ok = transcript.Add(flight[3]);
  hash = transcript.Hash();
  if (!ok || !hash) co_return Error::Msg("transcript");
  // Kept because both the master secret and the client's expected Finished derive from the
  // transcript through server Finished.
  const std::vector<std::uint8_t> through_server_finished = *hash;

  const std::size_t pad = options_->handshake_record_padding;
  // The hook runs after the transcript, signature and MAC are fixed, so a test can send messages
  // that no longer match them.
  if (options_->rewrite_flight) options_->rewrite_flight(flight);
  // Coalescing passes all four messages in one Queue call instead of one call each; records carry
  // version 0x0303 and the configured padding.
  if (options_->coalesce_flight) {
    std::vector<std::uint8_t> all;
    for (const auto& m : flight) all.insert(all.end(), m.begin(), m.end());
    ok = conn_->Queue(ContentType::kHandshake, all, 0x0303, pad);
  } else {
    for (const auto& m : flight) {
      if (ok) ok = conn_->Queue(ContentType::kHandshake, m, 0x0303, pad);
    }
  }
  if (!ok) co_return ok.error();
  // The flight is flushed under the handshake write keys before the application write keys replace
  // them.
  ok = co_await conn_->Flush();
  if (!ok) co_return ok.error();
  ok = keys.SetMasterSecret(through_server_finished);
  if (ok) ok = conn_->write_cipher().Init(*suite, keys.server_application());
  if (!ok) co_return ok.error();

  // The client's change_cipher_spec and Finished.
  ccs_allowed_ = true;
  Result<std::vector<std::uint8_t>> fin = co_await NextMessage();
  if (!fin) co_return fin.error();
  Result<SecretBytes> expected = keys.FinishedMac(keys.client_handshake(), through_server_finished);
  if (!expected) co_return expected.error();
  const std::span<const std::uint8_t> got = std::span(*fin).subspan(4);
  // The client's message must be a Finished, match the expected MAC in constant time, and leave no
  // further handshake bytes buffered behind it.
  if ((*fin)[0] != static_cast<std::uint8_t>(HandshakeType::kFinished) ||
      got.size() != expected->size() ||
      CRYPTO_memcmp(got.data(), expected->data(), got.size()) != 0 || !reader_.empty()) {
    co_return Fatal(AlertDescription::kDecryptError, "client finished does not verify");
  }
  ok = conn_->read_cipher().Init(*suite, keys.client_application());
  if (!ok) co_return ok.error();
  // Empty application_data records and the after_handshake records go out under the application
  // keys, sent by the flush below.
  for (int i = 0; i < options_->empty_records_after_handshake; ++i) {
    ok = conn_->Queue(ContentType::kApplicationData, {});
    if (!ok) co_return ok.error();
  }
  for (const auto& [type, plaintext] : options_->after_handshake) {
    ok = conn_->Queue(static_cast<ContentType>(type), plaintext);
    if (!ok) co_return ok.error();
  }
  ok = co_await conn_->Flush();
  if (!ok) co_return ok.error();
  co_return info;
}

net::awaitable<Result<HandshakeInfo>> RunServer(Connection* conn, ServerOptions* options) {
  Server server(conn, options);
  Result<HandshakeInfo> info = co_await server.Run();
  if (!info) {
    const Error& e = info.error();
    // No alert goes back after receiving one or after an unexpected end of stream.
    if (!e.Is(ErrAlertReceived) && !e.Is(ErrUnexpectedEof)) {
      co_await conn->SendFatalAlert(AlertFor(e));
    }
    co_return e.Wrap("tls server handshake");
  }
  co_return info;
}

}  // namespace

net::awaitable<Result<std::unique_ptr<Tls13Stream>>> ServerHandshake(std::unique_ptr<Stream> next,
                                                                     ServerOptions options) {
  auto conn = std::make_unique<Connection>(std::move(next));
  // `options` lives in this coroutine's frame, so the pointer stays valid across the whole
  // co_await.
  Result<HandshakeInfo> info = co_await RunServer(conn.get(), &options);
  if (!info) {
    conn->Close();
    co_return info.error();
  }
  co_return std::make_unique<Tls13Stream>(std::move(conn), std::move(*info));
}

}  // namespace engine::tls13::testing
