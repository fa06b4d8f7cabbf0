#include "engine/tls/fingerprint/key_stock.h"

#include <algorithm>
#include <string>
#include <utility>

#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/strings.h"

namespace engine::tls::fingerprint {

base::Result<HelloKeys> MakeHelloKeys(const Profile& profile) {
  HelloKeys keys;
  keys.shares.resize(profile.key_shares.size());
  // A reused X25519 key is made before the hybrid that carries it, wherever the two sit.
  std::optional<std::size_t> x25519;
  for (std::size_t i = 0; i < keys.shares.size(); ++i) {
    const std::uint16_t group = profile.key_shares[i];
    if (group == kGrease) continue;
    if (group == tls13::kGroupX25519MlKem768 && profile.hybrid_reuses_x25519) continue;
    base::Result<tls13::KeyShare> share = tls13::KeyShare::Generate(group);
    if (!share) return share.error().Wrap("key share " + base::HexU16(group));
    keys.shares[i].emplace(std::move(*share));
    if (group == tls13::kGroupX25519) x25519 = i;
  }
  for (std::size_t i = 0; i < keys.shares.size(); ++i) {
    if (profile.key_shares[i] != tls13::kGroupX25519MlKem768 || !profile.hybrid_reuses_x25519) {
      continue;
    }
    if (!x25519) {
      return base::Error::Msg("fingerprint " + profile.name +
                              ": the hybrid share reuses an X25519 share that is not offered");
    }
    base::Result<tls13::KeyShare> share =
        tls13::KeyShare::GenerateHybridReusing(*keys.shares[*x25519]);
    if (!share) return share.error().Wrap("key share 11ec");
    keys.shares[i].emplace(std::move(*share));
  }
  const std::vector<std::uint16_t>& listed = profile.extensions;
  if (std::find(listed.begin(), listed.end(), kExtEch) != listed.end()) {
    base::Result<tls13::KeyShare> enc = tls13::KeyShare::Generate(tls13::kGroupX25519);
    if (!enc) return enc.error().Wrap("GREASE ECH key");
    keys.ech.emplace(std::move(*enc));
  }
  return keys;
}

KeyStock& KeyStock::Global() {
  static KeyStock global(kDepth);
  return global;
}

KeyStock::KeyStock(std::size_t depth) : depth_(depth) {
  // OpenSSL registers its clean-up at exit here, before this object is complete, so a static
  // stock is destroyed (its thread joined, its keys freed) before OpenSSL is cleaned up.
  OPENSSL_init_crypto(0, nullptr);
}

KeyStock::~KeyStock() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

KeyStock::Shape KeyStock::ShapeOf(const Profile& profile) {
  const std::vector<std::uint16_t>& listed = profile.extensions;
  return {profile.key_shares, profile.hybrid_reuses_x25519,
          std::find(listed.begin(), listed.end(), kExtEch) != listed.end()};
}

KeyStock::Shelf* KeyStock::FindLocked(const Shape& shape) {
  for (Shelf& s : shelves_) {
    if (s.shape == shape) return &s;
  }
  return nullptr;
}

const KeyStock::Shelf* KeyStock::FindLocked(const Shape& shape) const {
  return const_cast<KeyStock*>(this)->FindLocked(shape);
}

base::Result<HelloKeys> KeyStock::Take(const Profile& profile) {
  const Shape shape = ShapeOf(profile);
  {
    std::lock_guard lock(mu_);
    Shelf* shelf = FindLocked(shape);
    if (shelf == nullptr && shelves_.size() < kMaxShapes && depth_ > 0) {
      shelf = &shelves_.emplace_back(Shelf{shape, profile, {}});
    }
    if (shelf != nullptr) {
      if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
      wake_.notify_one();
      if (!shelf->ready.empty()) {
        HelloKeys keys = std::move(shelf->ready.front());
        shelf->ready.pop_front();
        return keys;
      }
    }
  }
  return MakeHelloKeys(profile);
}

std::size_t KeyStock::Ready(const Profile& profile) const {
  std::lock_guard lock(mu_);
  const Shelf* shelf = FindLocked(ShapeOf(profile));
  return shelf == nullptr ? 0 : shelf->ready.size();
}

void KeyStock::Run() {
  // Stocking is work done ahead of need: it yields to the connections it serves.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  std::unique_lock lock(mu_);
  while (true) {
    Shelf* low = nullptr;
    wake_.wait(lock, [&] {
      if (stop_) return true;
      for (Shelf& s : shelves_) {
        if (s.ready.size() < depth_) {
          low = &s;
          return true;
        }
      }
      return false;
    });
    if (stop_) break;
    const Profile profile = low->profile;
    lock.unlock();
    base::Result<HelloKeys> keys = MakeHelloKeys(profile);
    lock.lock();
    if (!keys) {
      // Hellos make their own keys and report the failure; try again at the next take.
      wake_.wait(lock);
      continue;
    }
    if (low->ready.size() < depth_) low->ready.push_back(std::move(*keys));
  }
  lock.unlock();
  OPENSSL_thread_stop();
}

}  // namespace engine::tls::fingerprint
