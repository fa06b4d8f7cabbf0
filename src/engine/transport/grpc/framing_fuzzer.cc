// Feeds hostile response bytes to the gRPC message reader, split where the input says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/transport/grpc/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the rest arrives in.
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  engine::transport::GrpcMessageReader reader;
  std::string out;
  for (std::size_t i = 0; i < input.size(); i += step) {
    if (!reader.Feed(input.substr(i, step), out)) break;
  }
  std::string direct;
  (void)engine::transport::DecodeHunk(input, direct);
  return 0;
}
