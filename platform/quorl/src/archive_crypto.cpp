/*
 * Turns a password into a 256-bit key and uses it to encrypt and authenticate buffers in place.
 * derive has to succeed before seal or open is used, since it is what fills key_. Both then go
 * through one helper, gcm, where the direction decides when the tag is handed over. Failures come
 * back as false.
 */
#include "archive_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quorl::archive {

// A plain memset of an object about to die may be optimized away; OPENSSL_cleanse is not.
ArchiveKey::~ArchiveKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

bool ArchiveKey::derive(const std::string& password, const uint8_t* salt, const KdfParams& kdf) {
  // Bounds keep a hostile header from asking for gigabytes or hours.
  if (kdf.log_n < 10 || kdf.log_n > 20 || kdf.r == 0 || kdf.r > 16 || kdf.p == 0 || kdf.p > 4) return false;
  uint64_t n = uint64_t(1) << kdf.log_n;
  // At most 64 MiB of work memory (the archives written here ask for 32 MiB).
  uint64_t need = 128ull * n * kdf.r * kdf.p;
  // log_n 16 with r 8 and p 1 comes to exactly 64 MiB and passes; log_n 17 does not.
  if (need > (64ull << 20)) return false;
  // With p = 1 OpenSSL counts slightly more than 128 * N * r bytes against this limit, so the bare
  // figure would be refused.
  uint64_t maxmem = need + (8ull << 20);
  return EVP_PBE_scrypt(password.data(), password.size(), salt, kSaltSize, n, kdf.r, kdf.p, maxmem, key_.data(),
                        key_.size()) == 1;
}

namespace {
bool gcm(bool encrypt, const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_size, uint8_t* data,
         size_t size, uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int len = 0;
  bool ok = (encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce)
                     : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce)) == 1;
  if (ok && aad_size)
    ok = (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, aad, int(aad_size))
                  : EVP_DecryptUpdate(ctx, nullptr, &len, aad, int(aad_size))) == 1;
  if (ok && size)
    ok = (encrypt ? EVP_EncryptUpdate(ctx, data, &len, data, int(size))
                  : EVP_DecryptUpdate(ctx, data, &len, data, int(size))) == 1;
  // Decryption compares the tag inside the final call, so it must be set before that; encryption
  // can fetch it only afterwards.
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) == 1;
  if (ok) ok = (encrypt ? EVP_EncryptFinal_ex(ctx, data + size, &len) : EVP_DecryptFinal_ex(ctx, data + size, &len)) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}
}  // namespace

bool ArchiveKey::seal(const uint8_t* nonce, const uint8_t* aad, size_t aad_size, uint8_t* data, size_t size,
                      uint8_t* tag) const {
  return gcm(true, key_.data(), nonce, aad, aad_size, data, size, tag);
}

bool ArchiveKey::open(const uint8_t* nonce, const uint8_t* aad, size_t aad_size, uint8_t* data, size_t size,
                      const uint8_t* tag) const {
  // The control call in gcm takes a non-const pointer, hence the copy.
  uint8_t t[kTagSize];
  for (size_t i = 0; i < kTagSize; ++i) t[i] = tag[i];
  return gcm(false, key_.data(), nonce, aad, aad_size, data, size, t);
}

bool randomBytes(uint8_t* out, size_t size) { return RAND_bytes(out, int(size)) == 1; }

}  // namespace quorl::archive
