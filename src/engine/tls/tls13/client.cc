/*
 * Runs the client side of a TLS 1.3 handshake over an internal::Connection and, on success, wraps
 * that connection in a Tls13Stream. Handshake builds the Connection and runs RunHandshake under a
 * timeout. ClientHandshake::Run sends the caller's prebuilt ClientHello, first writing a PSK
 * binder into it when a PSK is offered. It then reads ServerHello, EncryptedExtensions,
 * Certificate and CertificateVerify (unless resumed) and Finished through NextMessage, adding each
 * to the transcript whose hashes feed the key schedule. The ciphers switch to handshake keys after
 * the ServerHello and to application keys after the client's Finished is flushed, and RunHandshake
 * answers errors that carry an Alert detail with that alert.
 */
#include "engine/tls/tls13/client.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "engine/core/timeout.h"
#include "engine/tls/tls13/connection.h"
#include "engine/tls/tls13/key_schedule.h"
#include "engine/tls/tls13/messages.h"
#include "engine/tls/tls13/signature.h"

namespace engine::tls13 {
namespace {

using internal::Connection;

// Formats a 16-bit code point for error messages as four lowercase hex digits, so 0x303 becomes
// "0x0303"; those six characters plus the terminator fit the 8-byte buffer.
std::string Hex16(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%04x", v);
  return text;
}

// Linear search; here it checks server choices against the client's own offered lists.
template <typename T>
bool Contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Turns an alert record received during the handshake into an error. The record must be exactly
// two bytes, level then description, and only the description is used, so any alert from the peer
// ends the handshake whatever its level. The error carries no Alert detail, so RunHandshake sends
// nothing back.
Error PeerAlert(std::span<const std::uint8_t> content) {
  if (content.size() != 2) return Fatal(AlertDescription::kDecodeError, "malformed alert");
  return Error(ErrAlertReceived, "remote error: " + AlertName(content[1]));
}

// One client handshake. REQUIRES: `conn` and `params` outlive the coroutine.
class ClientHandshake {
 public:
  ClientHandshake(Connection* conn, HandshakeParams* params) : conn_(conn), params_(params) {}

  net::awaitable<Result<HandshakeInfo>> Run();

 private:
  // The next handshake message; CCS and record-layer rules applied. The message is copied out, so
  // it stays valid across reads.
  net::awaitable<Result<std::vector<std::uint8_t>>> NextMessage();
  Result<void> ProcessServerHello(std::span<const std::uint8_t> message);
  // Writes the PSK binder into the hello's pre_shared_key extension (its last bytes).
  Result<void> FillBinder();
  // Certificate and CertificateVerify of a full handshake.
  net::awaitable<Result<void>> ReadServerCertificate();
  // From now on, tickets go to params_->on_ticket with PSKs derived from this session.
  Result<void> KeepTickets(std::span<const std::uint8_t> client_finished);

