/*
 * Answers a script call with one table of three slots: "files", "packs" and "size". A single pass
 * over the manifest fills the "files" array and, on the side, two maps keyed by tag; the maps are
 * then written out as the other two slots. The table is built on the VM stack, so each slot's key
 * goes on before its value, and each svm_create_slot call expects the owning table at -3.
 */
#include "launcher/content/project/kepListing.h"

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "launcher/content/project/contentProject.h"
#include "launcher/host/natives/nativeArgs.h"
#include "updater/core/keOwned.h"
#include "updater/downloader/kedKep.h"

using namespace nativeargs;

namespace
{
// The key under which the sizes of entries without any tag are summed; a tag of the
// same name shares it.
constexpr const char *UNTAGGED = "-";

// Slot setters for the table or array at the top of the stack.
void setText(SDVM *vm, const char *key, const char *value)
{
  svm_push_string(vm, key, -1);
  svm_push_string(vm, value ? value : "", -1);
  svm_create_slot(vm, -3, false);
}
void setInt(SDVM *vm, const char *key, int64_t value)
{
  svm_push_string(vm, key, -1);
  svm_push_int(vm, value);
  svm_create_slot(vm, -3, false);
}

// Pushes the table of one file entry.
void pushFileEntry(SDVM *vm, const IKestrun2KepFile &file)
{
  svm_create_table(vm);
  setText(vm, "path", file.getPath());
  setText(vm, "hash", file.getHash());
  setInt(vm, "size", file.getSize());
  setInt(vm, "status", file.getStatus());
  // An index of -1 means no zip section; the slot is then absent, so scripts must test for it.
  if (file.getZipIndex() != -1)
    setInt(vm, "zip_idx", file.getZipIndex());
}

int64_t getKepFiles(SDVM *vm)
{
  std::string folder, name;
  // The script passes the folder first, while the getProject hook takes the name first.
  if (!text(vm, 2, folder) || !text(vm, 3, name))
    return -1;
  ContentProject *(*getProject)(const std::string &, const std::string &) = contentHooks().getProject;
  ContentProject *project = getProject ? getProject(name, folder) : nullptr;
  KeOwned<IKestrun2Kep> kep(project ? project->getKep() : nullptr);
  // A missing hook, an unknown project and a project without a manifest all end here, and the
  // script gets null instead of a table.
  if (!kep)
  {
    svm_push_null(vm);
    return 1;
  }

  // Both maps in the byte order of their keys, as the scripts see them listed.
  std::map<std::string, std::vector<int32_t>> packFiles;
  std::map<std::string, uint64_t> packSizes;

  int32_t count = kep->getFileCount();
  svm_create_table(vm); // the result
  svm_push_string(vm, "files", -1);
  svm_create_array(vm, count);
  for (int32_t i = 0; i < count; i++)
  {
    // A null entry is skipped without shifting the rest: positions in "files" stay manifest
    // indices, which the lists in "packs" refer to.
    const IKestrun2KepFile *file = kep->getFile(uint32_t(i));
    if (!file)
      continue;
    uint64_t unpacked = uint64_t(file->getUnpackedSize());
    uint32_t tags = file->getTagCount();
    for (uint32_t j = 0; j < tags; j++)
      if (const char *tag = file->getTag(j))
      {
        packFiles[tag].push_back(i);
        // A file counts in full for each of its tags: 100 bytes tagged a and b add 100 to both, so
        // the pack sizes can sum to more than the project.
        packSizes[tag] += unpacked;
      }
    if (tags == 0)
      packSizes[UNTAGGED] += unpacked;
    svm_push_int(vm, i);
    pushFileEntry(vm, *file);
    svm_set_slot(vm, -3);
  }
  svm_create_slot(vm, -3, false);

  svm_push_string(vm, "packs", -1);
  svm_create_table(vm);
  for (const auto &[tag, indices] : packFiles)
  {
    svm_push_string(vm, tag.data(), int64_t(tag.size()));
    svm_create_array(vm, 0);
    for (int32_t index : indices)
    {
      // With the index on top, the array of this tag lies at -2.
      svm_push_int(vm, index);
      svm_append_to_array(vm, -2);
    }
    svm_create_slot(vm, -3, false);
  }
  svm_create_slot(vm, -3, false);

  svm_push_string(vm, "size", -1);
  svm_create_table(vm);
  for (const auto &[tag, indices] : packFiles)
    setInt(vm, tag.c_str(), int64_t(packSizes[tag]));
  auto untagged = packSizes.find(UNTAGGED);
  if (untagged != packSizes.end())
    setInt(vm, UNTAGGED, int64_t(untagged->second));
  svm_create_slot(vm, -3, false);
  return 1;
}
} // namespace

void registerKepListingNatives(SDVM *vm)
{
  addRootNative(vm, "getKepFiles", getKepFiles, 3);
}
