#pragma once
// The fresh keys a hello carries, made ahead of time. A Chromium-shaped hello needs an X25519
// key, an ML-KEM-768 key pair and the GREASE ECH key: about 150 µs of CPU, which, made when the
// connection to the server has just opened, sits between the TCP handshake and the ClientHello of
// every connection. The stock keeps a few complete sets per hello shape (the groups offered and
// whether ECH is sent), refilled on one background thread after each take. A set goes to exactly
// one hello; when the stock is empty (a burst of connections) the hello makes its own. Keys wait
// only until the next hello of the same shape and are wiped on destruction like any key share.
// Thread-safe.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.h"
#include "engine/tls/fingerprint/profile.h"
#include "engine/tls/tls13/key_share.h"

namespace engine::tls::fingerprint {

// One hello's keys.
struct HelloKeys {
  std::vector<std::optional<tls13::KeyShare>> shares;  // parallel to Profile::key_shares; GREASE
                                                       // entries stay empty
  std::optional<tls13::KeyShare> ech;  // the GREASE ECH `enc` key, when the profile sends ECH
};

// Makes `profile`'s keys now. Errors: key generation failures, a hybrid share that reuses an
// X25519 share the profile does not offer.
base::Result<HelloKeys> MakeHelloKeys(const Profile& profile);

class KeyStock {
 public:
  // The process's stock, `kDepth` sets per shape.
  static KeyStock& Global();
  static constexpr std::size_t kDepth = 4;
  // At most this many shapes are stocked; hellos of further shapes make their keys themselves.
  static constexpr std::size_t kMaxShapes = 8;

  explicit KeyStock(std::size_t depth);
  KeyStock(const KeyStock&) = delete;
  KeyStock& operator=(const KeyStock&) = delete;
  // Stops the background thread (after the set it is making) and wipes what is stocked.
  ~KeyStock();

  // A set for `profile`: a stocked one when there is one, else made now. Either way the stock of
  // its shape is topped up in the background. Errors: those of MakeHelloKeys.
  base::Result<HelloKeys> Take(const Profile& profile);
  // How many sets of `profile`'s shape are ready.
  std::size_t Ready(const Profile& profile) const;

 private:
  struct Shape {
    std::vector<std::uint16_t> key_shares;
    bool hybrid_reuses_x25519 = false;
    bool ech = false;
    bool operator==(const Shape&) const = default;
  };
  struct Shelf {
    Shape shape;
    Profile profile;  // what MakeHelloKeys is given for this shape
    std::deque<HelloKeys> ready;
  };
  static Shape ShapeOf(const Profile& profile);
  Shelf* FindLocked(const Shape& shape);
  const Shelf* FindLocked(const Shape& shape) const;
  void Run();

  const std::size_t depth_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Shelf> shelves_;  // deque: shelves keep their address as others are added
  bool stop_ = false;
  std::thread worker_;  // started by the first Take
};

}  // namespace engine::tls::fingerprint
