#include "prog/daruRoda/marlet/bindMarletEx/bindBase64.h"

#include "prog/daruRoda/marlet/bindMarletEx/sdbindClass.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindObject.h"
#include "prog/daruRoda/marlet/json/directJsonWriter.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/frameMemAlloc.h"
#include "prog/engine/memory/memAlloc.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdStream.h"

#include <string.h>

#include <algorithm>

namespace
{
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable
{
  uint8_t value[256] = {};
  // What ends the input or is skipped: the zero byte, "=", space and line feed.
  bool special[256] = {};
  DecodeTable()
  {
    special[0] = special[uint8_t('=')] = special[uint8_t(' ')] = special[uint8_t('\n')] = true;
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
} // namespace

void Base64Codec::setText(const char *text)
{
  buffer.assign(text);
  len = int64_t(buffer.size());
}

bool Base64Codec::encode(const void *data, int64_t count)
{
  const int64_t reserve = (count * 4 + 12) / 3 + 2;
  if (count < 0 || count > MAX_LENGTH || reserve > MAX_LENGTH)
    return false;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  buffer.clear();
  buffer.reserve(size_t(reserve));
  // Whole groups of three bytes written straight into the sized text; the tail below.
  const int64_t whole = count / 3 * 3;
  buffer.resize(size_t(whole / 3 * 4));
  char *o = buffer.data();
  for (int64_t i = 0; i < whole; i += 3, o += 4)
  {
    const uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    o[0] = ALPHABET[group >> 18];
    o[1] = ALPHABET[(group >> 12) & 63];
    o[2] = ALPHABET[(group >> 6) & 63];
    o[3] = ALPHABET[group & 63];
  }
  for (int64_t i = whole; i < count; i += 3)
  {
    const int n = int(std::min<int64_t>(3, count - i));
    uint32_t group = uint32_t(in[i]) << 16;
    if (n > 1)
      group |= uint32_t(in[i + 1]) << 8;
    if (n > 2)
      group |= in[i + 2];
    const int chars = (8 * n - 1) / 6 + 1;
    for (int k = 0; k < chars; k++)
      buffer.push_back(ALPHABET[(group >> (18 - 6 * k)) & 63]);
    for (int k = chars; k < 4; k++)
      buffer.push_back('=');
  }
  len = int64_t(buffer.size()) + 1;
  return true;
}

bool Base64Codec::encodeUrl(const void *data, int64_t count)
{
  if (!encode(data, count))
    return false;
  while (!buffer.empty() && buffer.back() == '=')
    buffer.pop_back();
  std::replace(buffer.begin(), buffer.end(), '+', '-');
  std::replace(buffer.begin(), buffer.end(), '/', '_');
  len = int64_t(buffer.size()) + 1;
  return true;
}

int64_t Base64Codec::decodedSize() const
{
  const int64_t l = int64_t(buffer.size());
  int64_t p = 0;
  while (p < l && buffer[size_t(l - 1 - p)] == '=')
    p++;
  return l == p ? 0 : (3 * l - 3 * p) / 4;
}

int64_t Base64Codec::decodeTo(void *buf, int64_t size) const
{
  uint8_t *out = static_cast<uint8_t *>(buf);
  const int64_t limit = std::min(size, decodedSize());
  const char *p = buffer.c_str(); // zero-terminated: the zero ends the input
  int64_t written = 0;
  bool ended = false;
  // Groups of four plain characters (no end, space or line feed among them) decoded at once
  // while three whole bytes fit; the checks stop at the terminating zero before reading on.
  while (written + 3 <= limit && !decodeTable.special[uint8_t(p[0])] && !decodeTable.special[uint8_t(p[1])] &&
         !decodeTable.special[uint8_t(p[2])] && !decodeTable.special[uint8_t(p[3])])
  {
    const uint32_t group = uint32_t(decodeTable.value[uint8_t(p[0])]) << 18 | uint32_t(decodeTable.value[uint8_t(p[1])]) << 12 |
                           uint32_t(decodeTable.value[uint8_t(p[2])]) << 6 | decodeTable.value[uint8_t(p[3])];
    out[written] = uint8_t(group >> 16);
    out[written + 1] = uint8_t(group >> 8);
    out[written + 2] = uint8_t(group);
    written += 3;
    p += 4;
  }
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
      values[k++] = decodeTable.value[uint8_t(*p++)];
    }
    const uint32_t group = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    for (int i = 0; i < k - 1 && written < limit; i++)
      out[written++] = uint8_t(group >> (16 - 8 * i));
  }
  return written;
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

// The encoded text by its known length (no second scan for its end); "" when refused.
std::string encoded_text(const Base64Codec &codec, bool ok)
{
  return ok && codec.length() > 0 ? std::string(codec.text(), size_t(codec.length() - 1)) : std::string();
}
std::string encode_string(const char *text)
{
  Base64Codec codec;
  const bool ok = codec.encode(text, int64_t(strlen(text)));
  return encoded_text(codec, ok);
}
std::string encode_url_string(const char *text)
{
  Base64Codec codec;
  const bool ok = codec.encodeUrl(text, int64_t(strlen(text)));
  return encoded_text(codec, ok);
}
std::string decode_string(const char *text)
{
  Base64Codec codec;
  codec.setText(text);
  std::string out;
  codec.decode(out);
  return out;
}
std::string decode_url_string(const char *text)
{
  Base64Codec codec;
  codec.setText(text);
  std::string out;
  codec.decodeUrl(out);
  return out;
}

// The string exports are raw natives so that an oversized result can raise; a non-string
// argument gets the binding layer's message.
template <std::string (*Convert)(const char *)> int64_t native_text(SDVM *vm)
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
  const std::string out = Convert(text);
  svm_push_string(vm, out.data(), int64_t(out.size()));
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
  exports.bindNativeClosure("encodeString", native_text<encode_string>, 2, nullptr, nullptr);
  exports.bindNativeClosure("encodeUrlString", native_text<encode_url_string>, 2, nullptr, nullptr);
  exports.bindNativeClosure("decodeString", native_text<decode_string>, 2, nullptr, nullptr);
  exports.bindNativeClosure("decodeUrlString", native_text<decode_url_string>, 2, nullptr, nullptr);
  exports.bindNativeClosure("encodeJson", native_encode_json, 2, nullptr, nullptr);
  exports.bindNativeClosure("encodeBlk", native_encode_blk, 2, nullptr, nullptr);
  exports.bindNativeClosure("encodeBlob", native_encode_blob, 2, ".x", nullptr);
  return modules.addNativeModule("base64", exports);
}
