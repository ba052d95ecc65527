// The native module "orvan.localize": localized texts with named placeholders and plural
// forms, line-break marking of Chinese and Japanese text, and the localization service's
// language and loading calls.
#pragma once

#include <string>

class SdModules;

namespace bindmarlet
{
// Registers "orvan.localize" in the manager's VM (a refused registration is ignored). Main
// thread.
void bind_orvan_localize(SdModules *modules);

// The text with a tab between two code points where a line may break. Never reads past the
// text: a bad lead byte or a cut sequence is taken as one byte.
std::string insert_cn_line_breaks(const std::string &text);
std::string insert_jp_line_breaks(const std::string &text);
} // namespace bindmarlet
