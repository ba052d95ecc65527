// "b64://<base64>[.ext]" names carry a file's bytes in the name itself.
#pragma once

#include <stdint.h>

// The base64 text of a name after "b64://": up to the first '.' or the end.
int32_t b64_name_text_len(const char *text);
// The file size the text stands for: 3 bytes per whole group of 4 characters, less 1 for
// a final '=' and 2 for a final "==", never below 0.
int32_t b64_decoded_size(const char *text, int32_t len);
// Decodes the whole groups of 4 characters into out (3 bytes each; room for len / 4 * 3
// bytes). Characters outside the standard alphabet count as 0; 1-3 trailing characters
// are ignored.
void b64_decode_groups(const char *text, int32_t len, uint8_t *out);
