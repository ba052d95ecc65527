#include "prog/daruRoda/marlet/bindMarletEx/bindBase64.h"

#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/daruRoda/marlet/json/directJsonWriter.h"
#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/frameMemAlloc.h"
#include "prog/engine/memory/memAlloc.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdStream.h"

#include <string.h>

#include <algorithm>
#include <memory>

namespace
{
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters for every 12-bit half of a three-byte group: one lookup each.
struct EncodeTable
{
  char pairs[4096][2];
  explicit EncodeTable(const char *alphabet)
  {
    for (int i = 0; i < 4096; i++)
    {
      pairs[i][0] = alphabet[i >> 6];
      pairs[i][1] = alphabet[i & 63];
    }
  }
};
const EncodeTable encodeTable(ALPHABET);
const EncodeTable urlEncodeTable(URL_ALPHABET);

// Every byte's value in the alphabet (both the standard and the URL-safe characters); bit
// 0x80 marks what ends the input or is skipped (the zero byte, "=", space, line feed), so a
// group of four plain characters is told by one test of the four values or-ed together.
// Characters outside the alphabet count as 0.
constexpr uint8_t SPECIAL = 0x80;
struct DecodeTable
{
  uint8_t value[256] = {};
  DecodeTable()
  {
    value[0] = value[uint8_t('=')] = value[uint8_t(' ')] = value[uint8_t('\n')] = SPECIAL;
    for (int i = 0; i < 64; i++)
      value[uint8_t(ALPHABET[i])] = uint8_t(i);
    value[uint8_t('-')] = 62;
    value[uint8_t('_')] = 63;
  }
};
const DecodeTable decodeTable;

bool is_end(char c)
{
  return c == 0 || c == '=';
}

// The encoded length of count bytes: padded to whole groups, or (URL-safe) without "=".
int64_t encoded_length(int64_t count, bool url)
{
  return url ? count / 3 * 4 + (count % 3 ? count % 3 + 1 : 0) : (count + 2) / 3 * 4;
}

// Writes encoded_length(count, url) characters (no terminating zero).
void encode_into(const uint8_t *in, int64_t count, char *out, bool url)
{
  const EncodeTable &table = url ? urlEncodeTable : encodeTable;
  const char *alphabet = url ? URL_ALPHABET : ALPHABET;
  const int64_t whole = count / 3 * 3;
  char *o = out;
  for (int64_t i = 0; i < whole; i += 3, o += 4)
  {
    const uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    memcpy(o, table.pairs[group >> 12], 2);
    memcpy(o + 2, table.pairs[group & 0xFFF], 2);
  }
  const int64_t rest = count - whole;
  if (rest == 0)
    return;
  uint32_t group = uint32_t(in[whole]) << 16;
  if (rest > 1)
    group |= uint32_t(in[whole + 1]) << 8;
  const int chars = int(rest) + 1;
  for (int k = 0; k < chars; k++)
    *o++ = alphabet[(group >> (18 - 6 * k)) & 63];
  if (!url)
    for (int k = chars; k < 4; k++)
      *o++ = '=';
}

// The output size of a text of length l: (3L - 3P) / 4 with P trailing "=".
int64_t decoded_size(const char *text, int64_t l)
{
  int64_t p = 0;
  while (p < l && text[l - 1 - p] == '=')
    p++;
  return l == p ? 0 : (3 * l - 3 * p) / 4;
}

// Decodes the zero-terminated text into out, limit bytes at most; the bytes written.
int64_t decode_into(const char *p, uint8_t *out, int64_t limit)
{
  const uint8_t *value = decodeTable.value;
  int64_t written = 0;
  // Two groups of four plain characters decoded at once while six whole bytes fit, then
  // single groups; each test stops at the terminating zero before reading past it.
  while (written + 6 <= limit)
  {
    const uint32_t a = value[uint8_t(p[0])], b = value[uint8_t(p[1])], c = value[uint8_t(p[2])], d = value[uint8_t(p[3])];
    if ((a | b | c | d) & SPECIAL)
      break;
    const uint32_t e = value[uint8_t(p[4])], f = value[uint8_t(p[5])], g = value[uint8_t(p[6])], h = value[uint8_t(p[7])];
    if ((e | f | g | h) & SPECIAL)
      break;
    const uint64_t group = uint64_t(a << 18 | b << 12 | c << 6 | d) << 24 | (e << 18 | f << 12 | g << 6 | h);
    const uint8_t bytes[6] = {uint8_t(group >> 40), uint8_t(group >> 32), uint8_t(group >> 24),
                              uint8_t(group >> 16), uint8_t(group >> 8),  uint8_t(group)};
    memcpy(out + written, bytes, 6);
    written += 6;
    p += 8;
  }
  while (written + 3 <= limit)
  {
    const uint32_t a = value[uint8_t(p[0])], b = value[uint8_t(p[1])];
    if ((a | b) & SPECIAL)
      break;
    const uint32_t c = value[uint8_t(p[2])], d = value[uint8_t(p[3])];
    if ((c | d) & SPECIAL)
      break;
    const uint32_t group = a << 18 | b << 12 | c << 6 | d;
    out[written] = uint8_t(group >> 16);
    out[written + 1] = uint8_t(group >> 8);
    out[written + 2] = uint8_t(group);
    written += 3;
    p += 4;
  }
  bool ended = false;
  while (!ended)
  {
    uint32_t values[4] = {};
    int k = 0;
    while (k < 4)
    {
      if (is_end(*p))
      {
        ended = true;
        break;
      }
      if (*p == ' ' || *p == '\n')
      {
        p++;
        continue;
      }
      values[k++] = value[uint8_t(*p++)];
    }
    const uint32_t group = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    for (int i = 0; i < k - 1 && written < limit; i++)
      out[written++] = uint8_t(group >> (16 - 8 * i));
  }
  return written;
}
} // namespace

