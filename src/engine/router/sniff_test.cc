/*
 * Exercises the three TCP recognisers against real OpenSSL ClientHellos, hand-written HTTP heads
 * and a hand-built DNS query. Most positive cases go through ExpectFoundOnlyWhenWhole, which cuts
 * the input at every length and requires kNeedMore for each cut and kFound with the wanted domain
 * only for the whole input. Refragment re-splits OpenSSL's records so that gathering a ClientHello
 * across records is tested. Negative cases change one byte of a valid input, or use another
 * protocol's opening bytes, and expect kNotThis.
 */
#include "engine/router/sniff.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace engine::router {
namespace {

// Views the string's bytes without copying; the string must outlive the returned span.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The first flight of OpenSSL's TLS client: records holding its ClientHello.
std::string OpenSslClientHello(const char* server_name) {
  // With memory BIOs the client writes its first flight into `out`, and since `in` stays empty the
  // handshake stops after the ClientHello. SSL_set_bio hands both BIOs to `ssl`, so SSL_free
  // releases them.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (server_name != nullptr) SSL_set_tlsext_host_name(ssl, server_name);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // stops waiting for the server
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// The same handshake message carried in records of at most `fragment` bytes each.
std::string Refragment(std::string_view records, std::size_t fragment) {
  // Strips each 5-byte record header and joins the fragments into one handshake message. A
  // trailing partial header is dropped by the loop condition.
  std::string handshake;
  for (std::size_t pos = 0; pos + 5 <= records.size();) {
    const std::size_t len = (static_cast<std::uint8_t>(records[pos + 3]) << 8) |
                            static_cast<std::uint8_t>(records[pos + 4]);
    handshake.append(records.substr(pos + 5, len));
    pos += 5 + len;
  }
  // Re-wraps the message as handshake records of `fragment` bytes, the last one shorter. For
  // example, a 300-byte message with fragment 100 becomes three records of 105 bytes each. With
  // fragment 1 the 4-byte handshake header alone spans four records.
  std::string out;
  for (std::size_t pos = 0; pos < handshake.size(); pos += fragment) {
    const std::size_t len = std::min(fragment, handshake.size() - pos);
    out += "\x16\x03\x01";
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
    out.append(handshake, pos, len);
  }
  return out;
}

// Every strict prefix of `input` needs more; the whole input gives `want`.
void ExpectFoundOnlyWhenWhole(SniffResult (*sniff)(std::span<const std::uint8_t>),
                              std::string_view input, std::string_view want) {
  // Starts at n = 0, so empty input must also ask for more.
  for (std::size_t n = 0; n < input.size(); ++n) {
    const SniffResult r = sniff(Bytes(input.substr(0, n)));
    ASSERT_EQ(r.status, SniffStatus::kNeedMore) << "prefix of " << n << " bytes";
  }
  const SniffResult r = sniff(Bytes(input));
  ASSERT_EQ(r.status, SniffStatus::kFound);
  EXPECT_EQ(r.domain, want);
}

TEST(SniffTlsTest, RealClientHelloAtEverySplit) {
  const std::string hello = OpenSslClientHello("Www.Example.ORG");
  ASSERT_GT(hello.size(), 100u);
  SCOPED_TRACE("one record");
  ExpectFoundOnlyWhenWhole(&SniffTlsClientHello, hello, "Www.Example.ORG");
  // Later bytes (the client's next records) do not change the answer.
  const SniffResult more = SniffTlsClientHello(Bytes(hello + "\x17\x03\x03\x00\x01x"));
  EXPECT_EQ(more.status, SniffStatus::kFound);
  EXPECT_EQ(more.domain, "Www.Example.ORG");
}

TEST(SniffTlsTest, ClientHelloSpreadOverRecords) {
  for (std::size_t fragment : {1u, 3u, 100u}) {
    SCOPED_TRACE(fragment);
    ExpectFoundOnlyWhenWhole(&SniffTlsClientHello,
                             Refragment(OpenSslClientHello("a.example"), fragment), "a.example");
  }
}

TEST(SniffTlsTest, ClientHelloWithoutServerName) {
  const SniffResult r = SniffTlsClientHello(Bytes(OpenSslClientHello(nullptr)));
  EXPECT_EQ(r.status, SniffStatus::kFound);
  EXPECT_EQ(r.domain, "");
}

TEST(SniffTlsTest, NotAClientHello) {
  const std::string hello = OpenSslClientHello("a.example");
  std::string server_hello = hello;
  // Byte 5 is the handshake msg_type, just after the record header; 2 is not client_hello.
  server_hello[5] = 2;
  std::string bad_extensions = hello;  // the extensions block claims one byte more than follows
  // Walks the hello in its single record: 5 record header, 4 handshake header, 2 version and 32
  // random lead to the session_id length byte. Skipping the session id leads to the suites length,
  // then the compression length, then the two-byte extensions length, whose low byte is raised by
  // one.
  const std::size_t suites_at =
      5 + 4 + 2 + 32 + 1 + static_cast<std::uint8_t>(hello[5 + 4 + 2 + 32]);
  const std::size_t suites = (static_cast<std::uint8_t>(hello[suites_at]) << 8) |
                             static_cast<std::uint8_t>(hello[suites_at + 1]);
  const std::size_t comp_at = suites_at + 2 + suites;
  const std::size_t ext_at = comp_at + 1 + static_cast<std::uint8_t>(hello[comp_at]);
  bad_extensions[ext_at + 1] = static_cast<char>(bad_extensions[ext_at + 1] + 1);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"http", "GET / HTTP/1.1\r\n"},
      {"alert record", std::string("\x15\x03\x03\x00\x02\x02\x28", 7)},
      {"record version 2", std::string("\x16\x02", 2)},
      {"empty record", std::string("\x16\x03\x01\x00\x00", 5)},
      {"oversized record", std::string("\x16\x03\x01\xff\xff", 5)},
      {"server hello", server_hello},
      {"extensions overrun", bad_extensions},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(SniffTlsClientHello(Bytes(bytes)).status, SniffStatus::kNotThis) << name;
  }
}

