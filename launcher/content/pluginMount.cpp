// Filling the file system from zip archives (on disk or in memory) and real folders,
// with the questions about unsigned archives and external folders.
#include "launcher/content/fileManager.h"
#include "launcher/content/signature.h"

#include "platform/alert/modalAlert.h"
#include "prog/engine/log/log.h"
#include "prog/engine/memory/memAlloc.h"
#include "updater/core/keFiles.h"
#include "updater/core/keFind.h"
#include "updater/core/keFolders.h"
#include "updater/core/keWatchdog.h"

#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <new>
#include <string>

#include <zip.h>

namespace
{
// An empty mount name is accepted and puts the files at the root, as keyFor shows; only null and
// ".links" are refused.
bool refusedMountName(const char *mountName)
{
  return !mountName || strcmp(mountName, ".links") == 0;
}

// With mount name "ui", the entry "a/b.txt" becomes "ui/a/b.txt"; with an empty one it stays
// "a/b.txt".
KePath keyFor(const KePath &mountName, const char *entryName)
{
  if (mountName.empty())
    return KePath(entryName);
  return KePath(mountName, entryName);
}

bool readArchive(const KePath &path, std::vector<uint8_t> &bytes)
{
  struct stat st;
  // The size is taken before reading, so an oversized file is refused without being loaded. A file
  // of exactly MOUNT_ARCHIVE_MAX bytes is still accepted.
  if (stat(path.c_str(), &st) != 0)
    return false;
  if (uint64_t(st.st_size) > MOUNT_ARCHIVE_MAX)
  {
    logdbg("File %s is too large to mount (%d MiB)", path.c_str(), int64_t(st.st_size >> 20));
    return false;
  }
  // Growing the vector can throw; the exception is turned into a refused mount so that it does not
  // reach the caller.
  try
  {
    return ke_read_file(path, bytes);
  }
  catch (const std::bad_alloc &)
  {
    logdbg("Not enough memory to mount %s", path.c_str());
    return false;
  }
}

// The stream of one zip entry, its buffer read into in place: no staging copy per entry.
class EntryStream final : public MemGeneralLoadCB
{
public:
  // No buffer (and size 0) when the heap has no room for `n` bytes.
  explicit EntryStream(size_t n)
  {
    if (n == 0)
      return;
    data = static_cast<const char *>(default_heap()->tryAlloc(n));
    if (data)
      size = int32_t(n);
  }
  // The base class exposes the data as const, but the memory comes from the heap and is writable,
  // so the cast is valid.
  char *buffer() { return const_cast<char *>(data); }
};

// Opens bytes the caller keeps alive during the call; null with the libzip error set.
zip_t *openBuffer(const std::vector<uint8_t> &bytes, zip_error_t &error, bool &sourceFailed)
{
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads from these bytes while entries are
  // extracted, so the vector must live until zip_discard.
  zip_source_t *source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  sourceFailed = !source;
  if (!source)
    return nullptr;
  // ZIP_CHECKCONS adds stricter consistency checks, so an archive whose headers disagree fails to
  // open.
  zip_t *archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  // A successful open hands the source over to the archive; after a failed one it still belongs to
  // this function and must be freed.
  if (!archive)
    zip_source_free(source);
  return archive;
}
} // namespace

// Reads the entries into a local list and passes it to addFiles in one call at the end. An entry
// that cannot be used is logged and left out without stopping the others. The archive stays open,
// and the caller discards it.
void FileManager::mountZipEntries(const KePath &mountName, zip *archive, KePathSet &mountedNames)
{
  zip_int64_t n = zip_get_num_entries(archive, 0);
  std::vector<NewFile> files;
  for (zip_int64_t i = 0; i < n; i++)
  {
    zip_stat_t st;
    zip_stat_init(&st);
    bool done = false;
    // libzip marks which fields it filled in, so name and size are used only when both bits are
    // set.
    if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) == 0 && (st.valid & ZIP_STAT_NAME) && (st.valid & ZIP_STAT_SIZE))
    {
      KePath key = keyFor(mountName, st.name);
      // An entry that climbs out would land on another mount's files once paths resolve.
      if (!KePath::staysBelow(st.name))
        logdbg("Skipped %s in .zip: its name leaves the mount folder", st.name);
      else if (st.size > MOUNT_ENTRY_MAX)
        logdbg("Couldn't read %s from .zip", key.c_str());
      else if (zip_file_t *entry = zip_fopen_index(archive, zip_uint64_t(i), 0))
      {
        NewFile f;
        // key is empty of meaning after this move, which is why the failure message in this branch
        // reads f.key.
        f.key = std::move(key);
        auto stream = std::make_unique<EntryStream>(size_t(st.size));
        // A failed allocation leaves the stream at size 0, which differs from st.size, so the read
        // is skipped and -1 leads to the failure message. An empty entry compares 0 with 0 and
        // goes on.
        bool allocated = uint64_t(stream->targetDataSize()) == st.size;
        zip_int64_t got = allocated ? zip_fread(entry, stream->buffer(), st.size) : -1;
        // The CRC is compared when the entry's end is read: one more read reaches it,
        // so a damaged entry is not mounted as good.
        uint8_t extra = 0;
        // The extra read must return 0: 1 would mean more data than the declared size, and -1 an
        // error such as a CRC mismatch. For an empty entry both reads return 0 and it is mounted.
        if (got >= 0 && zip_uint64_t(got) == st.size && zip_fread(entry, &extra, 1) == 0)
        {
          f.stream = std::move(stream);
          files.push_back(std::move(f));
          done = true;
        }
        else
          logdbg("Couldn't read %s from .zip", f.key.c_str());
        zip_fclose(entry);
      }
      else
        logdbg("Couldn't open %s in .zip", key.c_str());
    }
    // This also runs for entries already reported above, so one bad entry can leave two lines in
    // the log.
    if (!done)
      logdbg("Couldn't retrieve information about file #%d in .zip", int(i));
  }
  addFiles(files, &mountedNames);
}

