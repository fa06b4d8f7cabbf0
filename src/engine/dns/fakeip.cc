/*
 * Implements the fake-IP pools by treating every address as 16 big-endian bytes, with IPv4 in the
 * last four, so masking, adding an offset and recovering one share a single path for both
 * families. MakePool clears the configured prefix's host bits and sets the exclusive limit at the
 * last address's offset. Allocate hands out the cursor, evicts whatever name held that offset, and
 * keeps by_name and by_offset mirrored. Lookup maps an address back through OffsetOf and
 * by_offset, while Snapshot and Restore copy the pools to and from FakeIpState. Every public
 * method takes mu_, and the observer runs inside it.
 */
#include "engine/dns/fakeip.h"

#include <array>
#include <limits>

namespace engine::dns {
namespace {

using base::Error;
using boost::asio::ip::address;

// Pools beyond this many addresses (an IPv6 range) are used only up to it: the sequence would
// not wrap in the life of the universe anyway.
constexpr std::uint64_t kMaxPoolSize = std::uint64_t{1} << 62;

using Bytes16 = std::array<std::uint8_t, 16>;

// The address as 16 bytes (IPv4 in the last four) and its width in bits.
Bytes16 ToBytes(const address& ip, int& width) {
  // Bytes 0..11 stay zero for IPv4, so callers use width to tell where the address's own bits
  // start.
  Bytes16 out{};
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin() + 12);
    width = 32;
  } else {
    out = ip.to_v6().to_bytes();
    width = 128;
  }
  return out;
}

address FromBytes(const Bytes16& b, bool v6) {
  if (v6) return boost::asio::ip::address_v6(b);
  boost::asio::ip::address_v4::bytes_type v4;
  std::copy(b.begin() + 12, b.end(), v4.begin());
  return boost::asio::ip::address_v4(v4);
}

// Clears every bit past the first `bits` of a `width`-bit address held in the last bytes.
Bytes16 Masked(Bytes16 b, int width, int bits) {
  for (int i = 0; i < 128; ++i) {
    const int pos = i - (128 - width);  // bit position inside the address
    if (pos >= bits || pos < 0) {
      b[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
    }
  }
  return b;
}

}  // namespace

base::Result<FakeIpStore::Pool> FakeIpStore::MakePool(const option::Prefix& range, bool v6,
                                                      const char* key) {
  if (range.address.is_v6() != v6) {
    return Error::Msg(std::string(key) + ": not an " + (v6 ? "IPv6" : "IPv4") + " prefix");
  }
  int width = 0;
  const Bytes16 bytes = ToBytes(range.address, width);
  const int host_bits = width - range.bits;
  // Two host bits are the fewest that leave an offset to hand out. A /30 has offsets 0..3, where 0
  // and 1 are never used and 3 is the limit, so only 2 remains; a /31 is refused.
  if (host_bits < 2) return Error::Msg(std::string(key) + ": prefix too small");
  Pool pool;
  pool.range = {FromBytes(Masked(bytes, width, range.bits), v6), range.bits};
  // Example: a /29 has 3 host bits, size 8 and limit 7, so offsets 2..6 are handed out. An IPv6
  // /18 with 110 host bits is capped at 2^62, which also keeps the shift within 64 bits.
  const std::uint64_t size = host_bits >= 62 ? kMaxPoolSize : std::uint64_t{1} << host_bits;
  pool.limit = size - 1;
  return pool;
}

base::Result<std::unique_ptr<FakeIpStore>> FakeIpStore::Create(
    const std::optional<option::Prefix>& inet4_range,
    const std::optional<option::Prefix>& inet6_range) {
  auto store = std::unique_ptr<FakeIpStore>(new FakeIpStore());
  if (inet4_range) {
    base::Result<Pool> pool = MakePool(*inet4_range, false, "inet4_range");
    if (!pool) return pool.error();
    store->v4_ = std::move(*pool);
  }
  if (inet6_range) {
    base::Result<Pool> pool = MakePool(*inet6_range, true, "inet6_range");
    if (!pool) return pool.error();
    store->v6_ = std::move(*pool);
  }
  return store;
}

address FakeIpStore::AddressOf(const Pool& pool, std::uint64_t offset) const {
  int width = 0;
  Bytes16 b = ToBytes(pool.range.address, width);
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    const unsigned byte = i >= 8 ? static_cast<unsigned>((offset >> (8 * (15 - i))) & 0xFF) : 0;
    const unsigned add = byte + carry;
    const unsigned sum = b[static_cast<std::size_t>(i)] + add;
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum & 0xFF);
    carry = sum >> 8;
  }
  return FromBytes(b, pool.range.address.is_v6());
}

