/*
 * Loads the shared known-answer vectors file once and hands out its string leaves by dotted path,
 * plus byte conversions for tests. TransportVectors parses the file on first use into a
 * function-local static, so every later lookup reuses the same document. VectorString walks that
 * document one segment at a time, treating numeric segments as array indexes. Each lookup failure
 * records a non-fatal gtest failure and yields an empty result, so the calling test keeps running
 * and reports the bad path.
 */
#include "engine/outbound/shadowsocks/testing/vectors.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace engine::outbound::testing {

const rapidjson::Document& TransportVectors() {
  static const rapidjson::Document doc = [] {
    rapidjson::Document d;
    // The file is found under VELN_TEST_SOURCE_DIR, or relative to the working directory when that
    // variable is unset.
    const char* root = std::getenv("VELN_TEST_SOURCE_DIR");
    std::ifstream file(std::string(root ? root : ".") +
                       "/src/engine/outbound/testdata/transports.json");
    std::stringstream text;
    text << file.rdbuf();
    d.Parse(text.str().c_str());
    if (d.HasParseError() || !d.IsObject()) {
      ADD_FAILURE() << "cannot read transports.json (VELN_TEST_SOURCE_DIR)";
      // Replacing a failed parse with an empty object lets VectorString report each missing path
      // instead of walking an invalid value.
      d.SetObject();
    }
    return d;
  }();
  return doc;
}

std::string VectorString(std::string_view path) {
  const rapidjson::Value* v = &TransportVectors();
  std::size_t start = 0;
  // The `<=` lets the final segment run: for "a.b", after "a" start is 2, then "b" ends at size 3
  // and start becomes 4, which ends the loop.
  while (start <= path.size()) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    const std::string key(path.substr(start, dot - start));
    // A segment starting with a digit indexes an array, so "a.list.0" picks the first element; on
    // an object the same segment is looked up as a member name instead.
    if (v->IsArray() && !key.empty() && std::isdigit(static_cast<unsigned char>(key[0]))) {
      const auto index = static_cast<rapidjson::SizeType>(std::stoul(key));
      if (index >= v->Size()) {
        ADD_FAILURE() << "no vector " << path;
        return "";
      }
      v = &(*v)[index];
      start = dot + 1;
      continue;
    }
    if (!v->IsObject() || !v->HasMember(key.c_str())) {
      ADD_FAILURE() << "no vector " << path;
      return "";
    }
    v = &(*v)[key.c_str()];
    start = dot + 1;
  }
  if (!v->IsString()) {
    ADD_FAILURE() << "vector " << path << " is not a string";
    return "";
  }
  return v->GetString();
}

std::vector<std::uint8_t> Unhex(std::string_view hex) {
  // When decoding fails, the result is an empty vector rather than a test failure.
  return base::HexDecode(hex).value_or(std::vector<std::uint8_t>());
}

std::vector<std::uint8_t> ToBytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace engine::outbound::testing
