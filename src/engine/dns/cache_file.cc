/*
 * Stores selector choices and fake-IP pools as a line-per-record text file: a magic first line,
 * then selected, range, fake and cursor lines. Rewrite writes a full snapshot to a temporary file,
 * renames it over the real one and reopens that file for appending. The Append methods then add
 * journal lines that ParseCacheData replays in order, later lines overriding earlier ones. Open
 * holds an exclusive flock on a separate ".lock" file until Close, and a file that fails to read
 * or parse is logged and deleted.
 */
#include "engine/dns/cache_file.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine::dns {
namespace {

using base::Error;

constexpr std::string_view kMagic = "veln-engine-cache 1";
// The largest file read back; anything bigger is treated as damaged.
constexpr std::size_t kMaxFileSize = 64 << 20;

// Control bytes, space, bytes from 0x7F up and '%' become %XX in uppercase hex, so a field never
// holds the space or newline that separate fields and lines: "a b" becomes "a%20b".
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '%') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' needs two more characters: "%4" at the end fails.
    if (i + 2 >= s.size()) return Error::Msg("bad escape");
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Error::Msg("bad escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

base::Result<std::uint64_t> Number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be digits: "", "12x", "-1" and "+1" all fail.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return Error::Msg("bad number");
  }
  return v;
}

// Splits on every single space and keeps empty fields: "a  b" gives "a", "", "b". An empty line
// gives one empty field, so f[0] always exists.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t space = line.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? line.size() : space;
    out.push_back(line.substr(start, end - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

// One family's pool while the journal is replayed: the latest name of each offset.
struct PoolReplay {
  std::optional<option::Prefix> range;
  std::uint64_t cursor = 0;
  std::map<std::uint64_t, std::string> by_offset;
  std::map<std::string, std::uint64_t> by_name;

  // Keeps names and offsets one to one. Remapping an offset drops its old name, and remapping a
  // name drops its old offset, so "fake4 5 x" then "fake4 5 y" leaves only y at 5, with cursor 6.
  void Map(std::uint64_t offset, std::string name) {
    if (auto old = by_offset.find(offset); old != by_offset.end()) by_name.erase(old->second);
    if (auto old = by_name.find(name); old != by_name.end()) by_offset.erase(old->second);
    by_offset[offset] = name;
    by_name[std::move(name)] = offset;
    cursor = offset + 1;
  }
};

void AppendPool(std::string& out, const std::optional<FakeIpPoolState>& pool, char family) {
  if (!pool) return;
  out += std::string("range") + family + " " + pool->range.address.to_string() + " " +
         std::to_string(pool->range.bits) + "\n";
  for (const auto& [name, offset] : pool->names) {
    out += std::string("fake") + family + " " + std::to_string(offset) + " " + Escape(name) + "\n";
  }
  // After the mappings, which each move the cursor as they are replayed.
  out += std::string("cursor") + family + " " + std::to_string(pool->cursor) + "\n";
}

// Reads errno, so it is built before close or unlink could change errno.
Error SystemError(std::string_view what) {
  return Error::Msg(std::string(what) + ": " + std::system_category().message(errno));
}

// A missing file reads as empty text, which parses as empty data. The size check after each read
// rejects a file once it passes kMaxFileSize.
base::Result<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return SystemError("read");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return SystemError("read");
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxFileSize) {
      ::close(fd);
      return Error::Msg("file too large");
    }
  }
  ::close(fd);
  return out;
}

// A write of 0 bytes counts as failure, so the loop cannot spin.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string SerializeCacheData(const CacheData& data) {
  std::string out = std::string(kMagic) + "\n";
  for (const auto& [selector, member] : data.selected) {
    out += "selected " + Escape(selector) + " " + Escape(member) + "\n";
  }
  AppendPool(out, data.fakeip.v4, '4');
  AppendPool(out, data.fakeip.v6, '6');
  return out;
}

