#include "engine/tls/tls13/connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "base/scope_exit.h"

// g++ 12 takes the coroutine frame's own operator delete (Asio's frame allocator) for a mismatch
// with the operator new it pairs with in this file; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::tls13::internal {
namespace {

// Records sealed per write to the stream below.
constexpr std::size_t kRecordsPerWrite = 4;
// What sealing adds to each application-data record: header, content type, tag.
constexpr std::size_t kRecordOverhead = kRecordHeaderSize + 1 + kAeadTagSize;
// A record after data whose inner plaintext overflows the caller's buffer by at most this much
// is still opened in that read: the overflow lands on the stack first, so a record that does
// not open stays as it was. Full records fill power-of-two buffers with a byte or so over.
constexpr std::size_t kMaxSplitTail = 1024;
// Empty application-data records in a row before the peer is taken to be misbehaving.
constexpr int kMaxEmptyRecords = 256;

}  // namespace

class Connection::WriterLock {
 public:
  explicit WriterLock(Connection& c) : c_(&c) { c.writing_ = true; }
  WriterLock(WriterLock&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  WriterLock& operator=(WriterLock&&) = delete;
  ~WriterLock() {
    if (c_ == nullptr) return;
    c_->writing_ = false;
    if (c_->writer_wait_ != nullptr) c_->writer_wait_->cancel();
  }

 private:
  Connection* c_;
};

Connection::Connection(std::unique_ptr<Stream> next) : next_(std::move(next)) {}

Connection::~Connection() { Close(); }

net::awaitable<Result<Connection::WriterLock>> Connection::LockWriter(std::string_view context) {
  while (writing_) {
    net::steady_timer wait(co_await net::this_coro::executor, net::steady_timer::time_point::max());
    writer_wait_ = &wait;
    {
      // Cleared on every exit, including a frame destroyed by cancellation.
      base::ScopeExit clear([this] { writer_wait_ = nullptr; });
      auto [ec] = co_await wait.async_wait(kAwaitResult);
      (void)ec;
    }
    if (closed_) break;
    // Woken by anything but a release (a cancelled caller): give up.
    if (writing_) co_return Error(ErrClosed).Wrap(context);
  }
  if (closed_) co_return Error(ErrClosed).Wrap(context);
  co_return WriterLock(*this);
}

Result<std::optional<std::span<std::uint8_t>>> Connection::TakeRecord() {
  if (rend_ - rpos_ < kRecordHeaderSize) return std::optional<std::span<std::uint8_t>>();
  Result<RecordHeader> h = ParseRecordHeader(
      std::span<const std::uint8_t, kRecordHeaderSize>(rbuf_.get() + rpos_, kRecordHeaderSize));
  if (!h) return h.error();
  const std::size_t total = kRecordHeaderSize + h->length;
  if (rend_ - rpos_ < total) return std::optional<std::span<std::uint8_t>>();
  std::span<std::uint8_t> record(rbuf_.get() + rpos_, total);
  rpos_ += total;
  return std::optional(record);
}

net::awaitable<Result<bool>> Connection::Fill() {
  const std::size_t want = streaming_ ? kReadBufferSize : kSmallReadBuffer;
  if (!rbuf_ || rcap_ < want) {
    // No plaintext is held (REQUIRES), so only the ciphertext moves.
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    if (rend_ > rpos_) std::memcpy(grown.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
    rbuf_ = std::move(grown);
    rcap_ = want;
  }
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
  } else if (rcap_ - rend_ < std::min(kMinRead, rcap_ - kRecordHeaderSize - kMaxCiphertext)) {
    // Room for the rest of a whole record at least, and for kMinRead in the large buffer.
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  const std::size_t room = rcap_ - rend_;
  Result<std::size_t> n = co_await next_->ReadSome(net::buffer(rbuf_.get() + rend_, room));
  if (!n) co_return n.error();
  if (*n == 0) co_return false;
  rend_ += *n;
  if (*n == room) streaming_ = true;
  co_return true;
}

net::awaitable<Result<Connection::Record>> Connection::ReadRecord() {
  for (;;) {
    Result<std::optional<std::span<std::uint8_t>>> taken = TakeRecord();
    if (!taken) co_return taken.error();
    if (*taken) {
      std::span<std::uint8_t> record = **taken;
      const auto type = static_cast<ContentType>(record[0]);
      std::span<std::uint8_t> content = record.subspan(kRecordHeaderSize);
      if (type == ContentType::kChangeCipherSpec) co_return Record{type, content, false};
      if (read_.active()) {
        if (type != ContentType::kApplicationData) {
          co_return Fatal(AlertDescription::kUnexpectedMessage,
                          "unprotected record after the handshake keys");
        }
        Result<OpenedRecord> opened = read_.Open(record);
        if (!opened) co_return opened.error();
        co_return Record{opened->type, opened->content, true};
      }
      if (type == ContentType::kApplicationData) {
        co_return Fatal(AlertDescription::kUnexpectedMessage,
                        "application data before the handshake keys");
      }
      if (content.size() > kMaxPlaintext) {
        co_return Fatal(AlertDescription::kRecordOverflow, "plaintext record too large");
      }
      if (content.empty()) {
        co_return Fatal(AlertDescription::kUnexpectedMessage, "empty plaintext record");
      }
      co_return Record{type, content, false};
    }
    Result<bool> filled = co_await Fill();
    if (!filled) co_return filled.error();
    if (!*filled) co_return Error(ErrUnexpectedEof);
  }
}

void Connection::ReleaseReadBufferIfEmpty() {
  if (rpos_ != rend_ || !plain_.empty()) return;
  rbuf_.reset();
  rcap_ = 0;
  rpos_ = rend_ = 0;
}

void Connection::Grow(std::size_t n) {
  if (out_cap_ >= n) return;
  const std::size_t cap = std::max(n, 2 * out_cap_);
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  if (out_len_ > 0) std::memcpy(grown.get(), out_.get(), out_len_);
  out_ = std::move(grown);
  out_cap_ = cap;
}

void Connection::ReleaseWriteBuffer() {
  out_len_ = 0;
  out_.reset();
  out_cap_ = 0;
}

std::uint8_t* Connection::Reserve(std::size_t n) {
  Grow(out_len_ + n);
  std::uint8_t* p = out_.get() + out_len_;
  out_len_ += n;
  return p;
}

Result<void> Connection::Queue(ContentType type, std::span<const std::uint8_t> data,
                               std::uint16_t record_version, std::size_t padding) {
  if (!write_.active()) padding = 0;
  const std::size_t limit =
      write_.active() ? std::min(max_send_, kMaxPlaintext - padding) : kMaxPlaintext;
  std::size_t done = 0;
  do {
    const std::size_t chunk = std::min(limit, data.size() - done);
    const std::span<const std::uint8_t> piece = data.subspan(done, chunk);
    if (write_.active()) {
      std::uint8_t* p = Reserve(kRecordHeaderSize + chunk + 1 + padding + kAeadTagSize);
      Result<std::size_t> sealed = write_.Seal(type, piece, padding, p);
      if (!sealed) return sealed.error();
    } else {
      std::uint8_t* p = Reserve(kRecordHeaderSize + chunk);
      p[0] = static_cast<std::uint8_t>(type);
      p[1] = static_cast<std::uint8_t>(record_version >> 8);
      p[2] = static_cast<std::uint8_t>(record_version);
      p[3] = static_cast<std::uint8_t>(chunk >> 8);
      p[4] = static_cast<std::uint8_t>(chunk);
      if (chunk > 0) std::memcpy(p + kRecordHeaderSize, piece.data(), chunk);
    }
    done += chunk;
  } while (done < data.size());
  return {};
}

void Connection::QueueChangeCipherSpec() {
  static constexpr std::uint8_t kCcs[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  std::memcpy(Reserve(sizeof(kCcs)), kCcs, sizeof(kCcs));
}

Result<void> Connection::QueueAlert(AlertDescription alert) {
  // close_notify goes as a warning; every other alert this side sends is fatal.
  const std::uint8_t level = alert == AlertDescription::kCloseNotify ? 1 : 2;
  const std::uint8_t body[2] = {level, static_cast<std::uint8_t>(alert)};
  return Queue(ContentType::kAlert, body);
}

Result<void> Connection::QueueKeyUpdate() {
  // KeyUpdate(update_not_requested): an answer never asks for another.
  static constexpr std::uint8_t kKeyUpdate[] = {24, 0, 0, 1, 0};
  Result<void> queued = Queue(ContentType::kHandshake, kKeyUpdate);
  if (!queued) return queued;
  key_update_owed_ = false;
  return write_.Update();
}

net::awaitable<Result<void>> Connection::SendQueued() {
  if (out_len_ == 0) co_return Result<void>{};
  const std::size_t len = std::exchange(out_len_, 0);
  Result<std::size_t> w = co_await next_->Write(net::buffer(out_.get(), len));
  if (!w) co_return w.error();
  co_return Result<void>{};
}

net::awaitable<Result<void>> Connection::Flush() {
  Result<void> sent = co_await SendQueued();
  ReleaseWriteBuffer();
  co_return sent;
}

net::awaitable<void> Connection::SendFatalAlert(AlertDescription alert) {
  if (writing_ || closed_ || close_notify_sent_) co_return;
  WriterLock lock(*this);
  // Records queued before the failure are dropped: the alert is all the peer needs.
  out_len_ = 0;
  if (!QueueAlert(alert)) {
    ReleaseWriteBuffer();
    co_return;
  }
  close_notify_sent_ = true;  // nothing follows a fatal alert
  (void)co_await Flush();
}

net::awaitable<Error> Connection::ReadFailure(Error e) {
  if (!e.Is(ErrAlertReceived) && !e.Is(ErrUnexpectedEof) && e.As<Alert>() != nullptr) {
    co_await SendFatalAlert(AlertFor(e));
  }
  co_return e.Wrap("tls read");
}

Result<void> Connection::HandlePostHandshake(ContentType type,
                                             std::span<const std::uint8_t> content) {
  if (type == ContentType::kAlert) {
    if (content.size() != 2) return Fatal(AlertDescription::kDecodeError, "malformed alert");
    if (content[1] == static_cast<std::uint8_t>(AlertDescription::kCloseNotify)) {
      eof_ = true;
      return {};
    }
    // user_canceled announces a close_notify; it ends nothing by itself.
    if (content[1] == static_cast<std::uint8_t>(AlertDescription::kUserCanceled)) return {};
    return Error(ErrAlertReceived, "remote error: " + AlertName(content[1]));
  }
  if (type != ContentType::kHandshake) {
    return Fatal(AlertDescription::kUnexpectedMessage,
                 "unexpected record type " + std::to_string(static_cast<int>(type)));
  }
  if (content.empty()) return Fatal(AlertDescription::kUnexpectedMessage, "empty handshake record");
  Result<void> pushed = post_handshake_.Push(content);
  if (!pushed) return pushed;
  while (std::optional<HandshakeReader::Message> m = post_handshake_.Next()) {
    if (m->type == HandshakeType::kNewSessionTicket) {
      Result<NewSessionTicketFields> ticket = ParseNewSessionTicket(m->body);
      if (!ticket) return ticket.error();
      if (ticket_sink_) ticket_sink_(*ticket);
    } else if (m->type == HandshakeType::kKeyUpdate) {
      Result<bool> requested = ParseKeyUpdate(m->body);
      if (!requested) return requested.error();
      // The new key starts with the next record, so nothing may follow in this one.
      if (!post_handshake_.empty()) {
        return Fatal(AlertDescription::kUnexpectedMessage, "data after KeyUpdate in its record");
      }
      Result<void> updated = read_.Update();
      if (!updated) return updated;
      if (*requested) key_update_owed_ = true;
    } else {
      return Fatal(AlertDescription::kUnexpectedMessage,
                   "unexpected handshake message " + std::to_string(static_cast<int>(m->type)) +
                       " after the handshake");
    }
  }
  return {};
}

net::awaitable<Result<void>> Connection::SendOwedKeyUpdate() {
  if (!key_update_owed_ || writing_ || closed_ || close_notify_sent_) co_return Result<void>{};
  WriterLock lock(*this);
  out_len_ = 0;
  Result<void> queued = QueueKeyUpdate();
  if (!queued) {
    ReleaseWriteBuffer();
    co_return queued;
  }
  co_return co_await Flush();
}

std::size_t Connection::TakePlain(std::uint8_t* out, std::size_t size) {
  const std::size_t n = std::min(plain_.size(), size);
  if (n > 0) std::memcpy(out, plain_.data(), n);
  plain_ = plain_.subspan(n);
  return n;
}

net::awaitable<Result<std::size_t>> Connection::ReadRaw(net::mutable_buffer buf) {
  auto* out = static_cast<std::uint8_t*>(buf.data());
  if (!plain_.empty()) co_return TakePlain(out, buf.size());
  if (rend_ > rpos_) {
    const std::size_t n = std::min(rend_ - rpos_, buf.size());
    std::memcpy(out, rbuf_.get() + rpos_, n);
    rpos_ += n;
    ReleaseReadBufferIfEmpty();
    co_return n;
  }
  ReleaseReadBufferIfEmpty();
  co_return co_await next_->ReadSome(buf);
}

Connection::Opened Connection::OpenReceived(std::uint8_t* out, std::size_t size, std::size_t n) {
  Opened r{n, std::nullopt};
  while (!eof_ && r.n < size && rend_ - rpos_ >= kRecordHeaderSize) {
    // After data, a record that does not open may be raw bytes the caller is about to ask for
    // as such: it stays where it is, and the next read reports it if it was meant as a record.
    const bool after_data = r.n > 0;
    std::uint8_t* const at = rbuf_.get() + rpos_;
    Result<RecordHeader> header =
        ParseRecordHeader(std::span<const std::uint8_t, kRecordHeaderSize>(at, kRecordHeaderSize));
    if (!header) {
      if (!after_data) r.failure = header.error();
      break;
    }
    const std::size_t total = kRecordHeaderSize + header->length;
    if (rend_ - rpos_ < total) break;
    const std::span<std::uint8_t> record(at, total);
    if (header->type != static_cast<std::uint8_t>(ContentType::kApplicationData)) {
      if (!after_data) {
        r.failure =
            Fatal(AlertDescription::kUnexpectedMessage, "unprotected record after the handshake");
      }
      break;
    }
    const std::size_t inner = header->length > kAeadTagSize ? header->length - kAeadTagSize : 0;
    const std::size_t room = size - r.n;
    std::array<std::uint8_t, kMaxSplitTail> tail;
    ContentType type = ContentType::kApplicationData;
    std::span<std::uint8_t> content;  // a non-data record's content, whole
    std::size_t data = 0;             // data bytes placed at out + r.n
    if (inner <= room || (after_data && inner - room <= kMaxSplitTail)) {
      // Out of place: straight into the caller's buffer, any overflow onto the stack.
      const std::uint64_t sequence = read_.sequence();
      const std::size_t head_len = std::min(inner, room);
      Result<OpenedLength> opened = read_.OpenInto(record, std::span(out + r.n, head_len),
                                                   std::span(tail.data(), inner - head_len));
      if (!opened) {
        // Did not authenticate: not consumed, and not a failure yet when after data.
        if (!after_data || read_.sequence() != sequence) {
          rpos_ += total;
          r.failure = opened.error();
        }
        break;
      }
      rpos_ += total;
      type = opened->type;
      const std::size_t in_head = std::min(opened->length, head_len);
      const std::size_t in_tail = opened->length - in_head;
      // The record's bytes are free now: what lay beyond the caller's buffer waits there.
      std::uint8_t* const spare = record.data() + kRecordHeaderSize;
      if (type == ContentType::kApplicationData) {
        data = in_head;
        if (in_tail > 0) {
          std::memcpy(spare, tail.data(), in_tail);
          plain_ = std::span(spare, in_tail);
        }
      } else if (in_tail == 0) {
        content = std::span(out + r.n, in_head);
      } else {
        std::memcpy(spare, out + r.n, in_head);
        std::memcpy(spare + in_head, tail.data(), in_tail);
        content = std::span(spare, opened->length);
      }
    } else if (!after_data) {
      // A first record larger than the caller's buffer: opened in place and handed out in parts.
      rpos_ += total;
      Result<OpenedRecord> opened = read_.Open(record);
      if (!opened) {
        r.failure = opened.error();
        break;
      }
      type = opened->type;
      content = opened->content;
      if (type == ContentType::kApplicationData) {
        data = std::min(content.size(), room);
        std::memcpy(out + r.n, content.data(), data);
        plain_ = content.subspan(data);
      }
    } else {
      break;  // left for the next read
    }
    if (type != ContentType::kApplicationData) {
      Result<void> handled = HandlePostHandshake(type, content);
      if (!handled) {
        r.failure = handled.error();
        break;
      }
      continue;
    }
    if (data == 0 && plain_.empty()) {
      if (++empty_records_ > kMaxEmptyRecords) {
        r.failure = Fatal(AlertDescription::kUnexpectedMessage, "too many empty records");
        break;
      }
      continue;
    }
    empty_records_ = 0;
    r.n += data;
    if (!plain_.empty()) break;  // the caller's buffer is full
  }
  return r;
}

net::awaitable<Result<std::size_t>> Connection::ReadSome(net::mutable_buffer buf) {
  if (closed_) co_return Error(ErrClosed).Wrap("tls read");
  if (buf.size() == 0) co_return std::size_t{0};
  // Every return gives an emptied read buffer back.
  base::ScopeExit release([this] { ReleaseReadBufferIfEmpty(); });
  if (raw_read_) co_return co_await ReadRaw(buf);
  auto* out = static_cast<std::uint8_t*>(buf.data());
  std::size_t n = TakePlain(out, buf.size());
  if (n == 0 && held_error_) co_return *held_error_;
  if (n == 0 && eof_) co_return std::size_t{0};
  if (held_error_ || eof_) co_return n;

  for (;;) {
    Opened opened = OpenReceived(out, buf.size(), n);
    n = opened.n;
    if (key_update_owed_) {
      Result<void> sent = co_await SendOwedKeyUpdate();
      if (!sent && !opened.failure) opened.failure = sent.error();
    }
    if (opened.failure) {
      Error e = co_await ReadFailure(*opened.failure);
      if (n == 0) co_return e;
      // The data before the failure goes out first; the next read reports it.
      held_error_ = e;
      co_return n;
    }
    if (n > 0 || eof_) co_return n;
    Result<bool> filled = co_await Fill();
    if (!filled) co_return filled.error();
    if (!*filled) co_return Error(ErrUnexpectedEof).Wrap("tls read");
  }
}

net::awaitable<Result<std::size_t>> Connection::Write(net::const_buffer buf) {
  if (closed_) co_return Error(ErrClosed).Wrap("tls write");
  if (close_notify_sent_) co_return Error::Msg("tls write: write after shutdown");
  Result<WriterLock> lock = co_await LockWriter("tls write");
  if (!lock) co_return lock.error();
  if (close_notify_sent_) co_return Error::Msg("tls write: write after shutdown");
  const auto* data = static_cast<const std::uint8_t*>(buf.data());
  // One buffer for the whole write, given back when it ends.
  base::ScopeExit release([this] { ReleaseWriteBuffer(); });
  const std::size_t first = std::min(buf.size(), kRecordsPerWrite * max_send_);
  Grow(first + (first + max_send_ - 1) / max_send_ * kRecordOverhead +
       (key_update_owed_ ? kRecordOverhead + 5 : 0));
  std::size_t done = 0;
  while (done < buf.size() || key_update_owed_) {
    out_len_ = 0;
    if (key_update_owed_) {
      Result<void> queued = QueueKeyUpdate();
      if (!queued) co_return queued.error().Wrap("tls write");
    }
    for (std::size_t i = 0; i < kRecordsPerWrite && done < buf.size(); ++i) {
      const std::size_t chunk = std::min(max_send_, buf.size() - done);
      std::uint8_t* p = Reserve(chunk + kRecordOverhead);
      Result<std::size_t> sealed =
          write_.Seal(ContentType::kApplicationData, std::span(data + done, chunk), 0, p);
      if (!sealed) co_return sealed.error().Wrap("tls write");
      done += chunk;
    }
    Result<void> sent = co_await SendQueued();
    if (!sent) co_return sent.error();
  }
  co_return buf.size();
}

net::awaitable<Result<std::size_t>> Connection::WriteRaw(net::const_buffer buf) {
  if (closed_) co_return Error(ErrClosed).Wrap("tls write");
  Result<WriterLock> lock = co_await LockWriter("tls write");
  if (!lock) co_return lock.error();
  co_return co_await next_->Write(buf);
}

// Half-closes the stream below without close_notify, after anything already queued (the writer
// lock waits for a running write).
net::awaitable<Result<void>> Connection::ShutdownWriteRaw() {
  if (closed_) co_return Error(ErrClosed).Wrap("tls shutdown");
  Result<WriterLock> lock = co_await LockWriter("tls shutdown");
  if (!lock) co_return lock.error();
  co_return co_await next_->ShutdownWrite();
}

net::awaitable<Result<void>> Connection::WaitReadable() {
  for (;;) {
    if (closed_) co_return Error(ErrClosed).Wrap("tls read");
    if (!plain_.empty() || held_error_ || eof_ || (raw_read_ && rend_ > rpos_)) {
      co_return Result<void>{};
    }
    if (rend_ - rpos_ >= kRecordHeaderSize) {
      const std::size_t len = std::size_t{rbuf_[rpos_ + 3]} << 8 | rbuf_[rpos_ + 4];
      // A header ReadSome will refuse.
      if (len > kMaxCiphertext) co_return Result<void>{};
      if (rend_ - rpos_ >= kRecordHeaderSize + len) {
        // A whole record: readable if it holds data. One that holds none (a session ticket, a
        // KeyUpdate) is handled here, so that the caller, which takes its own buffer once this
        // returns, does not hold it while the peer has sent nothing to read.
        if (raw_read_ || !read_.active() || co_await OpenFrontRecord()) co_return Result<void>{};
        continue;
      }
    }
    // Waits without a buffer, unless part of a record is already here.
    ReleaseReadBufferIfEmpty();
    Result<void> below = co_await next_->WaitReadable();
    if (!below || raw_read_ || !read_.active()) co_return below;
    Result<bool> filled = co_await Fill();
    // The end of the stream, or a failure, is ReadSome's to report.
    if (!filled || !*filled) co_return Result<void>{};
  }
}

net::awaitable<bool> Connection::OpenFrontRecord() {
  const std::size_t len = std::size_t{rbuf_[rpos_ + 3]} << 8 | rbuf_[rpos_ + 4];
  const std::span<std::uint8_t> record(rbuf_.get() + rpos_, kRecordHeaderSize + len);
  if (record[0] != static_cast<std::uint8_t>(ContentType::kApplicationData)) co_return true;
  Result<OpenedRecord> opened = read_.Open(record);
  rpos_ += record.size();
  Result<void> ok = Result<void>{};
  if (!opened) {
    ok = opened.error();
  } else if (opened->type == ContentType::kApplicationData) {
    if (!opened->content.empty()) {
      empty_records_ = 0;
      plain_ = opened->content;  // ReadSome hands it out
      co_return true;
    }
    if (++empty_records_ > kMaxEmptyRecords) {
      ok = Fatal(AlertDescription::kUnexpectedMessage, "too many empty records");
    }
  } else {
    ok = HandlePostHandshake(opened->type, opened->content);
    if (ok && key_update_owed_) ok = co_await SendOwedKeyUpdate();
  }
  if (!ok) {
    held_error_ = co_await ReadFailure(ok.error());
    co_return true;
  }
  co_return false;
}

net::awaitable<Result<void>> Connection::ShutdownWrite() {
  if (closed_) co_return Error(ErrClosed).Wrap("tls shutdown");
  if (close_notify_sent_) co_return Result<void>{};
  Result<WriterLock> lock = co_await LockWriter("tls shutdown");
  if (!lock) co_return lock.error();
  if (close_notify_sent_) co_return Result<void>{};
  close_notify_sent_ = true;
  out_len_ = 0;
  Result<void> queued = QueueAlert(AlertDescription::kCloseNotify);
  if (!queued) {
    ReleaseWriteBuffer();
    co_return queued.error().Wrap("tls shutdown");
  }
  Result<void> sent = co_await Flush();
  if (!sent) co_return sent.error();
  co_return co_await next_->ShutdownWrite();
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  next_->Close();
  if (writer_wait_ != nullptr) writer_wait_->cancel();
}

}  // namespace engine::tls13::internal
