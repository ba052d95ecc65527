// RSA signatures over SHA-256 (PKCS #1 v1.5) of the launcher's signed content: zip
// archives carry "zipsign:" and the base64 signature as their comment and are checked
// against the built-in public key; ".kep" manifests carry a top-level "sign" entry and
// are checked against a key the caller gives. Every check logs the first reason it
// fails at debug level and answers false; nothing throws. No shared state.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <vector>

class KePath;

using ByteVec = std::vector<uint8_t>;

// The public key compiled in (PEM, SubjectPublicKeyInfo, RSA).
const char *builtinZipPublicKey();

// Digests: the output becomes exactly 32 bytes.
void sha256OfBuffer(const ByteVec &bytes, ByteVec &digest);
void sha256OfRange(const void *data, size_t size, ByteVec &digest);
// The next n bytes of the file, read in 64 KiB chunks.
bool sha256OfFileRange(FILE *file, uint64_t n, ByteVec &digest, const char *name);
bool sha256OfFileStart(FILE *file, uint64_t n, ByteVec &digest, const char *name);

// "Sign match" or "Couldn't verify sign, error %u %s".
bool verifyRsaSha256(const ByteVec &signature, const ByteVec &digest, const char *publicKeyPem);
// The same against the built-in key, messages naming `name`.
bool verifyZipSignature(const ByteVec &signature, const ByteVec &digest, const char *name);

// Manifests. The signed data is the manifest without its one top-level "sign" entry;
// the entry is removed from the caller's bytes when it is found.
bool checkKepSignature(const KePath &path, const char *publicKeyPem);
bool verifyKepSignature(ByteVec &manifest, const char *publicKeyPem);

// Zip archives.
bool verifyZipFile(const KePath &path);
bool verifyZipBuffer(const ByteVec &bytes);
// The check of verifyZipBuffer over a span, its messages naming `name`.
bool verifyZipBytes(const uint8_t *bytes, size_t size, const char *name);
// commentLengthOffset: the file offset of the end record's comment-length field (the
// end of the signed range).
bool readZipComment(FILE *file, int64_t &commentLengthOffset, const char *name, ByteVec *comment);
bool findZipComment(const uint8_t *tail, size_t tailSize, int64_t &commentLengthOffset, ByteVec *comment, int64_t tailOffset);
bool findZipCommentAt0(const ByteVec &archive, int64_t &commentLengthOffset, ByteVec *comment);
bool parseZipSign(const ByteVec &comment, ByteVec &signature, const char *name);

// The signer: answers the comment's length, 0 on failure. The private key's PEM may be
// traditional or PKCS #8.
size_t signZipFile(const KePath &zipPath, const KePath &privateKeyPemPath);
size_t signZipDigest(FILE *file, int64_t commentLengthOffset, const ByteVec &digest, const KePath &privateKeyPemPath,
                     const char *name);
size_t writeZipSignComment(FILE *file, int64_t commentLengthOffset, const ByteVec &signature, const char *name);
