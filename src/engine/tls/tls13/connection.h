#pragma once
// The record layer of one TLS 1.3 connection over the stream below, shared by the client
// handshake, the test server and the application-data stream. During a handshake one coroutine
// reads and writes records (ReadRecord, Queue*, Flush). Afterwards the connection is a Stream:
// ReadSome and Write may be pending at the same time (one of each), as the relay drives them.
//
// Reading keeps ciphertext in one buffer filled in large reads from below. A read opens every
// whole record already received into the caller's buffer, straight from the ciphertext, until
// the buffer is full; only a first record larger than the caller's buffer is opened in place and
// handed out over several reads. Records after the first that carries data are opened out of
// place only, so one that does not open is left untouched for the next read: the bytes after
// the last record may be raw (a switch to raw reads), and must reach the caller as they came.
// Writing seals up to four records of up to 2^14 bytes per write to the stream below, straight
// from the caller's buffer.
// Neither buffer is held while idle: each is taken when bytes pass and given back once empty, and
// WaitReadable waits on the stream below without one (a record that arrived only in part keeps
// the read buffer until the rest of it comes), and handles records without data (session
// tickets, KeyUpdate) as they come: it returns for data, the end or a failure only.
// Sending is guarded by a writer lock: records leave in the order they were sealed, and the
// sequence number of the write key follows that order. A KeyUpdate answer or an alert produced
// while reading is sent by the reader when no write is running, or else by the writer before its
// next records.
//
// Thread-compatible, like every Stream. Not part of the module's public interface: use client.h,
// or testing/server.h for a test server.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/steady_timer.hpp>

#include "engine/core/stream.h"
#include "engine/tls/tls13/alert.h"
#include "engine/tls/tls13/messages.h"
#include "engine/tls/tls13/record.h"

namespace engine::tls13::internal {

class Connection {
 public:
  explicit Connection(std::unique_ptr<Stream> next);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Protection of each direction; inactive until Init, and then every record is protected.
  RecordCipher& read_cipher() { return read_; }
  RecordCipher& write_cipher() { return write_; }

  // Handshake phase.
  struct Record {
    ContentType type;                       // outer type, or inner type once protected
    std::span<const std::uint8_t> content;  // valid until the next read
    bool protected_record;
  };
  // Reads the next whole record, opened when the read direction is protected. A change_cipher_spec
  // record is returned as is. Errors: ErrUnexpectedEof at the end of the stream; record-layer
  // errors with their alerts.
  net::awaitable<Result<Record>> ReadRecord();
  // Appends records of `type` holding `data` (split at 2^14 bytes) to the outgoing queue, sealed
  // when the write direction is protected (with `padding` zero bytes each, for test servers);
  // unprotected records carry `record_version`.
  Result<void> Queue(ContentType type, std::span<const std::uint8_t> data,
                     std::uint16_t record_version = 0x0303, std::size_t padding = 0);
  // Queues an unprotected change_cipher_spec record (14 03 03 00 01 01).
  void QueueChangeCipherSpec();
  // Queues `alert` (a fatal one, or close_notify as a warning).
  Result<void> QueueAlert(AlertDescription alert);
  // Sends the queued records.
  net::awaitable<Result<void>> Flush();
  // Sends `alert` as a fatal alert, best effort (errors are ignored), unless a write is running.
  net::awaitable<void> SendFatalAlert(AlertDescription alert);
  // Bytes read from below that belong to no record yet (after a handshake: the next records).
  std::size_t buffered() const { return rend_ - rpos_; }
  // Receives each NewSessionTicket after the handshake (they are checked and dropped without).
  void set_ticket_sink(std::function<void(const NewSessionTicketFields&)> sink) {
    ticket_sink_ = std::move(sink);
  }
  // The largest plaintext this side sends per record (the peer's record_size_limit).
  void set_max_send_fragment(std::size_t n) { max_send_ = n; }
  // Bytes held in record buffers, for tests of what an idle connection keeps.
  std::size_t read_buffer_capacity() const { return rbuf_ ? rcap_ : 0; }
  std::size_t write_buffer_capacity() const { return out_cap_; }

  // Stream phase (see Stream for the contracts).
  net::awaitable<Result<std::size_t>> ReadSome(net::mutable_buffer buf);
  net::awaitable<Result<std::size_t>> Write(net::const_buffer buf);
  net::awaitable<Result<void>> WaitReadable();
  net::awaitable<Result<void>> ShutdownWrite();
  void Close();
  net::awaitable<Result<std::size_t>> WriteRaw(net::const_buffer buf);
  net::awaitable<Result<void>> ShutdownWriteRaw();
  void SwitchReadToRaw() { raw_read_ = true; }

