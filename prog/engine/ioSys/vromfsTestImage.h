// Test helper: builds an in-memory packed image (one block, directory turned into
// addresses) from names and contents, the way the loaders lay it out.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>

#include "prog/engine/ioSys/vromfsImage.h"

namespace vromfs_test
{
struct ImageDeleter
{
  void operator()(VromfsImage *img) const { free(img); }
};

// Names are sorted byte-wise as the image format requires. A pack image keeps offsets
// instead of addresses (the contents' lengths become the sizes, offsets count from 4096).
inline VromfsImage *make_image(const std::map<std::string, std::string> &files, bool pack = false)
{
  size_t count = files.size();
  size_t strings = 0;
  for (auto &f : files)
    strings += f.first.size() + 1 + f.second.size();
  size_t tables = count * (sizeof(char *) + sizeof(VromfsSpan));
  size_t total = offsetof(VromfsImage, dir) + sizeof(VromfsDirectory) + tables + strings + 16;
  auto *img = static_cast<VromfsImage *>(calloc(1, total));
  img->mtime = -1;
  img->precedence = 1;
  char *at = img->body() + sizeof(VromfsDirectory);
  img->dir.names = reinterpret_cast<const char **>(at);
  at += count * sizeof(char *);
  img->dir.spans = reinterpret_cast<VromfsSpan *>(at);
  at += count * sizeof(VromfsSpan);
  img->dir.nameCount = img->dir.spanCount = count;
  img->dir.packWord = pack ? 1 : 0;
  size_t i = 0;
  int64_t offset = 4096;
  for (auto &f : files)
  {
    memcpy(at, f.first.c_str(), f.first.size() + 1);
    img->dir.names[i] = at;
    at += f.first.size() + 1;
    if (pack)
    {
      img->dir.spans[i] = {reinterpret_cast<const char *>(offset), f.second.size()};
      offset += int64_t(f.second.size());
    }
    else
    {
      memcpy(at, f.second.data(), f.second.size());
      img->dir.spans[i] = {f.second.empty() ? reinterpret_cast<const char *>(1) : at, f.second.size()};
      at += f.second.size();
    }
    i++;
  }
  img->dir.dirEnd = uint32_t(at - img->body());
  return img;
}
} // namespace vromfs_test
