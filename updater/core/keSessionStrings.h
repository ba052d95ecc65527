// The session's string list: a copy of texts in a given order, handed out as an
// IKestrun2Strings that its holder releases.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "updater/core/ikestrun2Strings.h"

class KeSessionStrings final : public IKestrun2Strings
{
public:
  KeSessionStrings() = default;
  // Copies the texts of any ordered range (an ordered set keeps its order).
  template <typename It> KeSessionStrings(It first, It last) : texts(first, last) {}
  explicit KeSessionStrings(std::vector<std::string> texts) : texts(std::move(texts)) {}

  void release() override;
  uint32_t count() const override;
  const char *get(uint32_t index) const override;

private:
  ~KeSessionStrings() override = default;

  std::vector<std::string> texts;
};