 private:
  class WriterLock;
  net::awaitable<Result<WriterLock>> LockWriter(std::string_view context);

  // A connection reads into a small buffer (a whole record and some) during the handshake and
  // while its peer sends little; once a read from below fills it, the connection is streaming
  // and takes the large buffer from then on. Many handshakes at once then cost little memory.
  static constexpr std::size_t kSmallReadBuffer = 24 * 1024;
  // The large read buffer takes at least kMinRead bytes per read from below, and holds a whole
  // record
  // besides.
  static constexpr std::size_t kMinRead = 32 * 1024;
  static constexpr std::size_t kReadBufferSize = 2 * kMinRead + kRecordHeaderSize + kMaxCiphertext;

  // A whole record at the read position, consumed; nullopt when more bytes are needed.
  Result<std::optional<std::span<std::uint8_t>>> TakeRecord();
  // Reads more ciphertext from below, taking the read buffer if it was given back. Returns false
  // at the end of the stream. REQUIRES: no plaintext is held in the read buffer.
  net::awaitable<Result<bool>> Fill();
  // Gives the read buffer back when it holds nothing.
  void ReleaseReadBufferIfEmpty();
  // What OpenReceived produced: data bytes placed in the caller's buffer, and the failure that
  // stopped it (an error of a record that authenticated, or of the first record).
  struct Opened {
    std::size_t n = 0;
    std::optional<Error> failure;
  };
  // Opens the whole records at the read position into out[n, size) (n: data already there),
  // handling records without data on the way, until the buffer is full, a close_notify, a record
  // still incomplete or, after data, a record that does not open (left in place).
  Opened OpenReceived(std::uint8_t* out, std::size_t size, std::size_t n);
  // Opens the whole record at the read position in place (WaitReadable): data goes to plain_, a
  // record without data is handled. True when there is something for ReadSome to return (data,
  // or a failure, then held in held_error_).
  net::awaitable<bool> OpenFrontRecord();
  // Handles a non-application-data record after the handshake; sets eof_ at close_notify.
  Result<void> HandlePostHandshake(ContentType type, std::span<const std::uint8_t> content);
  // Sends a KeyUpdate owed to the peer when no write is running (the writer sends it otherwise).
  net::awaitable<Result<void>> SendOwedKeyUpdate();
  // Turns a read-side failure into the error returned, telling the peer why when it was not the
  // peer's own alert.
  net::awaitable<Error> ReadFailure(Error e);
  net::awaitable<Result<std::size_t>> ReadRaw(net::mutable_buffer buf);
  // Copies plaintext held back from an earlier read to `out`; returns how much.
  std::size_t TakePlain(std::uint8_t* out, std::size_t size);

  std::unique_ptr<Stream> next_;
  RecordCipher read_;
  RecordCipher write_;

  // kSmallReadBuffer or kReadBufferSize bytes, or none while empty; ciphertext at [rpos_, rend_).
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rcap_ = 0;    // rbuf_'s size
  bool streaming_ = false;  // a read from below filled the buffer: use the large one
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::span<std::uint8_t> plain_;  // decrypted application data not yet returned (in rbuf_)
  HandshakeReader post_handshake_;
  std::function<void(const NewSessionTicketFields&)> ticket_sink_;
  int empty_records_ = 0;            // consecutive empty application-data records
  bool eof_ = false;                 // close_notify received
  std::optional<Error> held_error_;  // met after returning data; the next read reports it
  bool raw_read_ = false;

  // Appends room for `n` bytes to the outgoing records and returns where it starts.
  std::uint8_t* Reserve(std::size_t n);
  // Makes the write buffer hold at least `n` bytes, keeping what is queued.
  void Grow(std::size_t n);
  // Drops anything queued and gives the write buffer back.
  void ReleaseWriteBuffer();
  // Seals a KeyUpdate(update_not_requested) into the outgoing records and moves the write key on.
  Result<void> QueueKeyUpdate();
  // Sends the queued records, keeping the write buffer for more.
  net::awaitable<Result<void>> SendQueued();

  std::unique_ptr<std::uint8_t[]> out_;  // records waiting to be sent: [0, out_len_)
  std::size_t out_cap_ = 0;
  std::size_t out_len_ = 0;
  std::size_t max_send_ = kMaxPlaintext;
  bool writing_ = false;                      // the writer lock
  net::steady_timer* writer_wait_ = nullptr;  // a writer waiting for the lock, woken by cancel
  bool key_update_owed_ = false;
  bool close_notify_sent_ = false;
  bool closed_ = false;
};

}  // namespace engine::tls13::internal