void Base64Codec::setText(const char *text)
{
  buffer.assign(text);
  len = int64_t(buffer.size());
}

bool Base64Codec::encode(const void *data, int64_t count)
{
  return encodeAs(data, count, false);
}

bool Base64Codec::encodeUrl(const void *data, int64_t count)
{
  return encodeAs(data, count, true);
}

bool Base64Codec::encodeAs(const void *data, int64_t count, bool url)
{
  if (count < 0 || count > MAX_LENGTH || (count * 4 + 12) / 3 + 2 > MAX_LENGTH)
    return false;
  buffer.resize(size_t(encoded_length(count, url)));
  encode_into(static_cast<const uint8_t *>(data), count, buffer.data(), url);
  len = int64_t(buffer.size()) + 1;
  return true;
}

int64_t Base64Codec::decodedSize() const
{
  return decoded_size(buffer.data(), int64_t(buffer.size()));
}

int64_t Base64Codec::decodeTo(void *buf, int64_t size) const
{
  // The held text is zero-terminated: the zero ends the input.
  return decode_into(buffer.c_str(), static_cast<uint8_t *>(buf), std::min(size, decodedSize()));
}

void Base64Codec::decode(std::string &out)
{
  out.assign(size_t(decodedSize()), '\0');
  out.resize(size_t(decodeTo(out.data(), int64_t(out.size()))));
  out.resize(strnlen(out.c_str(), out.size()));
}

void Base64Codec::decodeUrl(std::string &out)
{
  std::replace(buffer.begin(), buffer.end(), '-', '+');
  std::replace(buffer.begin(), buffer.end(), '_', '/');
  decode(out);
}

