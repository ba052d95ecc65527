// Texts at the HTML engine's boundary: the launcher keeps UTF-8, the engine takes and
// answers UTF-16LE, where characters beyond the basic plane are surrogate pairs (one
// emoji must not cost the whole text, as a UCS-2 conversion would). Used only where
// texts cross into or out of the engine.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

// A malformed UTF-8 sequence becomes U+FFFD and the conversion goes on after it.
std::u16string engineTextFromUtf8(std::string_view text);
// A lone surrogate becomes U+FFFD; a null text is empty.
std::string engineTextToUtf8(std::u16string_view text);
std::string engineTextToUtf8(const char16_t *text, size_t length);
// A zero-terminated engine text (null: empty).
std::string engineTextToUtf8(const char16_t *text);
