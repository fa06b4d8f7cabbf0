// Plays hostile server bytes (after an empty SETTINGS frame, so the session gets past its start)
// to one tunnel over the HTTP/2 connection: nghttp2's parsing, our callbacks, the response checks
// and the message reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/core/testing/scripted_stream.h"
#include "engine/transport/grpc/grpc_transport.h"

namespace {

namespace net = boost::asio;
using engine::Result;
using engine::Stream;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string server("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  server.append(reinterpret_cast<const char*>(data), size);
  net::io_context io;
  engine::transport::GrpcPool pool({.authority = "fuzz.test", .service_name = "s"});
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        engine::transport::GrpcConnectFunc connect =
            [&server]() -> net::awaitable<Result<std::unique_ptr<Stream>>> {
          co_return std::unique_ptr<Stream>(std::make_unique<engine::testing::ScriptedStream>(
              engine::testing::ScriptedStream::Split(server, 700)));
        };
        Result<std::unique_ptr<Stream>> s = co_await pool.Open(connect);
        if (!s) co_return;
        (void)co_await (*s)->Write(net::buffer("hello", 5));
        char buf[4096];
        for (int i = 0; i < 1000; ++i) {
          Result<std::size_t> r = co_await (*s)->ReadSome(net::buffer(buf));
          if (!r || *r == 0) break;
        }
        (*s)->Close();
        pool.Close();
      },
      net::detached);
  io.run();
  return 0;
}
