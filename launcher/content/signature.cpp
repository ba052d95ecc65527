/*
 * Verifies RSA signatures over SHA-256 digests for bencoded manifests and zip archives, and signs
 * zip archives. A manifest has its one top-level "sign" entry cut out and the remaining bytes
 * hashed. A zip carries its signature as base64 text in the archive comment, and the hash covers
 * everything before the comment's length field, so writing the comment does not change the digest.
 * Both kinds of check end in rsaVerify. Failures are logged in most places and returned as false,
 * or as 0 by the signing functions; OpenSSL's per-thread error queue is cleared before each
 * operation so that a logged error belongs to it.
 */
#include "launcher/content/signature.h"

#include "launcher/content/base64.h"
#include "launcher/content/zipsignPublicKey.h"
#include "prog/engine/log/log.h"
#include "updater/core/keFiles.h"
#include "updater/core/kePath.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace
{
const char ZIPSIGN_PREFIX[] = "zipsign:";
const size_t ZIP_END_RECORD_SIZE = 22;
// The longest tail that can matter: the 22-byte end record, a comment of at most 65535 bytes, and
// one byte more because findZipComment does not test position 0. In the full 65558 bytes, a record
// with the longest comment starts at position 1.
const size_t ZIP_TAIL_MAX = ZIP_END_RECORD_SIZE + 65535 + 1;

// Holds its own copy of the message, so it stays usable after the error queue is emptied.
struct OpenSslError
{
  unsigned code = 0;
  char text[256] = {};
};

// The oldest queued error of this thread, then the queue is emptied.
OpenSslError takeOpenSslError()
{
  OpenSslError e;
  unsigned long code = ERR_get_error();
  e.code = unsigned(code);
  // The length argument bounds the text, and a longer message is cut. With an empty queue the code
  // is 0 and a text is still produced.
  ERR_error_string_n(code, e.text, sizeof(e.text));
  ERR_clear_error();
  return e;
}

struct PkeyFree
{
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree
{
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree
{
  void operator()(BIO *b) const { BIO_free(b); }
};
// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileClose
{
  void operator()(FILE *f) const { fclose(f); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// RSA PKCS #1 v1.5 with SHA-256 as the signature's digest type; false with the error
// queue holding the reason.
bool rsaVerify(const ByteVec &signature, const ByteVec &digest, const char *publicKeyPem)
{
  // Nothing is queued on this path, so the caller logs error 0.
  if (!publicKeyPem)
    return false;
  // Length -1 means a null-terminated string. The BIO reads the caller's memory without copying
  // it, so the PEM text must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem, -1));
  if (!bio)
    return false;
  PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key)
    return false;
  // The padding set below applies to RSA keys. Another key type is refused here, with an error
  // queued by hand so that the caller has a reason to log.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
  {
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
    return false;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // Naming SHA-256 makes OpenSSL expect a 32-byte digest and compare the algorithm identifier
  // inside the signature too. The digest is passed in ready made; nothing is hashed here.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0)
    return false;
  // The result is 0 for a mismatch and may be negative for an error, so it must be compared with 1
  // and not used as a truth value.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

} // namespace

const char *builtinZipPublicKey()
{
  return ZIPSIGN_PUBLIC_KEY_PEM;
}

void sha256OfRange(const void *data, size_t size, ByteVec &digest)
{
  // Makes room for the 32 bytes OpenSSL writes. The input must not lie in the digest vector
  // itself, since this overwrites it before the hash is taken.
  digest.assign(32, 0);
  unsigned int len = 0;
  EVP_Digest(data, size, digest.data(), &len, EVP_sha256(), nullptr);
}

void sha256OfBuffer(const ByteVec &bytes, ByteVec &digest)
{
  sha256OfRange(bytes.data(), bytes.size(), digest);
}

// Hashes n bytes from the file's current position and leaves the position after them. On failure
// the digest is not valid, though it already has 32 bytes, so the result must be checked.
bool sha256OfFileRange(FILE *file, uint64_t n, ByteVec &digest, const char *name)
{
  digest.assign(32, 0);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return false;
  std::vector<uint8_t> chunk(65536);
  while (n > 0)
  {
    // Compared in 64 bits before narrowing. For n = 150000 the reads are 65536, 65536 and 18928
    // bytes.
    size_t want = n < chunk.size() ? size_t(n) : chunk.size();
    size_t got = fread(chunk.data(), 1, want, file);
    // Also taken when the file ends before n bytes: a partial range must not yield a digest.
    if (got != want)
    {
      logdbg("Couldn't read file %s, error %d", name, errno);
      return false;
    }
    EVP_DigestUpdate(ctx.get(), chunk.data(), got);
    n -= got;
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return true;
}

bool sha256OfFileStart(FILE *file, uint64_t n, ByteVec &digest, const char *name)
{
  // The zip functions arrive here with the position at the end of the file, after reading its
  // tail, so it has to be set back first.
  if (fseeko(file, 0, SEEK_SET) != 0)
  {
    logdbg("Couldn't set file pos in %s, error %d", name, errno);
    return false;
  }
  return sha256OfFileRange(file, n, digest, name);
}

bool verifyRsaSha256(const ByteVec &signature, const ByteVec &digest, const char *publicKeyPem)
{
  // The oldest queued error is the one reported, so one left by an earlier operation would be
  // logged as the reason for this failure.
  ERR_clear_error();
  if (rsaVerify(signature, digest, publicKeyPem))
  {
    logdbg("Sign match");
    return true;
  }
  OpenSslError e = takeOpenSslError();
  logdbg("Couldn't verify sign, error %u %s", e.code, e.text);
  return false;
}

bool verifyZipSignature(const ByteVec &signature, const ByteVec &digest, const char *name)
{
  ERR_clear_error();
  if (rsaVerify(signature, digest, ZIPSIGN_PUBLIC_KEY_PEM))
  {
    logdbg("%s sign match", name);
    return true;
  }
  OpenSslError e = takeOpenSslError();
  logdbg("Couldn't verify %s, OpenSSL error %u %s", name, e.code, e.text);
  return false;
}

// --- Manifests ---------------------------------------------------------------------

namespace
{
// bencodeValueEnd calls itself for each nested list or dictionary, and one byte is enough to open
// a level, so the limit keeps the stack use bounded.
const int BENCODE_MAX_DEPTH = 256;

// The end of the bencoded value at pos, or 0 when it is malformed or runs past size.
// For a byte string, *strStart/*strLen (when given) locate its bytes.
size_t bencodeValueEnd(const uint8_t *d, size_t size, size_t pos, int depth, size_t *strStart = nullptr, size_t *strLen = nullptr)
{
  // A real end lies after pos, so 0 is free to mean failure.
  if (pos >= size || depth > BENCODE_MAX_DEPTH)
    return 0;
  uint8_t c = d[pos];
  if (c == 'i')
  {
    size_t i = pos + 1;
    if (i < size && d[i] == '-')
      i++;
    size_t digits = i;
    while (i < size && d[i] >= '0' && d[i] <= '9')
      i++;
    // At least one digit must stand between the "i" (or the minus sign) and the closing "e":
    // "i-5e" passes, "ie" and "i-e" do not.
    if (i == digits || i >= size || d[i] != 'e')
      return 0;
    return i + 1;
  }
  if (c == 'l' || c == 'd')
  {
    size_t i = pos + 1;
    while (i < size && d[i] != 'e')
    {
      // Tested ahead of the recursive call, which would accept a number, list or dictionary as a
      // key too.
      if (c == 'd' && (d[i] < '0' || d[i] > '9'))
        return 0; // keys are byte strings
      // The string outputs are not handed down, so they describe just the value the caller asked
      // for. For a value that is no string they stay untouched.
      i = bencodeValueEnd(d, size, i, depth + 1);
      if (!i)
        return 0;
      if (c == 'd')
      {
        i = bencodeValueEnd(d, size, i, depth + 1);
        if (!i)
          return 0;
      }
    }
    // Reaching size means that the closing "e" is missing. An empty "le" or "de" is accepted.
    return i < size ? i + 1 : 0;
  }
  if (c >= '0' && c <= '9')
  {
    uint64_t len = 0;
    size_t i = pos;
    while (i < size && d[i] >= '0' && d[i] <= '9')
    {
      len = len * 10 + (d[i] - '0');
      // Stopping as soon as the length exceeds the input keeps a long run of digits from
      // overflowing the 64-bit value.
      if (len > size)
        return 0;
      i++;
    }
    // The remaining space is found by subtraction, since adding len to i could wrap; i < size is
    // tested first so that the subtraction cannot. For "4:sign" at position 0, i is 1, the string
    // starts at 2 and the end is 6.
    if (i >= size || d[i] != ':' || len > size - i - 1)
      return 0;
    if (strStart)
      *strStart = i + 1;
    if (strLen)
      *strLen = size_t(len);
    return i + 1 + size_t(len);
  }
  return 0;
}
} // namespace

// A raw search for "4:sign" would also strip such bytes from inside lists, nested
// dictionaries or piece hashes, so that content could be added to a signed manifest
// without breaking its signature. The manifest is parsed instead, and exactly the one
// top-level "sign" entry is taken out.
bool verifyKepSignature(ByteVec &manifest, const char *publicKeyPem)
{
  // "d4:sign" alone takes 7 bytes, so anything shorter cannot hold a signature. This also makes
  // reading d[0] valid.
  if (manifest.size() < 7)
    return false;
  const uint8_t *d = manifest.data();
  const size_t size = manifest.size();
  bool broken = d[0] != 'd';
  size_t entryStart = 0, entryEnd = 0, sigStart = 0, sigLen = 0;
  int signEntries = 0;
  size_t i = 1;
  while (!broken && i < size && d[i] != 'e')
  {
    size_t keyStart = 0, keyLen = 0;
    // Keys must be byte strings, and bencodeValueEnd would accept any type, so the first digit is
    // tested here. Depth 1 counts the outer dictionary.
    size_t keyEnd = d[i] >= '0' && d[i] <= '9' ? bencodeValueEnd(d, size, i, 1, &keyStart, &keyLen) : 0;
    if (!keyEnd)
    {
      broken = true;
      break;
    }
    bool isSign = keyLen == 4 && memcmp(d + keyStart, "sign", 4) == 0;
    size_t vStart = 0, vLen = 0;
    size_t valueEnd = bencodeValueEnd(d, size, keyEnd, 1, &vStart, &vLen);
    if (!valueEnd)
    {
      broken = true;
      break;
    }
    if (isSign)
    {
      signEntries++;
      // The signature must be a single, non-empty byte string. A second "sign" entry breaks the
      // manifest, because just one is cut out and it would be unclear which one counts.
      if (d[keyEnd] < '0' || d[keyEnd] > '9' || vLen == 0 || signEntries > 1)
      {
        broken = true;
        break;
      }
      // The cut runs from the key's length prefix to the end of the value, so that what remains is
      // again a complete dictionary.
      entryStart = i;
      entryEnd = valueEnd;
      sigStart = vStart;
      sigLen = vLen;
    }
    i = valueEnd;
  }
  // The loop must have stopped on the closing "e", and that must be the last byte; otherwise some
  // bytes would lie outside the parsed dictionary.
  if (!broken && (i >= size || i + 1 != size))
    broken = true; // unterminated, or bytes after the dictionary
  if (broken)
  {
    logdbg("Broken .kep file, sign can't be checked");
    return false;
  }
  if (!signEntries)
  {
    logdbg("No sign found in .kep file");
    return false;
  }
  // Copied before the erase, which moves the bytes that d and sigStart refer to.
  ByteVec signature(d + sigStart, d + sigStart + sigLen);
  // "d1:ai1e4:sign3:xyze" loses bytes 7 to 17 and is hashed as "d1:ai1ee". The caller's buffer
  // stays without the entry whatever the verification says, so a second call on it finds no
  // signature.
  manifest.erase(manifest.begin() + ptrdiff_t(entryStart), manifest.begin() + ptrdiff_t(entryEnd));
  ByteVec digest;
  sha256OfBuffer(manifest, digest);
  return verifyRsaSha256(signature, digest, publicKeyPem);
}

bool checkKepSignature(const KePath &path, const char *publicKeyPem)
{
  ByteVec bytes;
  if (!ke_read_file(path, bytes))
    return false;
  return verifyKepSignature(bytes, publicKeyPem);
}

// --- Zip archives ------------------------------------------------------------------

bool findZipComment(const uint8_t *tail, size_t tailSize, int64_t &commentLengthOffset, ByteVec *comment, int64_t tailOffset)
{
  // Position 0 is not searched, so at least one byte must precede the 22-byte record.
  if (tailSize < ZIP_END_RECORD_SIZE + 1)
    return false;
  // Goes backwards from the last place where a whole record fits, which also keeps tail[p + 3] in
  // range. Ending at 1 stops the unsigned p from wrapping below zero.
  for (size_t p = tailSize - ZIP_END_RECORD_SIZE; p >= 1; p--)
  {
    if (tail[p] == 'P' && tail[p + 1] == 'K' && tail[p + 2] == 5 && tail[p + 3] == 6)
    {
      // The two-byte comment length is at offset 20 of the record, and tailOffset turns the
      // position into one in the whole file. In a 1000-byte archive with a 10-byte comment the
      // record starts at 968, the length field at 988 and the comment at 990.
      commentLengthOffset = tailOffset + int64_t(p) + 20;
      // The comment is taken up to the end of the tail, so the tail must reach the end of the
      // archive.
      if (comment)
        comment->assign(tail + p + ZIP_END_RECORD_SIZE, tail + tailSize);
      return true;
    }
  }
  logdbg("Couldn't find comment position in .zip");
  return false;
}

bool findZipCommentAt0(const ByteVec &archive, int64_t &commentLengthOffset, ByteVec *comment)
{
  return findZipComment(archive.data(), archive.size(), commentLengthOffset, comment, 0);
}

bool readZipComment(FILE *file, int64_t &commentLengthOffset, const char *name, ByteVec *comment)
{
  if (fseeko(file, 0, SEEK_END) != 0)
  {
    logdbg("Couldn't set file pos in %s, error %d", name, errno);
    return false;
  }
  int64_t size = ftello(file);
  if (size < 0)
  {
    logdbg("Couldn't get file %s size, error %d", name, errno);
    return false;
  }
  if (size <= int64_t(ZIP_END_RECORD_SIZE))
  {
    logdbg("File %s size too small", name);
    return false;
  }
  // A 100000-byte file is read from 34442 on; one of up to 65558 bytes is read whole.
  size_t tailSize = size_t(size < int64_t(ZIP_TAIL_MAX) ? size : int64_t(ZIP_TAIL_MAX));
  if (fseeko(file, size - int64_t(tailSize), SEEK_SET) != 0)
  {
    logdbg("Couldn't set file pos in %s, error %d", name, errno);
    return false;
  }
  ByteVec tail(tailSize);
  if (fread(tail.data(), 1, tailSize, file) != tailSize)
  {
    logdbg("Couldn't read file %s, error %d", name, errno);
    return false;
  }
  if (!findZipComment(tail.data(), tailSize, commentLengthOffset, comment, size - int64_t(tailSize)))
  {
    logdbg(".zip file %s seems invalid", name);
    return false;
  }
  return true;
}

bool parseZipSign(const ByteVec &comment, ByteVec &signature, const char *name)
{
  const size_t prefix = sizeof(ZIPSIGN_PREFIX) - 1;
  // The prefix alone is refused too: at least one character must follow it. The test also ensures
  // that memcmp has enough bytes to read.
  if (comment.size() <= prefix)
  {
    logdbg("Couldn't verify %s: sign too short", name);
    return false;
  }
  if (memcmp(comment.data(), ZIPSIGN_PREFIX, prefix) != 0)
  {
    logdbg("Couldn't verify %s: unexpected sign form", name);
    return false;
  }
  // The text is not null-terminated, so its length n goes with it to each base64 call.
  const char *text = reinterpret_cast<const char *>(comment.data()) + prefix;
  size_t n = comment.size() - prefix;
  if (!base64Validate(text, n))
  {
    logdbg("Couldn't verify %s: invalid sign", name);
    return false;
  }
  signature.resize(base64DecodedSize(text, n));
  base64Decode(text, n, signature.data(), signature.size());
  return true;
}

bool verifyZipFile(const KePath &path)
{
  std::unique_ptr<FILE, FileClose> file(fopen(path.c_str(), "rb"));
  if (!file)
  {
    logdbg("Couldn't open file %s, error %d", path.c_str(), errno);
    return false;
  }
  int64_t offset = 0;
  ByteVec comment, signature, digest;
  // The comment must be found and parsed before anything is hashed, so an unsigned archive is
  // refused without reading it in full.
  if (!readZipComment(file.get(), offset, path.c_str(), &comment) || !parseZipSign(comment, signature, path.c_str()))
    return false;
  if (!sha256OfFileStart(file.get(), uint64_t(offset), digest, path.c_str()))
    return false;
  return verifyZipSignature(signature, digest, path.c_str());
}

bool verifyZipBytes(const uint8_t *bytes, size_t size, const char *name)
{
  int64_t offset = 0;
  ByteVec comment, signature, digest;
  if (!findZipComment(bytes, size, offset, &comment, 0) || !parseZipSign(comment, signature, name))
    return false;
  // offset is the position of the comment length field, so it is also the number of bytes that the
  // signature covers.
  sha256OfRange(bytes, size_t(offset), digest);
  return verifyZipSignature(signature, digest, name);
}

bool verifyZipBuffer(const ByteVec &bytes)
{
  return verifyZipBytes(bytes.data(), bytes.size(), ".zip");
}

// --- Signer ------------------------------------------------------------------------

size_t writeZipSignComment(FILE *file, int64_t commentLengthOffset, const ByteVec &signature, const char *name)
{
  // Expects an end record at this offset and replaces its comment length and comment. Returns the
  // length of the new comment, or 0 on failure.
  if (fseeko(file, commentLengthOffset, SEEK_SET) != 0)
  {
    logdbg("Couldn't set file pos in %s, error %d", name, errno);
    return 0;
  }
  std::string comment(ZIPSIGN_PREFIX);
  size_t prefix = comment.size();
  // Sized with one spare byte for the encoder, then cut to the length it returns.
  comment.resize(prefix + base64EncodedSize(signature.size()) + 1);
  size_t n = base64Encode(signature.data(), signature.size(), &comment[prefix], comment.size() - prefix);
  comment.resize(prefix + n);
  // The zip length field is 16 bits, low byte first, so the comment may not exceed 65535 bytes.
  // With 344 base64 characters the comment has 352 bytes (0x160), written as 0x60, 0x01.
  const uint8_t len[2] = {uint8_t(comment.size() & 0xFF), uint8_t(comment.size() >> 8)};
  // The flush must come before ftruncate, which works on the descriptor and knows nothing of bytes
  // still in the stream's buffer.
  if (fwrite(len, 1, 2, file) != 2 || fwrite(comment.data(), 1, comment.size(), file) != comment.size() || fflush(file) != 0)
  {
    logdbg("Couldn't write .zip file %s, error %d", name, errno);
    return 0;
  }
  // Removes the rest of a longer old comment, which would otherwise remain behind the new one and
  // be read as part of it.
  if (ftruncate(fileno(file), commentLengthOffset + 2 + int64_t(comment.size())) != 0)
  {
    logdbg("Couldn't truncate %s after comment written", name);
    return 0;
  }
  return comment.size();
}

size_t signZipDigest(FILE *file, int64_t commentLengthOffset, const ByteVec &digest, const KePath &privateKeyPemPath,
                     const char *name)
{
  // The key is loaded and the signature made before the archive is written to, so a bad key leaves
  // the archive as it was.
  std::unique_ptr<FILE, FileClose> keyFile(fopen(privateKeyPemPath.c_str(), "rb"));
  if (!keyFile)
  {
    logdbg("Couldn't open file %s, error %d", privateKeyPemPath.c_str(), errno);
    return 0;
  }
  ERR_clear_error();
  PkeyPtr key(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
  ByteVec signature;
  bool ok = false;
  if (key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA)
  {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // This is the largest size a signature can have; EVP_PKEY_sign sets len to the real one, and
    // the vector is then cut to it.
    size_t len = size_t(EVP_PKEY_get_size(key.get()));
    signature.resize(len);
    // The padding and digest type must match those in rsaVerify, or the signature would not
    // verify.
    ok = ctx && EVP_PKEY_sign_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) > 0 &&
         EVP_PKEY_sign(ctx.get(), signature.data(), &len, digest.data(), digest.size()) > 0;
    signature.resize(len);
  }
  else if (key)
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
  if (!ok)
  {
    OpenSslError e = takeOpenSslError();
    logdbg("Couldn't verify %s, OpenSSL error %u %s", name, e.code, e.text);
    return 0;
  }
  return writeZipSignComment(file, commentLengthOffset, signature, name);
}

size_t signZipFile(const KePath &zipPath, const KePath &privateKeyPemPath)
{
  // "r+b" opens an existing file for reading and writing without emptying it, as its contents are
  // hashed first and then changed in place.
  std::unique_ptr<FILE, FileClose> file(fopen(zipPath.c_str(), "r+b"));
  if (!file)
  {
    logdbg("Couldn't open file %s, error %d", zipPath.c_str(), errno);
    return 0;
  }
  int64_t offset = 0;
  // An old comment's text is not needed, just its place. Signing a signed archive again hashes the
  // same bytes and replaces the signature.
  if (!readZipComment(file.get(), offset, zipPath.c_str(), nullptr))
  {
    logdbg("Couldn't find comment chunk in %s", zipPath.c_str());
    return 0;
  }
  ByteVec digest;
  if (!sha256OfFileStart(file.get(), uint64_t(offset), digest, zipPath.c_str()))
  {
    logdbg("Couldn't calculate hash from %s\n", zipPath.c_str());
    return 0;
  }
  return signZipDigest(file.get(), offset, digest, privateKeyPemPath, zipPath.c_str());
}
