/*
 * Gives scripts file access, folder listings and program starting through three separately bound
 * modules. Scripts reach thin wrappers over the engine's file calls, or natives that read the VM
 * stack, where index 1 is the environment and the first argument sits at 2. Options come in a
 * table and are read by bool_option and string_option, which leave the stack top as they found it.
 * Reading or writing a whole file raises a script error on failure, while stat answers null and
 * find_files an empty array.
 */
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanFs.h"

#include "prog/daruRoda/marlet/sdbind/sdbindClass.h"
#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "prog/engine/ioSys/dirFind.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/fileNameList.h"
#include "prog/engine/ioSys/fileOps.h"
#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/ioSys/findFiles.h"
#include "prog/engine/ioSys/genStream.h"
#include "prog/engine/ioSys/namedMount.h"
#include "prog/engine/ioSys/vromfsLoad.h"
#include "prog/engine/osApiWrappers/shellExecute.h"
#include "script/stdlib/sdModules.h"

#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace
{
constexpr int FILE_BLOCK = 1 << 20;
// The sum of the four flags native_find_files reports: 0x10 + 0x04 + 0x02 + 0x01 = 0x17.
constexpr uint32_t FIND_ATTRIBUTES = 0x17;

// Puts path in place of the first %s. The format must contain one, else replace throws; percent
// signs in the path itself stay plain text, as nothing is formatted.
std::string with_path(const char *format, const char *path)
{
  std::string text(format);
  text.replace(text.find("%s"), 2, path);
  return text;
}

// --- option tables ---

// The slot's value pushed, or false (nothing pushed) when absent. The fs module honours
// delegates; the shell reads raw slots.
bool push_option(SDVM *vm, int64_t table, const char *key, bool raw)
{
  svm_push_string(vm, key, -1);
  // The callers restore the stack top either way.
  return (raw ? svm_get_slot_raw(vm, table) : svm_get_slot(vm, table)) >= 0;
}

// A missing slot gives def; a present one counts by its truth, so it need not be a bool.
bool bool_option(SDVM *vm, int64_t table, const char *key, bool def, bool raw = false)
{
  const int64_t top = svm_get_top(vm);
  if (!push_option(vm, table, key, raw))
  {
    svm_set_top(vm, top);
    return def;
  }
  int64_t truth = 0;
  svm_get_truth(vm, -1, &truth);
  svm_set_top(vm, top);
  return truth != 0;
}

// Anything but a string is treated like a missing slot and gives def. The text is copied before
// the stack top is restored, since afterwards the string may no longer be held.
std::string string_option(SDVM *vm, int64_t table, const char *key, const char *def, bool raw = false)
{
  const int64_t top = svm_get_top(vm);
  std::string value = def;
  if (push_option(vm, table, key, raw) && svm_get_type(vm, -1) == SDTYPE_STRING)
  {
    const char *text = nullptr;
    int64_t length = 0;
    svm_get_string_with_length(vm, -1, &text, &length);
    value.assign(text, size_t(length));
  }
  svm_set_top(vm, top);
  return value;
}

void append_string(SDVM *vm, const char *text)
{
  svm_push_string(vm, text ? text : "", -1);
  svm_append_to_array(vm, -2);
}

// --- bound operations ---

bool fs_file_exists(const char *path)
{
  return check_file_exists(path);
}
bool fs_dir_exists(const char *path)
{
  return check_dir_exists(path);
}
bool fs_mkdir(const char *path)
{
  return mkdir(path);
}
bool fs_mkpath(const char *path)
{
  return mkpath(path);
}
bool fs_remove_file(const char *path)
{
  return remove_file(path);
}
bool fs_remove_dirtree(const char *path)
{
  return remove_dirtree(path);
}
bool fs_copy_file(const char *from, const char *to)
{
  return copy_file(from, to);
}
bool fs_copy_folder(const char *from, const char *to)
{
  return copy_folder(from, to);
}
bool fs_move_folder(const char *from, const char *to)
{
  return move_folder(from, to);
}
bool fs_is_path_absolute(const char *path)
{
  // A path that starts with a percent sign counts as not absolute.
  if (path[0] == '%')
    return false;
  return (path[0] == '\\' && path[1] == '\\') || path[0] == '/' || strncmp(path, "asset://", 8) == 0;
}

// --- listings ---

// Folders on disk under root, depth-first pre-order.
void list_subfolders(FileNameList &list, const std::string &root, bool recursive)
{
  const std::string mask = root + "/*";
  FileFindData fd;
  if (!dir_find_first(mask.c_str(), DF_INCLUDE_FOLDERS | DF_NAMES_ONLY, &fd))
    return;
  std::vector<std::string> found;
  do
  {
    // The entries "." and ".." are left out; descending into them would never end.
    if ((fd.attr & FFA_FOLDER) && strcmp(fd.name, ".") != 0 && strcmp(fd.name, "..") != 0)
      found.push_back(root + "/" + fd.name);
  } while (dir_find_next(&fd));
  dir_find_close(&fd);
  // The search record is released before descending, so deep trees do not hold slots.
  for (const std::string &folder : found)
  {
    // A folder comes before its own subfolders: with a, a/b and c on disk, and a found before c,
    // the list is root/a, root/a/b, root/c.
    list.push(folder.c_str());
    if (recursive)
      list_subfolders(list, folder, true);
  }
}

int64_t fs_scan_folder(SDVM *vm, bool vromOnly)
{
  // The vrom variant fixes both sources and ignores the script's vromfs and realfs options; the
  // remaining options work alike for both natives.
  const bool vromfs = vromOnly ? true : bool_option(vm, 2, "vromfs", true);
  const bool realfs = vromOnly ? false : bool_option(vm, 2, "realfs", true);
  const bool recursive = bool_option(vm, 2, "recursive", true);
  const std::string root = string_option(vm, 2, "root", ".");
  const std::string suffix = string_option(vm, 2, "files_suffix", "");
  const bool directoriesOnly = bool_option(vm, 2, "directories_only", false);
  FileNameList list;
  // Listing directories looks at the disk only and ignores files_suffix; with realfs false neither
  // branch runs and the array stays empty.
  if (!directoriesOnly)
    find_files_in_folder(list, root.c_str(), suffix.c_str(), vromfs, realfs, recursive);
  else if (realfs)
    list_subfolders(list, root, recursive);
  Sdbind::ArrayObject result(vm, 0);
  result.push();
  for (uint32_t i = 0; i < list.count; i++)
    append_string(vm, list[i]);
  return 1;
}

int64_t native_scan_folder(SDVM *vm)
{
  return fs_scan_folder(vm, false);
}
int64_t native_scan_vrom_folder(SDVM *vm)
{
  return fs_scan_folder(vm, true);
}

int64_t native_find_files(SDVM *vm)
{
  const char *mask = nullptr;
  svm_get_string(vm, 2, &mask);
  // maxCount is counted down after each entry and the search stops when it reaches 0, so 3 gives
  // at most three entries. The default -1 and an explicit 0 go below zero at once and set no
  // limit. A float is cut to an integer, 2.9 to 2.
  int64_t maxCount = -1;
  if (svm_get_top(vm) >= 3)
  {
    const int64_t top = svm_get_top(vm);
    if (push_option(vm, 3, "maxCount", false))
    {
      const uint32_t type = svm_get_type(vm, -1);
      if (type == SDTYPE_INTEGER)
        svm_get_int(vm, -1, &maxCount);
      else if (type == SDTYPE_FLOAT)
      {
        float f = 0;
        svm_get_float(vm, -1, &f);
        maxCount = int64_t(f);
      }
    }
    svm_set_top(vm, top);
  }
  Sdbind::ArrayObject result(vm, 0);
  result.push();
  // An absolute index, because the pushes below shift the negative ones.
  const int64_t arrayIndex = svm_get_top(vm);
  FileFindData fd;
  if (!dir_find_first(mask, FIND_ATTRIBUTES, &fd))
    return 1;
  do
  {
    Sdbind::TableObject entry(vm);
    entry.setSlotString("name", fd.name);
    // The table has to be on the stack while svm_create_slot fills it; it is popped before the
    // setSlot calls, which work through entry, and pushed again to be appended.
    entry.push();
    const std::pair<const char *, uint32_t> flags[] = {
        {"isDirectory", 0x10}, {"isReadOnly", 0x01}, {"isHidden", 0x02}, {"isSystem", 0x04}};
    for (const auto &flag : flags)
    {
      svm_push_string(vm, flag.first, -1);
      svm_push_bool(vm, (fd.attr & flag.second) ? 1 : 0);
      svm_create_slot(vm, -3, false);
    }
    svm_pop(vm, 1);
    // Sizes are the file layer's signed 32 bits: they wrap from 2 GiB.
    if (!(fd.attr & FFA_FOLDER))
      entry.setSlotInt("size", fd.size);
    // A time of -1 leaves its slot out, so scripts must expect accessTime, modifyTime and
    // metadataTime to be missing.
    if (fd.atime != -1)
      entry.setSlotInt64("accessTime", fd.atime);
    if (fd.mtime != -1)
      entry.setSlotInt64("modifyTime", fd.mtime);
    if (fd.ctime != -1)
      entry.setSlotInt64("metadataTime", fd.ctime);
    entry.push();
    svm_append_to_array(vm, arrayIndex);
    if (--maxCount == 0)
      break;
  } while (dir_find_next(&fd));
  dir_find_close(&fd);
  return 1;
}

// --- whole files ---

// Read in blocks, not mapped: a file shrunk while mapped (downloads write beside the game
// files) would end the process with SIGBUS.
int64_t read_whole_file(SDVM *vm, int flags)
{
  const char *path = nullptr;
  svm_get_string(vm, 2, &path);
  FileHandle file = file_open(path, flags);
  if (!file)
    return svm_raise_error(vm, with_path("Failed to open file '%s'", path).c_str());
  std::string bytes;
  bool failed = false;
  std::vector<char> block(FILE_BLOCK);
  for (;;)
  {
    // A positive count is data, 0 the end of the file, a negative count a failure. A file of 2.5
    // MiB read in full blocks takes three reads with data (1, 1 and 0.5 MiB) and a fourth that
    // returns 0.
    const int got = file_read(file, block.data(), FILE_BLOCK);
    if (got < 0)
      failed = true;
    if (got <= 0)
      break;
    bytes.append(block.data(), size_t(got));
  }
  // Closed before the error is raised, so a failed read does not leave the file open.
  file_close(file);
  if (failed)
    return svm_raise_error(vm, with_path("Cannot 'mmap' content in file '%s'", path).c_str());
  // Pushed with its length, so NUL bytes within the file reach the script.
  svm_push_string(vm, bytes.data(), int64_t(bytes.size()));
  return 1;
}

int64_t native_read_text_from_file(SDVM *vm)
{
  return read_whole_file(vm, VF_READ);
}
int64_t native_read_text_from_file_on_disk(SDVM *vm)
{
  return read_whole_file(vm, VF_READ | VF_DISK_ONLY);
}

// Writes the text up to its first NUL. A write failing after the file was created (disk
// full) raises the same error as a failed creation instead of escaping as an exception.
int64_t native_write_text_to_file(SDVM *vm)
{
  const char *path = nullptr, *text = nullptr;
  svm_get_string(vm, 2, &path);
  svm_get_string(vm, 3, &text);
  // Missing parent folders are made only for a new file; an existing file already has them.
  if (!check_file_exists(path))
    mkpath(path);
  // Built once, ahead of the try block, as three failure paths share it.
  const std::string error = with_path("Cannot write text to file \"%s\"", path);
  try
  {
    FullFileSaveCB file(path);
    if (!file.fileHandle)
      return svm_raise_error(vm, error.c_str());
    file.write(text, int(strlen(text)));
    // Buffered bytes meet a full disk only when the stream is closed: check that result too.
    FileHandle handle = file.fileHandle;
    // Cleared in the stream so that it no longer refers to the handle closed on the next line.
    file.fileHandle = nullptr;
    if (file_close(handle) != 0)
      return svm_raise_error(vm, error.c_str());
  }
  catch (const IGenSave::SaveException &)
  {
    return svm_raise_error(vm, error.c_str());
  }
  svm_push_copy(vm, 3);
  return 1;
}

int64_t native_stat(SDVM *vm)
{
  const char *path = nullptr;
  svm_get_string(vm, 2, &path);
  FileStat st;
  if (file_stat(path, &st) != 0)
  {
    svm_push_null(vm);
    return 1;
  }
  Sdbind::TableObject table(vm);
  table.setSlotInt64("size", st.size);
  table.setSlotInt64("atime", st.atime);
  table.setSlotInt64("mtime", st.mtime);
  table.setSlotInt64("ctime", st.ctime);
  table.push();
  return 1;
}

int64_t native_resolve_mountpoint(SDVM *vm)
{
  const char *path = nullptr;
  svm_get_string(vm, 2, &path);
  const char *folder = "";
  const char *rest = resolve_named_mount_in_path(path, folder);
  // Folder and rest are joined without a separator; either one being null counts as empty.
  const std::string resolved = std::string(folder ? folder : "") + (rest ? rest : "");
  svm_push_string(vm, resolved.data(), int64_t(resolved.size()));
  return 1;
}

int64_t native_vromfs_dump_version(SDVM *vm)
{
  const char *path = nullptr;
  svm_get_string(vm, 2, &path);
  svm_push_int(vm, int64_t(read_vromfs_dump_version(path)));
  return 1;
}

// --- shell ---

std::wstring to_wide(const std::string &text)
{
  // One wide character per byte at most, plus the terminator, so the buffer cannot be too small.
  std::vector<wchar_t> out(text.size() + 1);
  mbstate_t state{};
  const char *src = text.c_str();
  const size_t n = mbsrtowcs(out.data(), &src, out.size(), &state);
  // Text that is not valid in the current C locale converts to an empty string.
  if (n == size_t(-1))
    return std::wstring();
  return std::wstring(out.data(), n);
}

// Runs what scripts ask for: opening and starting is the job (the engine never passes the
// texts through a shell).
int64_t native_shell_execute(SDVM *vm)
{
  const bool forceSync = bool_option(vm, 2, "force_sync", true, true);
  const bool hidden = bool_option(vm, 2, "hidden", false, true);
  const bool wide = bool_option(vm, 2, "convert_to_wide_string", false, true);
  const std::string cmd = string_option(vm, 2, "cmd", "open", true);
  const std::string file = string_option(vm, 2, "file", "", true);
  const std::string params = string_option(vm, 2, "params", "", true);
  const std::string dir = string_option(vm, 2, "dir", "", true);
  // The default is "open", so cmd is empty only when the script passes an empty string.
  if (cmd.empty())
    return svm_raise_error(vm, "cmd should be set!");
  // One of the two is enough: with dir alone the call goes on with an empty file.
  if (file.empty() && dir.empty())
    return svm_raise_error(vm, "file or/and dir should be set!");
  if (wide)
    shell_execute_w(to_wide(cmd).c_str(), to_wide(file).c_str(), to_wide(params).c_str(), to_wide(dir).c_str(), forceSync,
                    hidden ? 1 : 0);
  else
    shell_execute(cmd.c_str(), file.c_str(), params.c_str(), dir.c_str(), forceSync, hidden ? 1 : 0);
  svm_push_null(vm);
  return 1;
}
} // namespace

