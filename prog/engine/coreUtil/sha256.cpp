// The low-level SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP, but EVP
// contexts live on the heap and this context must stay a plain record.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "prog/engine/coreUtil/sha256.h"

#include "prog/engine/log/log.h"

void sha256_init(Sha256Context *ctx)
{
  SHA256_Init(&ctx->ctx);
  ctx->byteCountLo = 0;
  ctx->byteCountHi = 0;
}

void sha256_update(Sha256Context *ctx, const void *data, int length)
{
  // Widening a negative count would read far past the caller's buffer.
  if (length < 0)
  {
    logerr("sha256_update: negative length %d ignored", length);
    return;
  }
  SHA256_Update(&ctx->ctx, data, size_t(length));
  uint32_t low = ctx->byteCountLo + uint32_t(length);
  if (low < ctx->byteCountLo)
    ctx->byteCountHi++;
  ctx->byteCountLo = low;
}

int sha256_final(Sha256Context *ctx, uint8_t *digest)
{
  return SHA256_Final(digest, &ctx->ctx);
}

int sha256_buffer(const void *data, int length, uint8_t *digest)
{
  if (length < 0)
  {
    logerr("sha256_buffer: negative length %d refused", length);
    return 0;
  }
  Sha256Context ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data, length);
  return sha256_final(&ctx, digest);
}
