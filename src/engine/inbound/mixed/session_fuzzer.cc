// Feeds arbitrary client bytes through a mixed-inbound session over in-memory streams: the
// dialect detection and the SOCKS5, SOCKS4/4a and HTTP request parsers, the replies, and the
// forwarding of plain HTTP requests to a scripted origin. Input layout: byte 0 chooses the read
// split size and whether dials fail; the rest is what the client sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/core/testing/scripted_stream.h"
#include "engine/inbound/mixed/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using engine::testing::ScriptedStream;
  namespace net = boost::asio;
  if (size < 1) return 0;
  const std::size_t split = (data[0] & 0x3F) + 1;
  const bool dial_fails = (data[0] & 0x40) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  net::io_context io;
  engine::ConnectFunc connect = [dial_fails](const engine::Metadata&, engine::PeekFunc)
      -> net::awaitable<engine::Result<std::unique_ptr<engine::Stream>>> {
    if (dial_fails) co_return engine::Error(engine::ErrConnectionRefused);
    co_return std::make_unique<ScriptedStream>(std::vector<std::string>{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"});
  };
  engine::inbound::MixedOptions options;
  engine::inbound::SessionState state;
  net::co_spawn(io,
                engine::inbound::ServeSession(
                    std::make_unique<ScriptedStream>(ScriptedStream::Split(input, split)),
                    engine::Metadata{}, connect, options, state),
                net::detached);
  io.run();
  return 0;
}