void bindmarlet::bind_orvan_fs(SdModules *modules)
{
  Sdbind::TableObject exports(modules->getVM());
  // The number after each function counts the environment too: 2 means one argument, 3 means two.
  // The -2 of find_files means at least one, which leaves its options table optional.
  Sdbind::bind_function(exports, "file_exists", fs_file_exists, 2);
  Sdbind::bind_function(exports, "dir_exists", fs_dir_exists, 2);
  Sdbind::bind_function(exports, "mkdir", fs_mkdir, 2);
  Sdbind::bind_function(exports, "mkpath", fs_mkpath, 2);
  Sdbind::bind_function(exports, "remove_file", fs_remove_file, 2);
  Sdbind::bind_function(exports, "remove_dirtree", fs_remove_dirtree, 2);
  Sdbind::bind_function(exports, "copy_file", fs_copy_file, 3);
  Sdbind::bind_function(exports, "copy_folder", fs_copy_folder, 3);
  Sdbind::bind_function(exports, "move_folder", fs_move_folder, 3);
  Sdbind::bind_function(exports, "is_path_absolute", fs_is_path_absolute, 2);
  exports.bindNativeClosure("scan_folder", native_scan_folder, 2, ".t", nullptr);
  exports.bindNativeClosure("find_files", native_find_files, -2, ".st", nullptr);
  exports.bindNativeClosure("read_text_from_file", native_read_text_from_file, 2, ".s", nullptr);
  exports.bindNativeClosure("read_text_from_file_on_disk", native_read_text_from_file_on_disk, 2, ".s", nullptr);
  exports.bindNativeClosure("write_text_to_file", native_write_text_to_file, 3, ".ss", nullptr);
  exports.bindNativeClosure("stat", native_stat, 2, ".s", nullptr);
  exports.bindNativeClosure("resolve_mountpoint", native_resolve_mountpoint, 2, ".s", nullptr);
  modules->addNativeModule("orvan.fs", exports);
}

void bindmarlet::bind_orvan_fs_vrom(SdModules *modules)
{
  Sdbind::TableObject exports(modules->getVM());
  exports.bindNativeClosure("scan_vrom_folder", native_scan_vrom_folder, 2, ".t", nullptr);
  exports.bindNativeClosure("get_vromfs_dump_version", native_vromfs_dump_version, 2, ".s", nullptr);
  modules->addNativeModule("orvan.fs.vrom", exports);
}

// Binding this module lets scripts start programs, so the host decides by this call whether they
// can.
void bindmarlet::bind_orvan_shell(SdModules *modules)
{
  Sdbind::TableObject exports(modules->getVM());
  exports.bindNativeClosure("shell_execute", native_shell_execute, 2, ".t", nullptr);
  modules->addNativeModule("orvan.shell", exports);
}