base::Result<CacheData> ParseCacheData(std::string_view text) {
  CacheData data;
  PoolReplay pools[2];
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    // Every line must end in a newline, so a last line without one fails the whole file.
    if (nl == std::string_view::npos) return Error::Msg("unterminated last line");
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    ++line_no;
    auto bad = [line_no](std::string_view why) {
      return Error::Msg("line " + std::to_string(line_no) + ": " + std::string(why));
    };
    if (line_no == 1) {
      // The first line must be exactly kMagic.
      if (line != kMagic) return bad("not a cache file");
      continue;
    }
    const std::vector<std::string_view> f = Fields(line);
    const std::string_view kind = f[0];
    if (kind == "selected" && f.size() == 3) {
      base::Result<std::string> selector = Unescape(f[1]);
      base::Result<std::string> member = Unescape(f[2]);
      if (!selector || !member) return bad("bad escape");
      data.selected[*selector] = *member;
      continue;
    }
    // Every other kind ends in the family digit: 4 picks pools[0], 6 picks pools[1].
    if (kind.size() < 2 || (kind.back() != '4' && kind.back() != '6')) return bad("unknown line");
    PoolReplay& pool = pools[kind.back() == '6' ? 1 : 0];
    const std::string_view base = kind.substr(0, kind.size() - 1);
    // A range line restarts that family's pool and drops mappings read before it. Fake and cursor
    // lines only match once a range is set, so before one they fall through to "unknown line".
    if (base == "range" && f.size() == 3) {
      boost::system::error_code ec;
      const auto ip = boost::asio::ip::make_address(std::string(f[1]), ec);
      base::Result<std::uint64_t> bits = Number(f[2]);
      // The address family must match the suffix, and bits may not exceed 32 for IPv4 or 128 for
      // IPv6.
      if (ec || !bits || ip.is_v6() != (kind.back() == '6') || *bits > (ip.is_v6() ? 128u : 32u)) {
        return bad("bad range");
      }
      pool = PoolReplay{};
      pool.range = option::Prefix{ip, static_cast<int>(*bits)};
    } else if (base == "cursor" && f.size() == 2 && pool.range) {
      base::Result<std::uint64_t> n = Number(f[1]);
      if (!n) return bad("bad cursor");
      // Overrides the cursor that the preceding fake lines moved, which is why AppendPool writes
      // it last.
      pool.cursor = *n;
    } else if (base == "fake" && f.size() == 3 && pool.range) {
      base::Result<std::uint64_t> offset = Number(f[1]);
      base::Result<std::string> name = Unescape(f[2]);
      if (!offset || !name) return bad("bad mapping");
      pool.Map(*offset, std::move(*name));
    } else {
      return bad("unknown line");
    }
  }
  // Empty text returns default data; a file holding only the magic line gets past here with no
  // pools.
  if (line_no == 0) return data;  // an empty file: nothing stored yet
  for (int i = 0; i < 2; ++i) {
    if (!pools[i].range) continue;
    FakeIpPoolState state;
    state.range = *pools[i].range;
    state.cursor = pools[i].cursor;
    state.names = std::move(pools[i].by_name);
    (i == 0 ? data.fakeip.v4 : data.fakeip.v6) = std::move(state);
  }
  return data;
}

// Waits up to lock_wait for a lock held elsewhere, polling every 100 ms and retrying on EINTR.
// append_fd_ stays closed until the first Rewrite, so Append calls before then write nothing.
base::Result<std::unique_ptr<CacheFile>> CacheFile::Open(std::string path, log::Scope log,
                                                         std::chrono::milliseconds lock_wait) {
  if (path.empty()) path = "cache.db";
  const std::string context = "open cache file " + path;
  const int lock_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return SystemError(context);
  const auto until = std::chrono::steady_clock::now() + lock_wait;
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Error e = SystemError(context);
      ::close(lock_fd);
      return e;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(lock_fd);
      return Error::Msg(context + ": timeout waiting for the lock held by another process");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::unique_ptr<CacheFile> file(new CacheFile(path, lock_fd, std::move(log)));
  base::Result<std::string> text = ReadWhole(path);
  base::Result<CacheData> data =
      text ? ParseCacheData(*text) : base::Result<CacheData>(text.error());
  // A read error is handled the same way as a parse error: loaded_ stays default and the file is
  // removed.
  if (data) {
    file->loaded_ = std::move(*data);
  } else {
    file->log_.Warn("cache file " + path +
                    " is damaged and is started afresh: " + data.error().message());
    (void)::unlink(path.c_str());
  }
  return file;
}

CacheFile::~CacheFile() { Close(); }

// Serialization happens before the lock is taken. If writing, fsync or rename fails, the temporary
// file is removed and the existing file is left as it was.
base::Result<void> CacheFile::Rewrite(const CacheData& data) {
  const std::string text = SerializeCacheData(data);
  const std::string temp = path_ + ".tmp";
  std::lock_guard lock(mu_);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("write cache file " + path_);
  (void)::fchmod(fd, 0600);
  if (!WriteAll(fd, text) || ::fsync(fd) != 0) {
    Error e = SystemError("write cache file " + path_);
    ::close(fd);
    (void)::unlink(temp.c_str());
    return e;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    Error e = SystemError("write cache file " + path_);
    (void)::unlink(temp.c_str());
    return e;
  }
  // The old append descriptor points at the file that rename replaced, so it is reopened on the
  // new one.
  if (append_fd_ >= 0) ::close(append_fd_);
  append_fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (append_fd_ < 0) return SystemError("open cache file " + path_);
  return {};
}

void CacheFile::Append(const std::string& line) {
  std::lock_guard lock(mu_);
  if (append_fd_ < 0) return;
  // A failed append is only logged; the caller gets no error.
  if (!WriteAll(append_fd_, line)) {
    log_.Warn("write cache file " + path_ + ": " + std::system_category().message(errno));
  }
}

void CacheFile::AppendSelected(const std::string& selector, const std::string& member) {
  Append("selected " + Escape(selector) + " " + Escape(member) + "\n");
}

void CacheFile::AppendFakeIp(bool v6, std::uint64_t offset, const std::string& name) {
  Append(std::string(v6 ? "fake6 " : "fake4 ") + std::to_string(offset) + " " + Escape(name) +
         "\n");
}

// Safe to call more than once: each descriptor is set to -1 after closing, and the destructor
// calls this again.
void CacheFile::Close() {
  std::lock_guard lock(mu_);
  if (append_fd_ >= 0) ::close(append_fd_);
  append_fd_ = -1;
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing the descriptor releases the lock
  lock_fd_ = -1;
}

}  // namespace engine::dns
