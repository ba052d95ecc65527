// The crash dump file: a new dump's id and the "<id>.dmp" file it is written to, with
// async-signal-safe calls only, so a signal handler can write it after a crash.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <ucontext.h>

// File layout. Integers are in the machine's byte order (little-endian on every target).
//
// Header, 112 bytes:
//   0  char[8]  magic "CRDUMP1\0"
//   8  u32      format version (1)
//   12 u32      flags: CRASH_DUMP_FLAG_REQUESTED, CRASH_DUMP_FLAG_THREAD_CONTEXT
//   16 i32      signal number; 0 for a dump written on request
//   20 i32      signal code (si_code); 0 without a signal
//   24 u64      fault address (si_addr); 0 without a signal
//   32 u32      process id
//   36 u32      thread id of the crashed or requesting thread
//   40 u32      number of sections that follow the header
//   44 u32      0
//   48 u64      time of writing, seconds since 1970
//   56 u64      0
//   64 char[48] dump id, NUL-padded
//
// Sections, one after another: u32 kind, u32 0, u64 payload size, payload.
//   kind 1 registers: u32 architecture (1 x86-64, 2 AArch64, 0 unknown), u32 count, then
//          count u64 values. x86-64: the kernel's general registers of the machine context
//          in its order (r8 .. r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip, eflags,
//          csgsfs, err, trapno, oldmask, cr2); AArch64: x0 .. x30, sp, pc, pstate.
//   kind 2 return addresses: payload size / 8 u64 values, the program counter first, then the
//          return address of each frame found by following the frame-pointer chain.
//   kind 3 memory map: the bytes of "/proc/self/maps" as read.
// Registers and return addresses are present only with CRASH_DUMP_FLAG_THREAD_CONTEXT.

inline constexpr char CRASH_DUMP_MAGIC[8] = {'C', 'R', 'D', 'U', 'M', 'P', '1', '\0'};
inline constexpr uint32_t CRASH_DUMP_VERSION = 1;
inline constexpr uint32_t CRASH_DUMP_HEADER_SIZE = 112;
inline constexpr uint32_t CRASH_DUMP_FLAG_REQUESTED = 1;
inline constexpr uint32_t CRASH_DUMP_FLAG_THREAD_CONTEXT = 2;
inline constexpr uint32_t CRASH_DUMP_SECTION_REGISTERS = 1;
inline constexpr uint32_t CRASH_DUMP_SECTION_RETURN_ADDRESSES = 2;
inline constexpr uint32_t CRASH_DUMP_SECTION_MEMORY_MAP = 3;
inline constexpr uint32_t CRASH_DUMP_ARCH_UNKNOWN = 0;
inline constexpr uint32_t CRASH_DUMP_ARCH_X86_64 = 1;
inline constexpr uint32_t CRASH_DUMP_ARCH_AARCH64 = 2;
inline constexpr const char *CRASH_DUMP_EXTENSION = ".dmp";

// Room for a dump id: 36 characters of UUID text and a NUL.
inline constexpr int CRASH_DUMP_ID_SIZE = 37;
// Longest dump folder the handler accepts, without the terminating NUL.
inline constexpr int CRASH_DUMP_MAX_FOLDER = 1023;

// What one dump records; signal info and context may each be null.
struct CrashDumpRequest
{
  int signal = 0;
  const siginfo_t *info = nullptr;
  const ucontext_t *context = nullptr;
  bool requested = false;
};

// Writes a new random (version 4) UUID as 36 lower-case characters and a NUL into id.
void crash_dump_new_id(char (&id)[CRASH_DUMP_ID_SIZE]);

// Writes "<folder>[/]<id>.dmp" into out; false when it does not fit.
bool crash_dump_file_path(const char *folder, const char *id, char *out, int out_size);

// Creates the file `path` (never replacing one) and writes the dump; false when the file
// cannot be created or a write fails (a partial file stays for what it holds).
bool crash_dump_write_file(const char *path, const char *id, const CrashDumpRequest &request);