bool mount_plugin_path(FileManager &fm, const char *mountName, const KePath &path, KePathSet &mountedNames, int kind)
{
  if (refusedMountName(mountName))
    return false;
  // A relative plugin path starts at the executable's folder, while mountFolder starts at the
  // current directory.
  KePath resolved = path.isAbsolute() ? path : KePath(ke_executable_path().parent(), path.str());
  if (!ke_file_exists(resolved))
  {
    logdbg("File %s doesn't exist", resolved.c_str());
    return false;
  }
  logdbg("Mounting %s...", resolved.c_str());
  // Read once: the bytes checked are the bytes mounted, whatever happens to the file.
  std::vector<uint8_t> bytes;
  if (!readArchive(resolved, bytes))
    return false;
  // The order of the tests matters, since each one runs only if those before it were false. Kind
  // 2, or requireSignedPlugins being off, skips both the signature check and the question; the
  // user is asked only after verification has failed.
  bool accepted = kind == 2 || !fm.requireSignedPlugins || verifyZipBytes(bytes.data(), bytes.size(), resolved.c_str()) ||
                  confirmUnsignedPlugin(fm, resolved, kind);
  if (!accepted)
    return false;
  zip_error_t error;
  bool sourceFailed = false;
  zip_t *archive = openBuffer(bytes, error, sourceFailed);
  if (!archive)
  {
    // The code is read before zip_error_fini, which releases what the error holds.
    logdbg("Couldn't open %s, error %d", resolved.c_str(), zip_error_code_zip(&error));
    zip_error_fini(&error);
    return false;
  }
  zip_error_fini(&error);
  fm.mountZipEntries(KePath(mountName), archive, mountedNames);
  // Closes the archive without writing anything back. It has to happen while bytes is still alive,
  // because the archive reads from it.
  zip_discard(archive);
  // True means that the archive was opened, not that each entry was mounted; skipped entries
  // appear only in the log.
  return true;
}

bool FileManager::mountPlugin(const char *mountName, const KePath &path, int kind)
{
  KePathSet names;
  return mount_plugin_path(*this, mountName, path, names, kind);
}

// Mounts an archive that is already in memory. Unlike mount_plugin_path, it never asks the user:
// when a signature is required and does not verify, the archive is simply refused.
bool FileManager::mountZipBuffer(const char *mountName, const std::vector<uint8_t> &bytes, bool checkSignature,
                                 KePathSet *mountedNames)
{
  if (refusedMountName(mountName) || bytes.empty())
    return false;
  if (bytes.size() > MOUNT_ARCHIVE_MAX)
  {
    logdbg("In-memory .zip file of %d MiB is too large to mount", int64_t(bytes.size() >> 20));
    return false;
  }
  zip_error_t error;
  bool sourceFailed = false;
  zip_t *archive = openBuffer(bytes, error, sourceFailed);
  if (!archive)
  {
    if (sourceFailed)
      logdbg("Couldn't create %u bytes len zip buffer, error %d (%s)", unsigned(bytes.size()), zip_error_code_zip(&error),
             zip_error_strerror(&error));
    else
      logdbg("Couldn't open in-memory %d bytes size .zip file, error %d (%s)", int64_t(bytes.size()), zip_error_code_zip(&error),
             zip_error_strerror(&error));
    zip_error_fini(&error);
    return false;
  }
  zip_error_fini(&error);
  // The archive is already open at this point, so a refusal has to discard it before returning.
  if (checkSignature && requireSignedPlugins && !verifyZipBuffer(bytes))
  {
    zip_discard(archive);
    return false;
  }
  // mountZipEntries needs a set to write to, so a local one serves callers that pass null.
  KePathSet names;
  mountZipEntries(KePath(mountName), archive, mountedNames ? *mountedNames : names);
  zip_discard(archive);
  return true;
}

