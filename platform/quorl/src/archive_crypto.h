// Archive encryption: AES-256-GCM with a key that scrypt derives from the password and the
// archive's own salt. The password itself is never kept past the derivation.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorl::archive {

constexpr size_t kSaltSize = 16, kNonceSize = 12, kTagSize = 16, kKeySize = 32;

struct KdfParams {
  uint8_t log_n = 15;  // scrypt N = 2^log_n
  uint8_t r = 8;
  uint8_t p = 1;
};

class ArchiveKey {
 public:
  ~ArchiveKey();
  ArchiveKey() = default;
  ArchiveKey(const ArchiveKey&) = delete;
  ArchiveKey& operator=(const ArchiveKey&) = delete;
  // False when the parameters are out of the sane range or the derivation fails.
  bool derive(const std::string& password, const uint8_t* salt, const KdfParams& kdf);
  // Encrypts in place; aad is authenticated but not encrypted.
  bool seal(const uint8_t* nonce, const uint8_t* aad, size_t aad_size, uint8_t* data, size_t size,
            uint8_t* tag) const;
  // False when the tag does not match (wrong key or changed bytes); data is then unusable.
  bool open(const uint8_t* nonce, const uint8_t* aad, size_t aad_size, uint8_t* data, size_t size,
            const uint8_t* tag) const;

 private:
  std::array<uint8_t, kKeySize> key_{};
};

bool randomBytes(uint8_t* out, size_t size);

}  // namespace quorl::archive
