// Decodes arbitrary text with the base64 codec (standard, URL-safe, into a buffer): the
// output never passes the computed size; a zero-free input encodes and decodes back to
// itself in both forms.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "prog/daruRoda/marlet/bindMarletEx/bindBase64.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string input(reinterpret_cast<const char *>(data), size);
  Base64Codec codec;
  codec.setText(input.c_str());
  const int64_t expected = codec.decodedSize();
  std::string buffer(size_t(expected), '\0');
  check(codec.decodeTo(buffer.data(), expected) <= expected);
  std::string out;
  codec.decode(out);
  check(int64_t(out.size()) <= expected && out.find('\0') == std::string::npos);
  Base64Codec url;
  url.setText(input.c_str());
  url.decodeUrl(out);

  const std::string zeroFree(input.c_str());
  Base64Codec encoder;
  check(encoder.encode(zeroFree.data(), int64_t(zeroFree.size())));
  Base64Codec decoder;
  decoder.setText(encoder.text());
  decoder.decode(out);
  check(out == zeroFree);
  check(encoder.encodeUrl(zeroFree.data(), int64_t(zeroFree.size())));
  decoder.setText(encoder.text());
  decoder.decodeUrl(out);
  check(out == zeroFree);
  return 0;
}
