// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104) for hashing many short values: the block
// function uses the CPU's SHA extensions when it has them (chosen once per process), else a
// portable implementation; both give identical digests.
//
// Why not OpenSSL's EVP interface: its provider dispatch costs several hundred nanoseconds per
// value, four to eight times the digest of a short value itself. A Sha256Hasher prepares the
// keyed inner and outer states once; hashing a value then only runs the block function over the
// value's blocks and the padding, on the caller's stack, and writes the digest where asked.
//
// Threading: a Sha256Hasher is immutable after construction; any number of threads may hash
// with one hasher at the same time. The free functions are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vayl {

inline constexpr size_t kSha256DigestSize = 32;
inline constexpr size_t kSha256HexSize = 64;
using Sha256Digest = std::array<uint8_t, kSha256DigestSize>;

// Plain SHA-256, or HMAC-SHA-256 under a key (keys longer than 64 bytes are hashed first, as
// RFC 2104 asks). The key's bytes are not kept; only the two padded-key states are.
class Sha256Hasher {
 public:
  // No key: plain SHA-256.
  explicit Sha256Hasher(const std::optional<std::string_view>& key = std::nullopt);
  ~Sha256Hasher();  // wipes the keyed states
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  // The digest of `data`.
  Sha256Digest digest(std::string_view data) const;
  // Writes the 64 lower-case hexadecimal digits of the digest of `data` to out[0, 64).
  void hex(std::string_view data, char* out) const;
  // hex(a, out_a) and hex(b, out_b) at once: two short values are hashed side by side, which on
  // the SHA extensions takes little more time than one.
  void hex2(std::string_view a, char* out_a, std::string_view b, char* out_b) const;

 private:
  bool keyed_ = false;
  uint32_t inner_[8];  // state after the key ^ ipad block
  uint32_t outer_[8];  // state after the key ^ opad block
};

// The digest of `data` (plain SHA-256).
Sha256Digest sha256(std::string_view data);

// Whether the SHA extensions are in use in this process.
bool sha256_accelerated();

// Forces the portable block function (false) or the detected one (true) for the whole process;
// for tests that compare the two. Not to be called while other threads hash.
void sha256_use_accelerated(bool on);

}  // namespace vayl
