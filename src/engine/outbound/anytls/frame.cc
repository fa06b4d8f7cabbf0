#include "engine/outbound/anytls/frame.h"

#include <openssl/evp.h>

#include <charconv>

#include "platform/crypto/crypto.h"

namespace engine::outbound::anytls {
namespace {

// Accepts only a whole, plain decimal string. Empty text, a sign, trailing characters or a value
// past size_t all give nullopt, so "12x" fails rather than reading as 12.
std::optional<std::size_t> Number(std::string_view s) {
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Md5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  return platform::crypto::HexEncode(std::span<const std::uint8_t>(md, len));
}

// A range whose upper bound does not exceed its lower one, such as "30-30", yields lo without
// calling `pick`. "100-400" asks pick(100, 400).
std::size_t Pick(const PaddingScheme::Item& item,
                 const std::function<std::size_t(std::size_t, std::size_t)>& pick) {
  return item.hi <= item.lo ? item.lo : pick(item.lo, item.hi);
}

}  // namespace

// The header is the command, then the stream id in four big-endian bytes, then the data length in
// two, 7 bytes in all. For example, kPsh on stream 7 with "abc" appends 10 bytes.
void AppendFrame(std::uint8_t command, std::uint32_t stream_id, std::span<const std::uint8_t> data,
                 Bytes& out) {
  out.push_back(command);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(stream_id >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(data.size() & 0xff));
  out.insert(out.end(), data.begin(), data.end());
}

std::optional<Frame> ParseFrame(std::span<const std::uint8_t> in) {
  if (in.size() < kFrameHeaderSize) return std::nullopt;
  Frame f;
  f.command = in[0];
  f.stream_id = static_cast<std::uint32_t>(in[1]) << 24 | static_cast<std::uint32_t>(in[2]) << 16 |
                static_cast<std::uint32_t>(in[3]) << 8 | in[4];
  // Only commands 0 through kServerSettings have a length. For any other command the two length
  // bytes are consumed as header, so command 42 with 0x12 0x34 there takes exactly 7 bytes.
  const std::size_t length =
      f.command <= kServerSettings ? static_cast<std::size_t>(in[5] << 8 | in[6]) : 0;
  if (in.size() < kFrameHeaderSize + length) return std::nullopt;
  f.data = in.subspan(kFrameHeaderSize, length);
  f.size = kFrameHeaderSize + length;
  return f;
}

std::map<std::string, std::string> ParseSettings(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t eq = line.find('=');
    // The key ends at the first '=', so a value may itself contain '='. A repeated key keeps its
    // last value.
    if (eq != std::string_view::npos) out[std::string(line.substr(0, eq))] = line.substr(eq + 1);
  }
  return out;
}

base::Result<PaddingScheme> PaddingScheme::Parse(std::string text) {
  PaddingScheme scheme;
  std::optional<std::size_t> stop;
  for (const auto& [key, value] : ParseSettings(text)) {
    if (key == "stop") {
      stop = Number(value);
      continue;
    }
    const std::optional<std::size_t> n = Number(key);
    if (!n) continue;
    std::vector<Item> items;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item == "c") {
        items.push_back(Item{true, 0, 0});
        continue;
      }
      const std::size_t dash = item.find('-');
      const std::optional<std::size_t> lo = Number(item.substr(0, dash));
      const std::optional<std::size_t> hi =
          dash == std::string_view::npos ? lo : Number(item.substr(dash + 1));
      if (!lo || !hi) {
        return base::Error::Msg("anytls: bad padding scheme item " + std::string(item));
      }
      if (*lo == 0 || *hi == 0) continue;  // non-positive bounds are skipped
      items.push_back(Item{false, *lo, *hi});
    }
    scheme.lines_[static_cast<std::uint32_t>(*n)] = std::move(items);
  }
  // A missing "stop" line, or one that is not a number up to 1024, rejects the whole text even
  // when every other line parsed.
  if (!stop || *stop > 1024) return base::Error::Msg("anytls: padding scheme without a valid stop");
  scheme.stop_ = static_cast<std::uint32_t>(*stop);
  scheme.md5_ = Md5Hex(text);
  scheme.text_ = std::move(text);
  return scheme;
}

const PaddingScheme& PaddingScheme::Default() {
  static const PaddingScheme scheme = *Parse(std::string(kDefaultPaddingScheme));
  return scheme;
}

std::size_t PaddingScheme::AuthPadding(
    const std::function<std::size_t(std::size_t, std::size_t)>& pick) const {
  auto it = lines_.find(0);
  if (it == lines_.end()) return 0;
  for (const Item& item : it->second) {
    if (!item.check) return std::min<std::size_t>(Pick(item, pick), 0xFFFF);
  }
  return 0;
}

std::vector<Bytes> PaddingScheme::Shape(
    std::uint32_t n, Bytes b,
    const std::function<std::size_t(std::size_t, std::size_t)>& pick) const {
  std::vector<Bytes> writes;
  auto it = lines_.find(n);
  if (n >= stop_ || it == lines_.end()) {
    if (!b.empty()) writes.push_back(std::move(b));
    return writes;
  }
  for (const Item& item : it->second) {
    if (item.check) {
      // A check mark ends shaping once the packet is used up, so the remaining items add no waste.
      // While bytes remain, it is ignored.
      if (b.empty()) return writes;
      continue;
    }
    const std::size_t s = std::min<std::size_t>(Pick(item, pick), kMaxFrameData);
    if (b.size() > s) {
      writes.emplace_back(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(s));
      b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(s));
    } else if (!b.empty()) {
      // Padding is added only when the gap leaves room for a 7-byte header plus data. With 2 bytes
      // and size 10, the waste frame carries 1 byte and the write is exactly 10; with 15 bytes and
      // size 20, the gap of 5 is left unpadded.
      if (s > b.size() + kFrameHeaderSize) {
        AppendFrame(kWaste, 0, Bytes(s - b.size() - kFrameHeaderSize, 0), b);
      }
      writes.push_back(std::move(b));
      b.clear();
    } else {
      Bytes waste;
      // A waste frame here carries `s` zero bytes, so the write is s + 7 bytes; sizes 5 and 30
      // give writes of 12 and 37.
      AppendFrame(kWaste, 0, Bytes(s, 0), waste);
      writes.push_back(std::move(waste));
    }
  }
  // Bytes left after the last item go out as one more write, so every byte of `b` reaches some
  // write.
  if (!b.empty()) writes.push_back(std::move(b));
  return writes;
}

Bytes AuthPacket(std::string_view password, std::size_t padding) {
  const std::array<std::uint8_t, 32> hash = platform::crypto::Sha256(password);
  Bytes out(hash.begin(), hash.end());
  out.push_back(static_cast<std::uint8_t>(padding >> 8));
  out.push_back(static_cast<std::uint8_t>(padding & 0xff));
  out.resize(out.size() + padding, 0);
  return out;
}

std::string SettingsText(std::string_view client, const PaddingScheme& scheme) {
  return "v=2\nclient=" + std::string(client) + "\npadding-md5=" + scheme.md5();
}

}  // namespace engine::outbound::anytls