  // Borrowed; owned by the Handshake coroutine that creates this object.
  Connection* conn_;
  HandshakeParams* params_;
  // Reassembles handshake messages that span records or share one; it is checked for emptiness
  // where the keys change.
  HandshakeReader reader_;
  // Add is called for the ClientHello before Start picks the hash at the ServerHello, once the
  // suite is known.
  Transcript transcript_;
  // Empty until the ServerHello fixes the suite; reset once the application keys are installed.
  std::optional<KeySchedule> keys_;
  // The caller's ClientHello as parsed; its extension types bound what the server may answer.
  ClientHelloFields hello_;
  // Copy of the hello's session id, which the ServerHello must echo byte for byte.
  std::vector<std::uint8_t> session_id_;
  const CipherSuite* psk_suite_ = nullptr;  // the offered PSK's suite
  // Set when the server selects the offered PSK; it skips Certificate and CertificateVerify and
  // feeds the PSK into the schedule.
  bool resumed_ = false;
  // True once the handshake ciphers are installed; a change_cipher_spec before that is refused.
  bool keys_active_ = false;
  // Lets at most one change_cipher_spec through.
  bool ccs_seen_ = false;
  // Filled in as the handshake proceeds and moved out by Run on success.
  HandshakeInfo info_;
};

// Returns a message the reader already holds before reading another record, so several messages in
// one record come out one at a time. Each record is pushed whole, and a handshake record may
// complete zero, one or more messages.
net::awaitable<Result<std::vector<std::uint8_t>>> ClientHandshake::NextMessage() {
  for (;;) {
    if (std::optional<HandshakeReader::Message> m = reader_.Next()) {
      co_return std::vector<std::uint8_t>(m->message.begin(), m->message.end());
    }
    Result<Connection::Record> r = co_await conn_->ReadRecord();
    if (!r) co_return r.error();
    switch (r->type) {
      case ContentType::kHandshake: {
        // Zero-length handshake fragments are refused outright rather than pushed to the reader.
        if (r->content.empty()) {
          co_return Fatal(AlertDescription::kUnexpectedMessage, "empty handshake record");
        }
        Result<void> pushed = reader_.Push(r->content);
        if (!pushed) co_return pushed.error();
        break;
      }
      case ContentType::kAlert:
        co_return PeerAlert(r->content);
      case ContentType::kChangeCipherSpec:
        // Middlebox compatibility (RFC 8446 D.4): one unprotected 01 between the ServerHello and
        // the server's Finished, nothing else.
        if (r->protected_record || !keys_active_ || ccs_seen_ || r->content.size() != 1 ||
            r->content[0] != 1) {
          co_return Fatal(AlertDescription::kUnexpectedMessage, "unexpected change_cipher_spec");
        }
        // keys_active_ stays set after this, so a single CCS is admitted at any point after the
        // ServerHello, and this flag refuses a second one.
        ccs_seen_ = true;
        break;
      // Application data or any other record type before the handshake ends is a protocol error.
      default:
        co_return Fatal(AlertDescription::kUnexpectedMessage,
                        "unexpected record type " + std::to_string(static_cast<int>(r->type)) +
                            " during the handshake");
    }
  }
}

// Requires a PSK offer whose hello ends with a pre_shared_key extension holding exactly one binder
// of the suite's hash size. With a 32-byte hash, binders is 2 + 1 + 32 = 35, so the last 35 bytes
// must be a 2-byte list length of 33, a length byte of 32, and 32 binder bytes, which are then
// overwritten.
Result<void> ClientHandshake::FillBinder() {
  std::vector<std::uint8_t>& ch = params_->hello.message;
  const OfferedHello::Psk& psk = *params_->hello.psk;
  // Also kept for ProcessServerHello, which checks that a resumed suite uses this same hash.
  psk_suite_ = FindCipherSuite(psk.cipher_suite);
  const std::size_t binders = psk_suite_ == nullptr ? 0 : 2 + 1 + psk_suite_->hash_size;
  if (psk_suite_ == nullptr || hello_.extension_types.empty() ||
      hello_.extension_types.back() != kExtPreSharedKey || ch.size() < 4 + binders ||
      (std::size_t{ch[ch.size() - binders]} << 8 | ch[ch.size() - binders + 1]) != binders - 2 ||
      ch[ch.size() - binders + 2] != psk_suite_->hash_size) {
    return Error::Msg("invalid client hello: its PSK offer does not end it with one binder");
  }
  // The binder covers the hello up to the binders list (RFC 8446 4.2.11.2).
  std::uint8_t hash[EVP_MAX_MD_SIZE];
  unsigned hash_len = 0;
  // Hashes the hello without its binders tail, which in the example above means all but the last
  // 35 bytes, using the PSK suite's digest.
  if (EVP_Digest(ch.data(), ch.size() - binders, hash, &hash_len, psk_suite_->md, nullptr) != 1) {
    return Error::Msg("psk binder: hash failed");
  }
  // A separate schedule keyed by the PSK alone yields the binder; the connection's own schedule is
  // made later, once the server's suite is known.
  KeySchedule schedule(*psk_suite_);
  Result<void> ok = schedule.SetPsk(psk.secret);
  if (!ok) return ok;
  Result<SecretBytes> binder = schedule.PskBinder(std::span(hash, hash_len));
  if (!binder) return binder.error();
  // The binder overwrites the last hash_size bytes in place, so the bytes later sent and added to
  // the transcript carry it.
  std::copy(binder->data(), binder->data() + binder->size(),
            ch.data() + ch.size() - psk_suite_->hash_size);
  return {};
}

// Checks the ServerHello against what was offered, then derives the handshake secret and installs
// the handshake ciphers. The message includes its 4-byte header, which is skipped for parsing but
// kept for the transcript. The version is judged first, so a server that does not speak 1.3 gets
// protocol_version before any other check.
Result<void> ClientHandshake::ProcessServerHello(std::span<const std::uint8_t> message) {
  Result<ServerHelloFields> sh = ParseServerHello(message.subspan(4));
  if (!sh) return sh.error();
  if (!sh->supported_version) {
    return Fatal(
        AlertDescription::kProtocolVersion,
        "server does not support TLS 1.3 (it chose version " + Hex16(sh->legacy_version) + ")");
  }
  // The client never resends its hello, so a retry request ends the handshake.
  if (sh->hello_retry_request) {
    return Fatal(AlertDescription::kHandshakeFailure,
                 "server asked for another key share (HelloRetryRequest" +
                     (sh->key_share_group ? " for group " + Hex16(*sh->key_share_group) : "") +
                     "); this client sends its key shares up front, for the groups servers pick, "
                     "and does not retry");
  }
  if (sh->legacy_version != kTls12) {
    return Fatal(AlertDescription::kIllegalParameter,
                 "server hello legacy_version " + Hex16(sh->legacy_version));
  }
  if (*sh->supported_version != kTls13) {
    return Fatal(AlertDescription::kIllegalParameter,
                 "server chose version " + Hex16(*sh->supported_version));
  }
  // RFC 8446 4.1.3: a TLS 1.3 server that fell back to an older version marks its random.
  static constexpr std::uint8_t kDowngrade[] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44};
  // Compares bytes 24 to 30 of the 32-byte random with the marker and treats a final byte of
  // either 0 or 1 as a match.
  if (std::equal(std::begin(kDowngrade), std::end(kDowngrade), sh->random.begin() + 24) &&
      (sh->random[31] == 0 || sh->random[31] == 1)) {
    return Fatal(AlertDescription::kIllegalParameter, "server hello carries a downgrade marker");
  }
  // Lengths are compared too, so an empty offered id needs an empty echo.
  if (!std::equal(sh->session_id.begin(), sh->session_id.end(), session_id_.begin(),
                  session_id_.end())) {
    return Fatal(AlertDescription::kIllegalParameter, "server hello session id does not echo ours");
  }
  if (sh->compression != 0) {
    return Fatal(AlertDescription::kIllegalParameter, "server chose compression");
  }
  const CipherSuite* suite = FindCipherSuite(sh->cipher_suite);
  // The suite must be both known to this library and in the caller's offered list.
  if (suite == nullptr || !Contains(params_->hello.cipher_suites, sh->cipher_suite)) {
    return Fatal(
        AlertDescription::kIllegalParameter,
        "server chose cipher suite " + Hex16(sh->cipher_suite) + ", which was not offered");
  }
  // An extension the hello did not offer gets unsupported_extension. One that was offered but is
  // not among the three a ServerHello may carry gets illegal_parameter.
  for (std::uint16_t type : sh->extension_types) {
    if (!Contains(hello_.extension_types, type)) {
      return Fatal(AlertDescription::kUnsupportedExtension,
                   "server hello has extension " + Hex16(type) + ", which was not offered");
    }
    if (type != kExtSupportedVersions && type != kExtKeyShare && type != kExtPreSharedKey) {
      return Fatal(AlertDescription::kIllegalParameter,
                   "extension " + Hex16(type) + " is not allowed in a server hello");
    }
  }
  if (sh->selected_identity) {
    // FillBinder accepts only one binder, so one identity is offered and 0 is the only valid
    // index. psk_suite_ is non-null here because FillBinder succeeded for this offer.
    if (!params_->hello.psk || *sh->selected_identity != 0) {
      return Fatal(AlertDescription::kIllegalParameter,
                   "server chose PSK identity " + std::to_string(*sh->selected_identity) +
                       ", which was not offered");
    }
    if (psk_suite_->md != suite->md) {
      return Fatal(AlertDescription::kIllegalParameter,
                   "server resumed with cipher suite " + Hex16(sh->cipher_suite) +
                       ", whose hash is not the session's");
    }
    resumed_ = true;
  }
  if (!sh->key_share_group) {
    return Fatal(AlertDescription::kMissingExtension, "server hello has no key share");
  }
  const KeyShare* share = nullptr;
  // If several offered shares have the same group, the last one is used.
  for (const KeyShare& k : params_->hello.key_shares) {
    if (k.group() == *sh->key_share_group) share = &k;
  }
  if (share == nullptr) {
    return Fatal(
        AlertDescription::kIllegalParameter,
        "server chose key share group " + Hex16(*sh->key_share_group) + ", which was not offered");
  }
  // A failed agreement is blamed on the server's share: the message is kept and the alert is
  // illegal_parameter.
  Result<SecretBytes> shared = share->Agree(sh->key_share);
  if (!shared) {
    return Fatal(AlertDescription::kIllegalParameter, shared.error().message());
  }
  // The ServerHello ends its record: the next records are under the handshake keys.
  if (!reader_.empty()) {
    return Fatal(AlertDescription::kUnexpectedMessage, "data after the server hello in its record");
  }
  // The transcript starts only now, when the suite's hash is known; its hash after the ServerHello
  // keys the handshake secret.
  Result<void> ok = transcript_.Start(*suite);
  if (ok) ok = transcript_.Add(message);
  if (!ok) return ok;
  Result<std::vector<std::uint8_t>> hash = transcript_.Hash();
  if (!hash) return hash.error();
  keys_.emplace(*suite);
  // Only a resumed handshake feeds the PSK into the schedule, and this happens before the
  // handshake secret is derived.
  if (resumed_) ok = keys_->SetPsk(params_->hello.psk->secret);
  if (ok) ok = keys_->SetHandshakeSecret(*shared, *hash);
  // Records from here on are read under the server's handshake secret and written under the
  // client's.
  if (ok) ok = conn_->read_cipher().Init(*suite, keys_->server_handshake());
  if (ok) ok = conn_->write_cipher().Init(*suite, keys_->client_handshake());
  if (!ok) return ok;
  keys_active_ = true;
  info_.cipher_suite = suite->id;
  info_.group = share->group();
  info_.server_hello.assign(message.begin(), message.end());
  info_.resumed = resumed_;
  return {};
}

// Reads the server's Certificate, passes the chain to the caller's verify_chain, then checks
// CertificateVerify against the first certificate. The signature is checked over the transcript
// hash taken before CertificateVerify itself is added.
net::awaitable<Result<void>> ClientHandshake::ReadServerCertificate() {
  // Certificate; a CertificateRequest would have to come first.
  Result<std::vector<std::uint8_t>> m = co_await NextMessage();
  if (!m) co_return m.error();
  if ((*m)[0] == static_cast<std::uint8_t>(HandshakeType::kCertificateRequest)) {
    co_return Fatal(AlertDescription::kHandshakeFailure,
                    "server asked for a client certificate, which this client does not provide");
  }
  if ((*m)[0] != static_cast<std::uint8_t>(HandshakeType::kCertificate)) {
    co_return Fatal(AlertDescription::kUnexpectedMessage, "expected a certificate");
  }
  Result<std::vector<std::vector<std::uint8_t>>> chain = ParseCertificate(std::span(*m).subspan(4));
  if (!chain) co_return chain.error();
  Result<void> ok = transcript_.Add(*m);
  if (!ok) co_return ok.error();
  Result<void> verified = params_->verify_chain(*chain);
  if (!verified) {
    // The verifier's error goes back unchanged (with whatever detail it carries).
    co_await conn_->SendFatalAlert(AlertDescription::kBadCertificate);
    co_return verified.error();
  }

  // CertificateVerify, over the transcript up to the Certificate.
  m = co_await NextMessage();
  if (!m) co_return m.error();
  if ((*m)[0] != static_cast<std::uint8_t>(HandshakeType::kCertificateVerify)) {
    co_return Fatal(AlertDescription::kUnexpectedMessage, "expected a certificate verify");
  }
  Result<CertificateVerifyFields> cv = ParseCertificateVerify(std::span(*m).subspan(4));
  if (!cv) co_return cv.error();
  Result<std::vector<std::uint8_t>> hash = transcript_.Hash();
  if (!hash) co_return hash.error();
  const SchemePolicy policy{params_->hello.signature_algorithms, params_->accept_unoffered_ed25519};
  ok = VerifyCertificateVerify((*chain)[0], cv->scheme, cv->signature, *hash, policy);
  if (!ok) co_return ok.error();
  ok = transcript_.Add(*m);
  if (!ok) co_return ok.error();
  co_return Result<void>{};
}

// The resumption master secret needs the transcript through the client's Finished, so that message
// is added first. The sink keeps the secret and, for each NewSessionTicket, derives that ticket's
// PSK from it and the ticket nonce before handing a SessionTicket to on_ticket.
Result<void> ClientHandshake::KeepTickets(std::span<const std::uint8_t> client_finished) {
  Result<void> ok = transcript_.Add(client_finished);
  if (!ok) return ok;
  Result<std::vector<std::uint8_t>> hash = transcript_.Hash();
  if (!hash) return hash.error();
  Result<SecretBytes> resumption = keys_->ResumptionMasterSecret(*hash);
  if (!resumption) return resumption.error();
  conn_->set_ticket_sink([suite = &keys_->suite(), resumption = std::move(*resumption),
                          on_ticket = params_->on_ticket](const NewSessionTicketFields& t) {
    Result<SecretBytes> psk = KeySchedule::TicketPsk(*suite, resumption, t.nonce);
    if (!psk) return;  // the ticket is lost, the connection is not
    SessionTicket ticket;
    ticket.cipher_suite = suite->id;
    ticket.psk = std::move(*psk);
    ticket.ticket.assign(t.ticket.begin(), t.ticket.end());
    ticket.age_add = t.age_add;
    ticket.lifetime = std::chrono::seconds(t.lifetime);
    ticket.received = SessionTicket::Clock::now();
    on_ticket(std::move(ticket));
  });
  return {};
}

// Validates the caller's prebuilt ClientHello before anything is sent: its 24-bit length in bytes
// 1 to 3 must equal the body size, so a 512-byte message must say 508. Each hash below is taken at
// the point the protocol defines, so the order of transcript additions must not change.
net::awaitable<Result<HandshakeInfo>> ClientHandshake::Run() {
  const std::vector<std::uint8_t>& ch = params_->hello.message;
  if (ch.size() < 4 || ch[0] != static_cast<std::uint8_t>(HandshakeType::kClientHello) ||
      (std::size_t{ch[1]} << 16 | std::size_t{ch[2]} << 8 | ch[3]) != ch.size() - 4) {
    co_return Error::Msg("invalid client hello");
  }
  Result<ClientHelloFields> parsed = ParseClientHello(std::span(ch).subspan(4));
  if (!parsed) co_return parsed.error().Wrap("invalid client hello");
  hello_ = std::move(*parsed);
  session_id_.assign(hello_.session_id.begin(), hello_.session_id.end());
  if (params_->hello.key_shares.empty() || !params_->verify_chain) {
    co_return Error::Msg("client hello without key shares or certificate verifier");
  }
  // The binder is written before the hello enters the transcript or is queued, since both must see
  // its final bytes.
  if (params_->hello.psk) {
    Result<void> bound = FillBinder();
    if (!bound) co_return bound.error();
  }
  Result<void> ok = transcript_.Add(ch);
  if (!ok) co_return ok.error();
  // The first record says TLS 1.0 for the sake of old middleboxes (RFC 8446 5.1).
  ok = conn_->Queue(ContentType::kHandshake, ch, 0x0301);
  if (!ok) co_return ok.error();
  ok = co_await conn_->Flush();
  if (!ok) co_return ok.error();

  // NextMessage refuses a change_cipher_spec before this message because keys_active_ is still
  // false.
  Result<std::vector<std::uint8_t>> m = co_await NextMessage();
  if (!m) co_return m.error();
  if ((*m)[0] != static_cast<std::uint8_t>(HandshakeType::kServerHello)) {
    co_return Fatal(AlertDescription::kUnexpectedMessage, "expected a server hello");
  }
  ok = ProcessServerHello(*m);
  if (!ok) co_return ok.error();

  // EncryptedExtensions.
  m = co_await NextMessage();
  if (!m) co_return m.error();
  if ((*m)[0] != static_cast<std::uint8_t>(HandshakeType::kEncryptedExtensions)) {
    co_return Fatal(AlertDescription::kUnexpectedMessage, "expected encrypted extensions");
  }
  Result<EncryptedExtensionsFields> ee =
      ParseEncryptedExtensions(std::span(*m).subspan(4), hello_.extension_types);
  if (!ee) co_return ee.error();
  // A chosen protocol must be one the hello offered; it is then recorded for the caller.
  if (ee->alpn) {
    if (!Contains(params_->hello.alpn, *ee->alpn)) {
      co_return Fatal(AlertDescription::kIllegalParameter,
                      "server chose protocol \"" + *ee->alpn + "\", which was not offered");
    }
    info_.alpn = *ee->alpn;
  }
  // If either of these two extension types was negotiated, the server would expect more than this
  // client can send, so the handshake stops.
  if (Contains(ee->extension_types, std::uint16_t{0x4469}) ||
      Contains(ee->extension_types, std::uint16_t{0x44cd})) {
    co_return Fatal(AlertDescription::kHandshakeFailure,
                    "server negotiated application_settings, which this client cannot complete");
  }
  // A limit of 1024, for example, caps sent fragments at 1023 bytes; larger limits stop at
  // kMaxPlaintext.
  if (ee->record_size_limit) {
    // The limit counts the inner content type byte too (RFC 8449 4).
    conn_->set_max_send_fragment(std::min<std::size_t>(kMaxPlaintext, *ee->record_size_limit - 1));
  }
  ok = transcript_.Add(*m);
  if (!ok) co_return ok.error();

  // A resumed session was authenticated when it was made: no Certificate, no CertificateVerify.
  if (!resumed_) {
    ok = co_await ReadServerCertificate();
    if (!ok) co_return ok.error();
  }

  // The server's Finished, over the transcript up to CertificateVerify.
  m = co_await NextMessage();
  if (!m) co_return m.error();
  if ((*m)[0] != static_cast<std::uint8_t>(HandshakeType::kFinished)) {
    co_return Fatal(AlertDescription::kUnexpectedMessage, "expected finished");
  }
  // This hash excludes the server Finished itself; the expected MAC uses the server's handshake
  // secret, and the comparison runs in constant time.
  Result<std::vector<std::uint8_t>> hash = transcript_.Hash();
  if (!hash) co_return hash.error();
  Result<SecretBytes> expected = keys_->FinishedMac(keys_->server_handshake(), *hash);
  if (!expected) co_return expected.error();
  const std::span<const std::uint8_t> got = std::span(*m).subspan(4);
  if (got.size() != expected->size() ||
      CRYPTO_memcmp(got.data(), expected->data(), got.size()) != 0) {
    co_return Fatal(AlertDescription::kDecryptError, "server finished does not verify");
  }
  // The server's Finished must end its record, because later records are read under application
  // keys.
  if (!reader_.empty()) {
    co_return Fatal(AlertDescription::kUnexpectedMessage, "data after the server finished");
  }
  ok = transcript_.Add(*m);
  if (!ok) co_return ok.error();
  hash = transcript_.Hash();
  if (!hash) co_return hash.error();
  // The master secret uses the hash through the server Finished, and the client's Finished MAC
  // below uses that same hash.
  ok = keys_->SetMasterSecret(*hash);
  if (!ok) co_return ok.error();

  // Our flight: change_cipher_spec (middlebox compatibility), then Finished under the handshake
  // key; application keys from then on.
  Result<SecretBytes> mac = keys_->FinishedMac(keys_->client_handshake(), *hash);
  if (!mac) co_return mac.error();
  std::vector<std::uint8_t> finished;
  AppendHandshake(finished, HandshakeType::kFinished, *mac);
  // Queued before the Finished so that both go out in the one Flush below.
  conn_->QueueChangeCipherSpec();
  ok = conn_->Queue(ContentType::kHandshake, finished);
  // KeepTickets runs only when the caller set on_ticket; it adds the client Finished to the
  // transcript for the resumption secret.
  if (ok && params_->on_ticket) ok = KeepTickets(finished);
  // The Finished bytes are wiped whether or not queuing and ticket setup succeeded.
  OPENSSL_cleanse(finished.data(), finished.size());
  if (!ok) co_return ok.error();
  ok = co_await conn_->Flush();
  if (!ok) co_return ok.error();
  // Application keys are installed only after the flight is flushed, so the Finished goes out
  // under the handshake key.
  ok = conn_->read_cipher().Init(keys_->suite(), keys_->server_application());
  if (ok) ok = conn_->write_cipher().Init(keys_->suite(), keys_->client_application());
  if (!ok) co_return ok.error();
  // Drops the key schedule once the ciphers hold the application keys; the ticket sink keeps its
  // own resumption secret.
  keys_.reset();
  co_return std::move(info_);
}

// Sends the alert named by a failed handshake's error unless the peer already sent one or the
// stream ended early; errors without an Alert detail send nothing. Every failure comes back
// wrapped with "tls handshake".
net::awaitable<Result<HandshakeInfo>> RunHandshake(Connection* conn, HandshakeParams* params) {
  ClientHandshake hs(conn, params);
  Result<HandshakeInfo> info = co_await hs.Run();
  if (!info) {
    const Error& e = info.error();
    if (!e.Is(ErrAlertReceived) && !e.Is(ErrUnexpectedEof) && e.As<Alert>() != nullptr) {
      co_await conn->SendFatalAlert(AlertFor(e));
    }
    co_return e.Wrap("tls handshake");
  }
  co_return info;
}

}  // namespace