TEST(SniffHttpTest, RequestsAtEverySplit) {
  struct Case {
    const char* head;
    const char* domain;
  };
  // These cases cover blank trimming, port removal, brackets around an IPv6 host, bare LF line
  // ends, an absolute-form target winning over Host, and a head with no Host, which is found with
  // an empty domain.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.com\r\nAccept: */*\r\n\r\n", "Example.com"},
      {"POST /x HTTP/1.0\r\nhost:  example.com:8080 \r\n\r\n", "example.com"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "2001:db8::1"},
      {"GET / HTTP/1.1\nHost: lf.example\n\n", "lf.example"},
      {"GET http://user@abs.example:81/p?q HTTP/1.1\r\nHost: other.example\r\n\r\n", "abs.example"},
      {"OPTIONS * HTTP/1.1\r\nX-Empty:\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    ExpectFoundOnlyWhenWhole(&SniffHttpRequest, c.head, c.domain);
  }
}

TEST(SniffHttpTest, NotARequest) {
  // The HTTP/2 preface fails at "HTTP/1.". The 40 'A's have no space, so the method is refused
  // once its 33rd byte is reached. The folded header fails because its line starts with a blank.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"tls", std::string("\x16\x03\x01\x02\x00\x01", 6)},
      {"ssh banner", "SSH-2.0-OpenSSH_9.2p1 Debian\r\n"},
      {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"space first", " GET / HTTP/1.1\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n"},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n"},
      {"control byte", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29)},
      {"method too long", std::string(40, 'A')},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(SniffHttpRequest(Bytes(bytes)).status, SniffStatus::kNotThis) << name;
  }
  // Decided early: a partial line that cannot become a request is refused at once.
  EXPECT_EQ(SniffHttpRequest(Bytes("GET / HTTP/1.1\r\nBad Name")).status, SniffStatus::kNotThis);
}

// The header line X holds kMaxHttpHead 'a's. Cut one byte short of the limit, it has no line feed
// yet and so needs more. Whole, its first kMaxHttpHead bytes still lack the blank line while more
// bytes exist, so it is refused. Completing the head afterwards cannot change that.
TEST(SniffHttpTest, HeadLongerThanTheLimitIsRefused) {
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a');
  EXPECT_EQ(SniffHttpRequest(Bytes(head.substr(0, kMaxHttpHead - 1))).status,
            SniffStatus::kNeedMore);
  EXPECT_EQ(SniffHttpRequest(Bytes(head)).status, SniffStatus::kNotThis);
  EXPECT_EQ(SniffHttpRequest(Bytes(head + "\r\nHost: a\r\n\r\n")).status, SniffStatus::kNotThis);
}

}  // namespace
}  // namespace engine::router

namespace engine::router {
namespace {

// The message is 27 bytes: a 12-byte header, 10 name bytes, then the root label, type and class.
// Framed with its length, it is 29 bytes.
TEST(SniffDnsTest, QueryOverTcpAtEverySplit) {
  // id, flags RD, one question "a.example" A IN.
  const std::string query = std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                            "\x01"
                            "a\x07"
                            "example" +
                            std::string("\x00\x00\x01\x00\x01", 5);
  const std::string framed = std::string(1, '\0') + static_cast<char>(query.size()) + query;
  ExpectFoundOnlyWhenWhole(&SniffDnsOverTcp, framed, "");
  std::string response = framed;
  // Framed offset 4 is the first flags byte; 0x81 sets QR, which makes the message a response.
  response[4] = static_cast<char>(0x81);
  std::string answers = framed;
  // Offset 9 is the low byte of ANCOUNT.
  answers[9] = 1;
  std::string bad_name = framed;
  // Offset 14 is the first label length, changed into a compression pointer. The "too short" case
  // declares 5 bytes, below a header plus the smallest question.
  bad_name[14] = static_cast<char>(0xC0);  // a pointer forwards
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"response", response},
      {"answers", answers},
      {"bad name", bad_name},
      {"too short", std::string("\x00\x05hello", 7)},
      {"http", "GET / HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(SniffDnsOverTcp(Bytes(bytes)).status, SniffStatus::kNotThis) << name;
  }
}

}  // namespace
}  // namespace engine::router
