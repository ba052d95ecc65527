// KedStrings, the downloader's list of texts handed to project callbacks (file lists),
// and IKestrun2String, one text object that a callback hands back.
#pragma once
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>
#include "updater/core/ikestrun2Strings.h"

class KedStrings final : public IKestrun2Strings
{
public:
  KedStrings() = default;
  explicit KedStrings(std::vector<std::string> texts) : texts(std::move(texts)) {}
  void release() override { delete this; }
  uint32_t count() const override { return uint32_t(texts.size()); }
  const char *get(uint32_t index) const override { return index < texts.size() ? texts[index].c_str() : nullptr; }
  void add(std::string text) { texts.push_back(std::move(text)); }
  bool empty() const { return texts.empty(); }
  const std::vector<std::string> &items() const { return texts; }

private:
  ~KedStrings() override = default;
  std::vector<std::string> texts;
};

// A text handed back across the interface; its receiver reads it and releases it.
class IKestrun2String
{
public:
  virtual void release() = 0;
  virtual uint32_t length() const = 0;
  virtual const char *text() const = 0;

protected:
  virtual ~IKestrun2String() = default;
};