namespace
{
int64_t push_encoded(SDVM *vm, const void *data, int64_t count, bool url)
{
  Base64Codec codec;
  if (!(url ? codec.encodeUrl(data, count) : codec.encode(data, count)))
    return svm_raise_error(vm, bindmarlet::BASE64_TOO_LONG);
  svm_push_string(vm, codec.text(), codec.length() - 1);
  return 1;
}

// The string exports are raw natives so that an oversized result can raise; a non-string
// argument gets the binding layer's message. The argument counts up to its first zero byte,
// and the result is made straight from one working block (no zero-filled buffer, no copy
// between text holders): the texts can be tens of megabytes.
bool string_argument(SDVM *vm, const char *&text, int64_t &count)
{
  if (svm_get_type(vm, 2) != SDTYPE_STRING)
  {
    Sdbind::raise_wrong_argument_type(vm, 2, "string");
    return false;
  }
  int64_t size = 0;
  svm_get_string_with_length(vm, 2, &text, &size);
  if (size > Base64Codec::MAX_LENGTH / 2)
  {
    svm_raise_error(vm, bindmarlet::BASE64_TOO_LONG);
    return false;
  }
  const void *zero = memchr(text, 0, size_t(size));
  count = zero ? static_cast<const char *>(zero) - text : size;
  return true;
}

template <bool Url> int64_t native_encode_string(SDVM *vm)
{
  const char *text = nullptr;
  int64_t count = 0;
  if (!string_argument(vm, text, count))
    return -1;
  const int64_t length = encoded_length(count, Url);
  std::unique_ptr<char[]> out(new char[size_t(length) + 1]);
  encode_into(reinterpret_cast<const uint8_t *>(text), count, out.get(), Url);
  svm_push_string(vm, out.get(), length);
  return 1;
}

// Decoding takes both alphabets, so the URL-safe form decodes the same way. The input ends
// at its first zero byte (decoding stops there); the size from the whole string is never less
// than what that part decodes to, as its trailing "=" run lies past any zero. The result is
// cut at its first zero byte.
int64_t native_decode_string(SDVM *vm)
{
  if (svm_get_type(vm, 2) != SDTYPE_STRING)
  {
    Sdbind::raise_wrong_argument_type(vm, 2, "string");
    return -1;
  }
  const char *text = nullptr;
  int64_t size = 0;
  svm_get_string_with_length(vm, 2, &text, &size);
  if (size > Base64Codec::MAX_LENGTH / 2)
    return svm_raise_error(vm, bindmarlet::BASE64_TOO_LONG);
  const int64_t limit = decoded_size(text, size);
  std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(limit) + 1]);
  const int64_t written = decode_into(text, out.get(), limit);
  const void *zero = memchr(out.get(), 0, size_t(written));
  svm_push_string(vm, reinterpret_cast<const char *>(out.get()), zero ? static_cast<const uint8_t *>(zero) - out.get() : written);
  return 1;
}

int64_t native_encode_json(SDVM *vm)
{
  Sdbind::ObjectArg value(vm, 2);
  std::string text;
  marlet_to_json_string(value, false, text);
  return push_encoded(vm, text.data(), int64_t(text.size()), false);
}

int64_t native_encode_blk(SDVM *vm)
{
  DataBlock *blk = bindmarlet::get_datablock(vm, 2);
  if (!blk)
  {
    Sdbind::raise_wrong_argument_type(vm, 2, "DataBlock");
    return -1;
  }
  IMemAlloc *allocator = thread_frame_allocator();
  DynamicMemGeneralSaveCB stream(allocator ? allocator : default_heap(), 0, 4096);
  try
  {
    blk->saveToStream(stream);
  }
  catch (const IGenSave::SaveException &)
  {
    return svm_raise_error(vm, "Cannot write the block");
  }
  return push_encoded(vm, stream.data, stream.dataSize, false);
}

int64_t native_encode_blob(SDVM *vm)
{
  void *data = nullptr;
  if (svmstd_get_blob_data(vm, 2, &data) < 0)
    return svm_raise_error(vm, "Invalid blob");
  return push_encoded(vm, data, svmstd_get_blob_size(vm, 2), false);
}
} // namespace

bool bindmarlet::bind_base64(SdModules &modules)
{
  Sdbind::TableObject exports(modules.getVM());
  exports.bindNativeClosure("encodeString", native_encode_string<false>, 2, nullptr, nullptr);
  exports.bindNativeClosure("encodeUrlString", native_encode_string<true>, 2, nullptr, nullptr);
  exports.bindNativeClosure("decodeString", native_decode_string, 2, nullptr, nullptr);
  exports.bindNativeClosure("decodeUrlString", native_decode_string, 2, nullptr, nullptr);
  exports.bindNativeClosure("encodeJson", native_encode_json, 2, nullptr, nullptr);
  exports.bindNativeClosure("encodeBlk", native_encode_blk, 2, nullptr, nullptr);
  exports.bindNativeClosure("encodeBlob", native_encode_blob, 2, ".x", nullptr);
  return modules.addNativeModule("base64", exports);
}
