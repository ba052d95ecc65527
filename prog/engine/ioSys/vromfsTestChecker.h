// Test-only signature checker: RSA PKCS#1 v1.5 over SHA-256 through OpenSSL's EVP
// interface, fed incrementally as the loader appends the signed stream. The product
// itself supplies no checker; the tests use this one to prove the signed byte layouts.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "prog/engine/ioSys/vromfsSignature.h"

namespace vromfs_test
{
class EvpSignatureChecker final : public IVromfsSignatureChecker
{
public:
  EvpSignatureChecker(EVP_PKEY *key, bool allow_unsigned) : ctx(EVP_MD_CTX_new()), allowsUnsigned(allow_unsigned)
  {
    usable = ctx && key && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1;
  }
  ~EvpSignatureChecker() override { EVP_MD_CTX_free(ctx); }
  EvpSignatureChecker(const EvpSignatureChecker &) = delete;
  EvpSignatureChecker &operator=(const EvpSignatureChecker &) = delete;

  bool append(const void *data, uint32_t size) override { return usable && EVP_DigestVerifyUpdate(ctx, data, size) == 1; }
  bool check(const void *signature, uint32_t size) override
  {
    return usable && EVP_DigestVerifyFinal(ctx, static_cast<const unsigned char *>(signature), size) == 1;
  }
  bool allowUnsigned() override { return allowsUnsigned; }

private:
  EVP_MD_CTX *ctx;
  bool usable = false;
  bool allowsUnsigned;
};

// The public key from PEM text (SubjectPublicKeyInfo); null when it does not parse.
inline EVP_PKEY *public_key_from_pem(const std::string &pem)
{
  BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio)
    return nullptr;
  EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// What the factory below hands out: a key the test owns, and the unsigned switch.
struct EvpCheckerSettings
{
  EVP_PKEY *key = nullptr;
  bool allowUnsigned = false;
};
inline EvpCheckerSettings &evp_checker_settings()
{
  static EvpCheckerSettings settings;
  return settings;
}

inline void evp_checker_factory(IVromfsSignatureChecker **out)
{
  *out = new EvpSignatureChecker(evp_checker_settings().key, evp_checker_settings().allowUnsigned);
}
} // namespace vromfs_test