// Takes over a connection that already holds the application ciphers, along with what the
// handshake negotiated.
Tls13Stream::Tls13Stream(std::unique_ptr<internal::Connection> conn, HandshakeInfo info)
    : conn_(std::move(conn)), info_(std::move(info)) {}

Tls13Stream::~Tls13Stream() = default;

// Each stream operation from here on forwards unchanged to the connection.
net::awaitable<Result<std::size_t>> Tls13Stream::ReadSome(net::mutable_buffer buf) {
  return conn_->ReadSome(buf);
}
net::awaitable<Result<std::size_t>> Tls13Stream::Write(net::const_buffer buf) {
  return conn_->Write(buf);
}
net::awaitable<Result<void>> Tls13Stream::WaitReadable() { return conn_->WaitReadable(); }
net::awaitable<Result<void>> Tls13Stream::ShutdownWrite() { return conn_->ShutdownWrite(); }
void Tls13Stream::Close() { conn_->Close(); }
net::awaitable<Result<std::size_t>> Tls13Stream::WriteRaw(net::const_buffer buf) {
  return conn_->WriteRaw(buf);
}
net::awaitable<Result<void>> Tls13Stream::ShutdownWriteRaw() { return conn_->ShutdownWriteRaw(); }
void Tls13Stream::SwitchReadToRaw() { conn_->SwitchReadToRaw(); }

// params lives in this coroutine's frame, so the pointer given to RunHandshake stays valid for the
// whole handshake, timeout included. On any failure, a timeout among them, the connection is
// closed before the error returns; on success it moves into the stream.
net::awaitable<Result<std::unique_ptr<Tls13Stream>>> Handshake(std::unique_ptr<Stream> next,
                                                               HandshakeParams params) {
  auto conn = std::make_unique<Connection>(std::move(next));
  Result<HandshakeInfo> info =
      co_await WithTimeout(RunHandshake(conn.get(), &params), params.timeout, "tls handshake");
  if (!info) {
    conn->Close();
    co_return info.error();
  }
  co_return std::make_unique<Tls13Stream>(std::move(conn), std::move(*info));
}

}  // namespace engine::tls13
