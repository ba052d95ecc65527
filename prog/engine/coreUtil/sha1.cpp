// The low-level SHA-1 calls are deprecated in OpenSSL 3 in favour of EVP, but EVP
// contexts live on the heap and this context must stay a plain record.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "prog/engine/coreUtil/sha1.h"

#include "prog/engine/log/log.h"

void sha1_init(Sha1Context *ctx)
{
  SHA1_Init(&ctx->ctx);
  ctx->byteCountLo = 0;
  ctx->byteCountHi = 0;
}

void sha1_update(Sha1Context *ctx, const void *data, int length)
{
  // Widening a negative count would read far past the caller's buffer.
  if (length < 0)
  {
    logerr("sha1_update: negative length %d ignored", length);
    return;
  }
  SHA1_Update(&ctx->ctx, data, size_t(length));
  uint32_t low = ctx->byteCountLo + uint32_t(length);
  if (low < ctx->byteCountLo)
    ctx->byteCountHi++;
  ctx->byteCountLo = low;
}

int sha1_final(Sha1Context *ctx, uint8_t *digest)
{
  return SHA1_Final(digest, &ctx->ctx);
}

int sha1_buffer(const void *data, int length, uint8_t *digest)
{
  if (length < 0)
  {
    logerr("sha1_buffer: negative length %d refused", length);
    return 0;
  }
  Sha1Context ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data, length);
  return sha1_final(&ctx, digest);
}
