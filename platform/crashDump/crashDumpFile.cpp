/*
 * Writes a dump as a fixed header followed by sections, using fixed-size stack buffers and a
 * DumpWriter that counts bytes and sections as they go out. crash_dump_write_file puts the header
 * first with a section count of zero, streams the sections, and stores the real count last. The
 * registers and return addresses come from the machine context and are left out without one; the
 * memory map needs none. The id and the path are made beforehand by crash_dump_new_id and
 * crash_dump_file_path, and the id is also copied into the header.
 */
#include "platform/crashDump/crashDumpFile.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// Everything here runs inside a signal handler after a crash: no allocation, no stdio, no
// locks; only system calls and plain memory copies.
namespace
{
constexpr int UUID_BYTES = 16;
const char *const HEX_DIGITS = bytecodec::HEX_LOWER;
constexpr const char *MEMORY_MAP_FILE = "/proc/self/maps";
// Includes the program counter, so 127 callers fit after it.
constexpr int MAX_RETURN_ADDRESSES = 128;
// A frame further than this above the previous one is taken as the end of a broken chain.
constexpr uint64_t MAX_FRAME_SIZE = 1u << 20;
constexpr int COPY_BUFFER_SIZE = 4096;
constexpr int SECTION_HEADER_SIZE = 16;
constexpr int ID_FIELD_OFFSET = 64;
// 64 + 48 = 112, so the id field ends exactly where the header does.
constexpr int ID_FIELD_SIZE = 48;

// Without the random device the id still has to differ between dumps of one process and
// between processes: mix the clock, the process id and a counter.
void fallback_random(uint8_t *out, int n)
{
  static uint64_t counter = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The process id starts at bit 40, clear of the nanoseconds, which need at most 30 bits. The
  // counter changes the seed even if the clock has not moved between two calls.
  uint64_t x = uint64_t(ts.tv_sec) * 1000000007u ^ uint64_t(ts.tv_nsec) ^ uint64_t(getpid()) << 40 ^ ++counter;
  for (int i = 0; i < n; i++)
  {
    // One SplitMix64 step per output byte: x advances by a fixed constant and the low eight bits
    // of a mixed copy are used.
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    out[i] = uint8_t(z ^ (z >> 31));
  }
}

// Appends to a descriptor that it neither owns nor closes. offset equals the file position only if
// the file was empty at the start. The first failure clears good for the rest of the writer's
// life.
class DumpWriter
{
public:
  explicit DumpWriter(int fd) : fd(fd) {}

  bool write(const void *data, size_t n)
  {
    const char *p = static_cast<const char *>(data);
    while (n > 0)
    {
      ssize_t done = ::write(fd, p, n);
      if (done < 0 && errno == EINTR)
        continue;
      // A short write goes round again with the remainder, but a result of 0 counts as failure, or
      // the loop could spin forever. With n == 0 nothing is written and the call succeeds, which
      // an empty section relies on.
      if (done <= 0)
        return failed();
      p += done;
      n -= size_t(done);
      offset += uint64_t(done);
    }
    return true;
  }

  bool sectionHeader(uint32_t kind, uint64_t size)
  {
    uint8_t h[SECTION_HEADER_SIZE] = {};
    bytecodec::store_le32(h, kind);
    bytecodec::store_le64(h + 8, size);
    // The caller must follow with exactly size bytes of payload, as nothing checks it.
    sections++;
    return write(h, sizeof(h));
  }

  // Rewrites a u64 already written at `at`.
  bool patch(uint64_t at, uint64_t value)
  {
    // pwrite leaves the file position alone, so later appends continue at the end and offset stays
    // right. On Linux this needs a descriptor opened without O_APPEND, which would send the bytes
    // to the end instead.
    if (pwrite(fd, &value, sizeof(value), off_t(at)) != ssize_t(sizeof(value)))
      return failed();
    return true;
  }

  uint64_t position() const { return offset; }
  uint32_t sectionCount() const { return sections; }
  bool ok() const { return good; }

private:
  bool failed()
  {
    good = false;
    return false;
  }

