#pragma once
// Test support: the known-answer vectors of the node transports (testdata/transports.json),
// shared by the shadowsocks, shadowtls and anytls tests, and hex helpers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

namespace engine::outbound::testing {

// The parsed file; a test failure (and an empty object) when it cannot be read.
const rapidjson::Document& TransportVectors();
// The string at `path` ("a.b.c", "a.list.0") of the vectors, or "" (with a test failure).
std::string VectorString(std::string_view path);
std::vector<std::uint8_t> Unhex(std::string_view hex);
std::vector<std::uint8_t> ToBytes(std::string_view text);

}  // namespace engine::outbound::testing