// Walks the folder with its sub-folders and adds what it can read in one addFiles call. A file
// that cannot be read is skipped without a message.
void FileManager::mountFolderFiles(const KePath &mountName, const KePath &folder)
{
  KePathSet found = ke_find_files(folder, "*", true);
  std::vector<NewFile> files;
  for (const KePath &file : found)
  {
    NewFile f;
    std::vector<uint8_t> bytes;
    if (!ke_read_file(file, bytes))
      continue;
    f.stream = std::make_unique<MemGeneralLoadCB>(bytes.data(), int(bytes.size()));
    // The path below the folder is kept: /mods/ui/a.txt from /mods gives ui/a.txt, which under the
    // mount name "x" becomes x/ui/a.txt.
    KePath rel = file.relativeTo(folder);
    f.key = mountName.empty() ? rel : KePath(mountName, rel.str());
    files.push_back(std::move(f));
  }
  addFiles(files, nullptr);
}

bool FileManager::mountFolder(const char *mountName, const KePath &folder)
{
  if (refusedMountName(mountName))
    return false;
  KePath resolved = folder.isAbsolute() ? folder : KePath(ke_current_dir(), folder.str());
  if (!ke_file_exists(resolved))
  {
    logdbg("Couldn't mount folder %s, it doesn't exist", resolved.c_str());
    return false;
  }
  // The user is asked only when allowExternalFolders is off; a No ends the mount before any file
  // is read.
  if (!allowExternalFolders && !confirmExternalFolder(*this, resolved))
    return false;
  mountFolderFiles(KePath(mountName), resolved);
  return true;
}

// --- Questions ---------------------------------------------------------------------

void FileManager::pauseWatchdog()
{
  // A question may wait for an answer for any length of time, so the watchdog is disarmed
  // meanwhile. Pair each call with resumeWatchdog.
  if (watchdog)
    watchdog->armedEvent.reset();
}

void FileManager::resumeWatchdog()
{
  if (watchdog)
  {
    // The ping is set before arming, so the watchdog does not start again with only a ping from
    // before the question.
    watchdog->pingEvent.set();
    watchdog->armedEvent.set();
  }
}

// The button's index is the answer: 0 is Yes, 1 is No and 2 is Delete. Any other result leaves
// both flags false, which callers treat as No.
void showPluginQuestion(const char *text, bool withDelete, bool &yes, bool &deleteIt)
{
  ModalAlertRequest r;
  r.messageText = text;
  r.buttonCount = withDelete ? 3 : 2;
  r.buttons[0] = "Yes";
  r.buttons[1] = "No";
  r.buttons[2] = withDelete ? "Delete" : nullptr;
  // Return answers No; no key answers Yes.
  r.keyEquivalents[0] = "";
  r.keyEquivalents[1] = "\r";
  int pressed = modal_alert().runModal(r);
  yes = pressed == 0;
  deleteIt = withDelete && pressed == 2;
}

void showYesNoQuestion(const char *text, bool &yes)
{
  bool unused = false;
  showPluginQuestion(text, false, yes, unused);
}

// Answers whether to mount the archive. Only kind 1 offers Delete, and choosing it removes the
// file from disk and refuses the mount. Everything but Yes returns false.
bool confirmUnsignedPlugin(FileManager &fm, const KePath &path, int kind)
{
  // mount_plugin_path has already let kind 2 through, so this test matters for callers that come
  // here directly.
  if (kind == 2)
    return true;
  const std::string name = path.fileName().str();
  std::string text = "You are going to use unsigned plugin \n" + path.str() +
                     ".\nUnsigned plugins must be used with great care!\nUse this plugin only if you know its source and "
                     "purpose.\n";
  if (kind == 1)
    text += "If you don't know what is this file, choose Delete to remove it from disk.\n\n";
  text += "Are you really want to use " + name + "?";
  bool yes = false, deleteIt = false;
  fm.pauseWatchdog();
  showPluginQuestion(text.c_str(), kind == 1, yes, deleteIt);
  fm.resumeWatchdog();
  if (yes)
  {
    logdbg("User chose to mount %s", path.c_str());
    return true;
  }
  if (deleteIt)
  {
    logdbg("User chose to delete %s", path.c_str());
    // The result is not looked at, since the mount is refused whether or not the file could be
    // removed.
    ke_delete_file(path);
    return false;
  }
  logdbg("User chose to do not mount %s", path.c_str());
  return false;
}

// The answer is not stored, so each mountFolder call that gets this far asks again.
bool confirmExternalFolder(FileManager &fm, const KePath &folder)
{
  const std::string text = "You are going to include some external files from folder\n" + folder.str() +
                           ".\nThis is developer only feature and must be used with great care!\nInclude these files "
                           "only if you know their source and purpose.\n\nAre you really want to include external "
                           "files?";
  bool yes = false;
  fm.pauseWatchdog();
  showYesNoQuestion(text.c_str(), yes);
  fm.resumeWatchdog();
  return yes;
}