  int fd;
  uint64_t offset = 0;
  uint32_t sections = 0;
  bool good = true;
};

// Reads one word of our own memory without faulting on a bad address.
bool read_word(uint64_t address, uint64_t &out)
{
  iovec local{&out, sizeof(out)};
  iovec remote{reinterpret_cast<void *>(address), sizeof(out)};
  // The kernel does the copying, so a bad address comes back as an error or a short count rather
  // than as a second fault inside the handler.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(sizeof(out));
}

struct ThreadRegisters
{
  uint32_t arch = CRASH_DUMP_ARCH_UNKNOWN;
  uint32_t count = 0;
  // Room for either layout: 23 values on x86-64, 31 + 3 = 34 on AArch64.
  uint64_t values[40] = {};
  uint64_t pc = 0;
  uint64_t framePointer = 0;
};

ThreadRegisters registers_of(const ucontext_t *uc)
{
  // On any other architecture the defaults stay: no registers, and a zero pc and framePointer, so
  // return_addresses finds nothing.
  ThreadRegisters r;
#if defined(__x86_64__)
  r.arch = CRASH_DUMP_ARCH_X86_64;
  r.count = NGREG;
  for (int i = 0; i < NGREG; i++)
    r.values[i] = uint64_t(uc->uc_mcontext.gregs[i]);
  r.pc = uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
  r.framePointer = uint64_t(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  constexpr int GENERAL_REGISTERS = 31, FRAME_POINTER = 29;
  r.arch = CRASH_DUMP_ARCH_AARCH64;
  for (int i = 0; i < GENERAL_REGISTERS; i++)
    r.values[r.count++] = uc->uc_mcontext.regs[i];
  r.values[r.count++] = uc->uc_mcontext.sp;
  r.values[r.count++] = uc->uc_mcontext.pc;
  r.values[r.count++] = uc->uc_mcontext.pstate;
  r.pc = uc->uc_mcontext.pc;
  r.framePointer = uc->uc_mcontext.regs[FRAME_POINTER];
#else
  (void)uc;
#endif
  return r;
}

// The program counter and the return addresses along the frame-pointer chain: each frame
// holds the caller's frame pointer and then the return address. The chain ends at a null,
// misaligned, unreadable or non-ascending frame pointer.
int return_addresses(const ThreadRegisters &r, uint64_t *out)
{
  int n = 0;
  if (r.pc)
    out[n++] = r.pc;
  uint64_t fp = r.framePointer;
  while (n < MAX_RETURN_ADDRESSES && fp && fp % sizeof(uint64_t) == 0)
  {
    uint64_t next = 0, ret = 0;
    if (!read_word(fp, next) || !read_word(fp + sizeof(uint64_t), ret) || !ret)
      break;
    // Stored before next is judged, so the outermost frame, whose link is null, still contributes
    // its return address.
    out[n++] = ret;
    // Insisting on ascending addresses keeps a corrupt chain from looping. From 0x1000, a link to
    // 0x1040 is followed; one to 0x1000 or 0x0ff0 ends the walk.
    if (next <= fp || next - fp > MAX_FRAME_SIZE)
      break;
    fp = next;
  }
  return n;
}

bool write_thread_context(DumpWriter &w, const ucontext_t *uc)
{
  ThreadRegisters r = registers_of(uc);
  uint32_t head[2] = {r.arch, r.count};
  // The payload size covers the two head words too: 8 + 23 * 8 = 192 bytes on x86-64.
  if (!w.sectionHeader(CRASH_DUMP_SECTION_REGISTERS, sizeof(head) + uint64_t(r.count) * sizeof(uint64_t)) ||
      !w.write(head, sizeof(head)) || !w.write(r.values, r.count * sizeof(uint64_t)))
    return false;

  uint64_t addresses[MAX_RETURN_ADDRESSES];
  int n = return_addresses(r, addresses);
  return w.sectionHeader(CRASH_DUMP_SECTION_RETURN_ADDRESSES, uint64_t(n) * sizeof(uint64_t)) &&
         w.write(addresses, size_t(n) * sizeof(uint64_t));
}

// The map's size is known only after reading it, so the section size is patched afterwards.
bool write_memory_map(DumpWriter &w)
{
  int maps = open(MEMORY_MAP_FILE, O_RDONLY | O_CLOEXEC);
  if (maps < 0)
    return w.sectionHeader(CRASH_DUMP_SECTION_MEMORY_MAP, 0);
  // Taken before the section header goes out, since the size field lies 8 bytes into it. With no
  // thread sections the header ends at 112, so the size is at 120 and the payload starts at 128.
  uint64_t sizeAt = w.position() + 8;
  bool ok = w.sectionHeader(CRASH_DUMP_SECTION_MEMORY_MAP, 0);
  uint64_t start = w.position();
  char buf[COPY_BUFFER_SIZE];
  while (ok)
  {
    ssize_t n = read(maps, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    ok = w.write(buf, size_t(n));
  }
  close(maps);
  return ok && w.patch(sizeAt, w.position() - start);
}

void fill_header(uint8_t (&h)[CRASH_DUMP_HEADER_SIZE], const char *id, const CrashDumpRequest &request)
{
  // Also zeroes the section count, the reserved fields and the padding after the id, none of which
  // is set below.
  memset(h, 0, sizeof(h));
  memcpy(h, CRASH_DUMP_MAGIC, sizeof(CRASH_DUMP_MAGIC));
  bytecodec::store_le32(h + 8, CRASH_DUMP_VERSION);
  uint32_t flags = (request.requested ? CRASH_DUMP_FLAG_REQUESTED : 0) | (request.context ? CRASH_DUMP_FLAG_THREAD_CONTEXT : 0);
  bytecodec::store_le32(h + 12, flags);
  bytecodec::store_le32(h + 16, uint32_t(request.signal));
  if (request.info)
  {
    bytecodec::store_le32(h + 20, uint32_t(request.info->si_code));
    bytecodec::store_le64(h + 24, uint64_t(reinterpret_cast<uintptr_t>(request.info->si_addr)));
  }
  bytecodec::store_le32(h + 32, uint32_t(getpid()));
  bytecodec::store_le32(h + 36, uint32_t(syscall(SYS_gettid)));
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  bytecodec::store_le64(h + 48, uint64_t(now.tv_sec));
  // At most 47 characters are copied, so the field keeps a terminating NUL.
  size_t idLen = strnlen(id, ID_FIELD_SIZE - 1);
  memcpy(h + ID_FIELD_OFFSET, id, idLen);
}
} // namespace

void crash_dump_new_id(char (&id)[CRASH_DUMP_ID_SIZE])
{
  uint8_t b[UUID_BYTES];
  // GRND_NONBLOCK keeps a crashing process from waiting for the random pool; a short or failed
  // read has the whole buffer refilled.
  if (getrandom(b, sizeof(b), GRND_NONBLOCK) != ssize_t(sizeof(b)))
    fallback_random(b, sizeof(b));
  b[6] = uint8_t((b[6] & 0x0f) | 0x40); // version 4
  b[8] = uint8_t((b[8] & 0x3f) | 0x80); // RFC 4122 variant
  int at = 0;
  for (int i = 0; i < UUID_BYTES; i++)
  {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits: 32 + 4 = 36 characters, with
    // the NUL at index 36.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      id[at++] = '-';
    id[at++] = HEX_DIGITS[b[i] >> 4];
    id[at++] = HEX_DIGITS[b[i] & 15];
  }
  id[at] = '\0';
}

bool crash_dump_file_path(const char *folder, const char *id, char *out, int out_size)
{
  size_t folderLen = strlen(folder), idLen = strlen(id), extLen = strlen(CRASH_DUMP_EXTENSION);
  bool slash = folderLen > 0 && folder[folderLen - 1] != '/';
  size_t total = folderLen + (slash ? 1 : 0) + idLen + extLen;
  // Equality fails because the NUL needs a place: "/tmp" with a 36-character id takes 4 + 1 + 36 +
  // 4 = 45, so out_size must be at least 46.
  if (out_size <= 0 || total >= size_t(out_size))
    return false;
  char *p = out;
  memcpy(p, folder, folderLen);
  p += folderLen;
  if (slash)
    *p++ = '/';
  memcpy(p, id, idLen);
  p += idLen;
  memcpy(p, CRASH_DUMP_EXTENSION, extLen + 1);
  return true;
}

bool crash_dump_write_file(const char *path, const char *id, const CrashDumpRequest &request)
{
  constexpr mode_t DUMP_FILE_MODE = 0600;
  // O_EXCL makes an existing file an error.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, DUMP_FILE_MODE);
  if (fd < 0)
    return false;
  DumpWriter w(fd);
  uint8_t header[CRASH_DUMP_HEADER_SIZE];
  fill_header(header, id, request);
  bool ok = w.write(header, sizeof(header));
  if (ok && request.context)
    ok = write_thread_context(w, request.context);
  if (ok)
    ok = write_memory_map(w);
  constexpr uint64_t SECTION_COUNT_OFFSET = 40;
  uint32_t sections = w.sectionCount();
  // Written directly because patch stores eight bytes and this field has four. After an earlier
  // failure it is skipped and the count stays 0.
  ok = ok && pwrite(fd, &sections, sizeof(sections), off_t(SECTION_COUNT_OFFSET)) == ssize_t(sizeof(sections));
  // close stands first so that it runs even when ok is already false.
  ok = close(fd) == 0 && ok;
  return ok && w.ok();
}