std::optional<std::uint64_t> FakeIpStore::OffsetOf(const Pool& pool, const address& ip) const {
  if (ip.is_v6() != pool.range.address.is_v6()) return std::nullopt;
  int width = 0;
  const Bytes16 base = ToBytes(pool.range.address, width);
  const Bytes16 b = ToBytes(ip, width);
  // Masked keeps only the prefix part, so an address outside the range fails this comparison.
  if (Masked(b, width, pool.range.bits) != base) return std::nullopt;
  // The host part; only its low 64 bits can be an offset the pool handed out.
  for (int i = 0; i < 8; ++i) {
    if (b[static_cast<std::size_t>(i)] != base[static_cast<std::size_t>(i)]) return std::nullopt;
  }
  // The base's host bits are zero and bytes 0..7 already match, so base_low is never above offset
  // and the subtraction cannot wrap.
  std::uint64_t offset = 0;
  std::uint64_t base_low = 0;
  for (int i = 8; i < 16; ++i) {
    offset = (offset << 8) | b[static_cast<std::size_t>(i)];
    base_low = (base_low << 8) | base[static_cast<std::size_t>(i)];
  }
  return offset - base_low;
}

base::Result<address> FakeIpStore::Allocate(const std::string& name, bool v6) {
  std::lock_guard lock(mu_);
  std::optional<Pool>& slot = v6 ? v6_ : v4_;
  if (!slot) {
    return Error::Msg(v6 ? "missing IPv6 fakeip address range"
                         : "missing IPv4 fakeip address range");
  }
  Pool& pool = *slot;
  // A known name gets its address back without moving the cursor or telling the observer.
  if (auto it = pool.by_name.find(name); it != pool.by_name.end()) {
    return AddressOf(pool, it->second);
  }
  const std::uint64_t offset = pool.cursor;
  // Example with limit 7: handing out 6 moves the cursor to 7, which reaches the limit, so it
  // wraps to first (2).
  pool.cursor = pool.cursor + 1 >= pool.limit ? pool.first : pool.cursor + 1;
  // The offset may still belong to an older name. Dropping both directions keeps the maps
  // mirrored, so the old name cannot resolve to the new owner's address.
  if (auto old = pool.by_offset.find(offset); old != pool.by_offset.end()) {
    pool.by_name.erase(old->second);
    pool.by_offset.erase(old);
  }
  pool.by_name.emplace(name, offset);
  pool.by_offset.emplace(offset, name);
  const address ip = AddressOf(pool, offset);
  // Runs under mu_, after both maps are updated.
  if (observer_) observer_(name, v6, offset);
  return ip;
}

bool FakeIpStore::Contains(const address& ip) const {
  std::lock_guard lock(mu_);
  for (const std::optional<Pool>* pool : {&v4_, &v6_}) {
    // This is a range check only: the base, offsets 0 and 1, and the last address count too,
    // though they are never handed out.
    if (!*pool || ip.is_v6() != (*pool)->range.address.is_v6()) continue;
    int width = 0;
    const Bytes16 b = ToBytes(ip, width);
    int base_width = 0;
    if (Masked(b, width, (*pool)->range.bits) == ToBytes((*pool)->range.address, base_width)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> FakeIpStore::Lookup(const address& ip) const {
  std::lock_guard lock(mu_);
  for (const std::optional<Pool>* pool : {&v4_, &v6_}) {
    if (!*pool) continue;
    // OffsetOf rejects the other family and addresses outside this pool, so the loop moves on to
    // the next pool.
    const std::optional<std::uint64_t> offset = OffsetOf(**pool, ip);
    if (!offset) continue;
    auto it = (*pool)->by_offset.find(*offset);
    if (it != (*pool)->by_offset.end()) return it->second;
  }
  return std::nullopt;
}

FakeIpState FakeIpStore::Snapshot() const {
  std::lock_guard lock(mu_);
  FakeIpState out;
  auto copy = [](const std::optional<Pool>& pool, std::optional<FakeIpPoolState>& to) {
    if (!pool) return;
    to.emplace();
    to->range = pool->range;
    to->cursor = pool->cursor;
    // by_offset is not copied because it mirrors by_name and Restore rebuilds it.
    to->names.insert(pool->by_name.begin(), pool->by_name.end());
  };
  copy(v4_, out.v4);
  copy(v6_, out.v6);
  return out;
}

void FakeIpStore::Restore(const FakeIpState& state) {
  std::lock_guard lock(mu_);
  auto restore = [](std::optional<Pool>& pool, const std::optional<FakeIpPoolState>& from) {
    // An unconfigured pool, a missing saved pool or a different range leaves the current mappings
    // untouched.
    if (!pool || !from || !(from->range == pool->range)) return;
    pool->by_name.clear();
    pool->by_offset.clear();
    for (const auto& [name, offset] : from->names) {
      // Saved offsets outside first..limit-1 are dropped. When two names share an offset, the
      // first in name order keeps it, so by_offset stays one-to-one.
      if (offset < pool->first || offset >= pool->limit) continue;
      if (pool->by_offset.count(offset) != 0) continue;
      pool->by_name.emplace(name, offset);
      pool->by_offset.emplace(offset, name);
    }
    // An out-of-range saved cursor leaves the current cursor in place.
    if (from->cursor >= pool->first && from->cursor < pool->limit) pool->cursor = from->cursor;
  };
  restore(v4_, state.v4);
  restore(v6_, state.v6);
}

void FakeIpStore::SetObserver(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

}  // namespace engine::dns
