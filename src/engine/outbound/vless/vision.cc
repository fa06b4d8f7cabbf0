/*
 * Implements vision's pure state machines: the writer cuts one local write into chunks, feeds each
 * to the shared VisionFilter, then frames them with random padding until inner TLS application
 * data or the filter's budget ends padding. The reader strips frames byte by byte, in any split,
 * and feeds what it delivers to the same filter. The writer reads that filter's verdict, so on one
 * connection the reader's ServerHello inspection decides whether the uplink ends with 02 (direct)
 * or 01.
 */
#include "engine/outbound/vless/vision.h"

#include <algorithm>
#include <array>
#include <vector>

#include <openssl/rand.h>

namespace engine::outbound {
namespace {

// Record header of a TLS application-data record: content type 0x17, version 03 03.
constexpr std::uint8_t kAppDataHeader[] = {0x17, 0x03, 0x03};
// The supported_versions extension carrying exactly TLS 1.3 (type 002b, length 2, value 0304).
constexpr std::uint8_t kTls13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

bool StartsWith(std::span<const std::uint8_t> s, std::span<const std::uint8_t> prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

// True when `w` is nothing but whole TLS application-data records, each non-empty.
bool OnlyWholeAppDataRecords(std::span<const std::uint8_t> w) {
  // An empty write counts as not complete, so it never ends padding on its own.
  if (w.empty()) return false;
  while (!w.empty()) {
    if (w.size() < 5 || !StartsWith(w, kAppDataHeader)) return false;
    // Big-endian record length; e.g. 17 03 03 00 03 plus three bytes is one whole record, while a
    // fourth trailing byte fails the header check.
    const std::size_t len = std::size_t{w[3]} << 8 | w[4];
    if (len == 0 || w.size() - 5 < len) return false;
    w = w.subspan(5 + len);
  }
  return true;
}

// One local read is cut into chunks of at most kVisionMaxFrame bytes; a chunk of
// kVisionSplitAt bytes or more is split in two, at the last inner record header when one sits
// in [21, kVisionSplitAt], else in the middle, so that every frame fits kVisionMaxFrame.
std::vector<std::span<const std::uint8_t>> Chunks(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> out;
  while (!data.empty()) {
    std::span<const std::uint8_t> c = data.first(std::min(data.size(), kVisionMaxFrame));
    data = data.subspan(c.size());
    if (c.size() < kVisionSplitAt) {
      out.push_back(c);
      continue;
    }
    // Fallback split point when no suitable record header is found.
    std::size_t at = 4096;
    // Scans backwards from the last position where a three-byte header fits and stops at the first
    // match, so only the last header in the chunk is considered; a last header outside [21,
    // kVisionSplitAt] falls back to 4096 even if an earlier one fits.
    for (std::size_t i = c.size() - 3 + 1; i-- > 0;) {
      if (c[i] == 0x17 && c[i + 1] == 0x03 && c[i + 2] == 0x03) {
        if (i >= 21 && i <= kVisionSplitAt) at = i;
        break;
      }
    }
    // E.g. an 8192-byte chunk whose last header sits at 8000 becomes frames of 8000 and 192
    // content bytes.
    out.push_back(c.first(at));
    out.push_back(c.subspan(at));
  }
  return out;
}

}  // namespace

VisionRandom DefaultVisionRandom() {
  return [](std::uint32_t bound) -> std::uint32_t {
    // A zero bound would make the modulo undefined.
    if (bound == 0) return 0;
    std::uint32_t x = 0;
    // On generator failure the draw is 0, giving the minimum padding rather than an error.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof(x)) != 1) return 0;
    // The modulo bias on a bound of at most 500 is below 2^-22: irrelevant for padding sizes.
    return x % bound;
  };
}

std::size_t VisionPaddingLength(std::size_t content_len, bool long_padding, std::uint32_t r) {
  // Short padding is just the draw: r in [0, 256).
  std::size_t p = r;
  if (long_padding && content_len < kVisionLongPaddingBelow) {
    // Long padding pads content up to 900 plus the draw; e.g. content 100 and r 50 give 850, a
    // body of 950.
    p = r + kVisionLongBase - content_len;
  }
  const std::size_t room = kVisionMaxFrame - 21;
  // Caps padding so id, header, content and padding stay within kVisionMaxFrame; e.g. short
  // padding on content 8100 with r 255 gives min(255, 8171 - 8100) = 71.
  return std::min(p, room > content_len ? room - content_len : 0);
}

void AppendVisionFrame(std::string& out, const VlessUserId* id, std::uint8_t command,
                       std::span<const std::uint8_t> content, std::size_t padding_len) {
  if (id != nullptr) out.append(reinterpret_cast<const char*>(id->data()), id->size());
  out.push_back(static_cast<char>(command));
  // Lengths go out big-endian as u16; Frame keeps content and padding within kVisionMaxFrame, so
  // both fit.
  out.push_back(static_cast<char>(content.size() >> 8));
  out.push_back(static_cast<char>(content.size() & 0xff));
  out.push_back(static_cast<char>(padding_len >> 8));
  out.push_back(static_cast<char>(padding_len & 0xff));
  out.append(reinterpret_cast<const char*>(content.data()), content.size());
  out.append(padding_len, '\0');
}

void VisionFilter::InspectClientData(std::span<const std::uint8_t> chunk) {
  if (!inspecting() || chunk.empty()) return;
  // Each non-empty chunk spends one of the filter's eight looks, in either direction.
  --packets_to_filter_;
  // A handshake record carrying a ClientHello.
  if (chunk.size() > 5 && chunk[0] == 0x16 && chunk[1] == 0x03 && chunk[5] == 0x01) {
    is_tls_ = true;
  }
}

void VisionFilter::InspectServerData(std::span<const std::uint8_t> chunk) {
  if (!inspecting() || chunk.empty()) return;
  --packets_to_filter_;
  if (server_hello_left_ == 0 && chunk.size() > 5 && chunk[0] == 0x16 && chunk[1] == 0x03 &&
      chunk[2] == 0x03 && chunk[5] == 0x02) {
    is_tls_ = true;
    tls12_or_above_ = true;
    // Counts the whole ServerHello record, header included, so supported_versions can be searched
    // across later chunks.
    server_hello_left_ = (std::size_t{chunk[3]} << 8 | chunk[4]) + 5;
    // record header 5, handshake header 4, version 2, random 32: the session id length at 43.
    if (chunk.size() >= 79 && server_hello_left_ >= 79) {
      const std::size_t sid_len = chunk[43];
      if (44 + sid_len + 2 <= chunk.size()) {
        cipher_suite_ =
            static_cast<std::uint16_t>(chunk[44 + sid_len] << 8 | chunk[44 + sid_len + 1]);
      }
    }
  }
  if (server_hello_left_ == 0) return;
  const std::span<const std::uint8_t> look =
      chunk.first(std::min(server_hello_left_, chunk.size()));
  if (std::search(look.begin(), look.end(), std::begin(kTls13SupportedVersions),
                  std::end(kTls13SupportedVersions)) != look.end()) {
    verdict_ = true;
    // TLS_AES_128_GCM_SHA256 .. TLS_AES_128_CCM_SHA256; not TLS_AES_128_CCM_8_SHA256 (0x1305).
    enable_direct_ = cipher_suite_ >= 0x1301 && cipher_suite_ <= 0x1304;
    return;
  }
  // Without the TLS 1.3 extension, the verdict waits until the whole ServerHello has been seen.
  server_hello_left_ -= look.size();
  if (server_hello_left_ == 0) verdict_ = true;  // TLS 1.2: no direct mode
}

void VisionWriter::Put(std::string& out, std::uint8_t command,
                       std::span<const std::uint8_t> content, bool long_padding) {
  const std::uint32_t r =
      random_(long_padding && content.size() < kVisionLongPaddingBelow ? kVisionLongRandom
                                                                       : kVisionShortRandom);
  // The user id prefixes only the first frame this writer emits.
  AppendVisionFrame(out, first_ ? &id_ : nullptr, command, content,
                    VisionPaddingLength(content.size(), long_padding, r));
  first_ = false;
}

std::string VisionWriter::EmptyFirstFrame() {
  std::string out;
  Put(out, kVisionContinue, {}, true);
  return out;
}

std::string VisionWriter::Frame(std::span<const std::uint8_t> data) {
  // All chunks are inspected before framing, so the decisions below see the filter state after
  // this whole write.
  const std::vector<std::span<const std::uint8_t>> chunks = Chunks(data);
  for (const auto& c : chunks) {
    if (side_ == VisionSide::kClient) {
      filter_.InspectClientData(c);
    } else {
      filter_.InspectServerData(c);
    }
  }
  // Padding may only end on a write that is nothing but whole application-data records.
  const bool complete = OnlyWholeAppDataRecords(data);
  const bool direct = filter_.enable_direct() && direct_possible_;
  const std::uint8_t final_command = direct ? kVisionDirect : kVisionEnd;
  // Only the first frame that ends padding gets long padding; later ones revert to short.
  bool long_padding = filter_.is_tls();
  bool padding = true;
  std::string out;
  // Reserves for the worst case: every chunk with a header and maximal long padding.
  out.reserve(data.size() + chunks.size() * (21 + kVisionLongBase + kVisionLongRandom));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    const bool last = i + 1 == chunks.size();
    if (filter_.is_tls() && complete && StartsWith(c, kAppDataHeader)) {
      // The inner TLS has reached application data: padding ends with this write.
      padding = false;
      Put(out, last ? final_command : kVisionContinue, c, long_padding);
      long_padding = false;
    } else if (!filter_.tls12_or_above() && filter_.packets_to_filter() <= 1) {
      // Not inner TLS (or no ServerHello in time): end padding, send the rest as it is.
      Put(out, kVisionEnd, c, long_padding);
      mode_ = Mode::kPlain;
      for (std::size_t j = i + 1; j < chunks.size(); ++j) {
        out.append(reinterpret_cast<const char*>(chunks[j].data()), chunks[j].size());
      }
      return out;
    } else {
      // Chunks after padding ended, such as the tail of a split record, continue framing and the
      // last carries the final command.
      Put(out, last && !padding ? final_command : kVisionContinue, c, long_padding);
    }
  }
  // A write that never reached application data stays in kPadding.
  if (!padding) mode_ = direct ? Mode::kDirect : Mode::kPlain;
  return out;
}

base::Result<void> VisionReader::Feed(std::span<const std::uint8_t> in, std::string& out) {
  const std::size_t out_start = out.size();
  // Parses in order id, content, padding, frame end, header, so any split of the stream yields the
  // same output.
  while (!in.empty() && state_ == State::kFramed) {
    // Compares the id piecewise, so it may arrive across several Feed calls.
    if (id_seen_ < id_.size()) {
      const std::size_t n = std::min(in.size(), id_.size() - id_seen_);
      if (!std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n),
                      id_.begin() + static_cast<std::ptrdiff_t>(id_seen_))) {
        return base::Error(ErrVisionBadUserId);
      }
      id_seen_ += n;
      in = in.subspan(n);
    } else if (content_left_ > 0) {
      const std::size_t n = std::min(in.size(), content_left_);
      out.append(reinterpret_cast<const char*>(in.data()), n);
      content_left_ -= n;
      in = in.subspan(n);
    } else if (padding_left_ > 0) {
      const std::size_t n = std::min(in.size(), padding_left_);
      padding_left_ -= n;
      in = in.subspan(n);
    } else if (header_have_ == sizeof(header_)) {
      // A frame just ended.
      header_have_ = 0;
      if (command_ == kVisionEnd) state_ = State::kPlain;
      if (command_ == kVisionDirect) state_ = State::kDirect;
    } else {
      const std::size_t n = std::min(in.size(), sizeof(header_) - header_have_);
      std::copy_n(in.begin(), n, header_ + header_have_);
      header_have_ += n;
      in = in.subspan(n);
      if (header_have_ == sizeof(header_)) {
        command_ = header_[0];
        content_left_ = std::size_t{header_[1]} << 8 | header_[2];
        padding_left_ = std::size_t{header_[3]} << 8 | header_[4];
      }
    }
  }
  // A frame that ends exactly at the end of `in` ends the framing now, not at the next Feed.
  if (state_ == State::kFramed && header_have_ == sizeof(header_) && content_left_ == 0 &&
      padding_left_ == 0) {
    header_have_ = 0;
    if (command_ == kVisionEnd) state_ = State::kPlain;
    if (command_ == kVisionDirect) state_ = State::kDirect;
  }
  // Bytes after the ending frame are payload: plain data after 01, the first raw bytes after 02.
  if (state_ != State::kFramed) out.append(reinterpret_cast<const char*>(in.data()), in.size());
  const std::span<const std::uint8_t> delivered(
      reinterpret_cast<const std::uint8_t*>(out.data()) + out_start, out.size() - out_start);
  // Inspects only the payload this call delivered, in the direction this reader receives.
  if (side_ == VisionSide::kClient) {
    filter_.InspectClientData(delivered);
  } else {
    filter_.InspectServerData(delivered);
  }
  return {};
}

}  // namespace engine::outbound
