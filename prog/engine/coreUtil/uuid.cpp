/*
 * Builds 16-byte version-7 UUIDs and converts them to and from text. Generation fills the whole
 * array with random bytes, then overwrites the first six with the wall clock in milliseconds and
 * forces the version and variant bits. Generating and parsing both work in a local array and copy
 * it out as the last step, so a failed call leaves the caller's bytes alone.
 */
#include "prog/engine/coreUtil/uuid.h"
#include "prog/engine/coreUtil/byteCodec.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "prog/engine/log/log.h"

namespace
{
constexpr const char *RANDOM_DEVICE = "/dev/urandom";
constexpr uint8_t UUID_VERSION_7 = 0x70;
constexpr uint8_t UUID_VARIANT_RFC = 0x80;
constexpr int UUID_TIME_BYTES = 6;
constexpr int UUID_DASH_POSITIONS[] = {8, 13, 18, 23};

// Reads n random bytes from the random device, opened for this call only. The
// device can fail to open (no descriptors left, sandboxed process); that is an
// error result here, never an exception, since script natives call this.
bool read_random_bytes(uint8_t *buf, size_t n)
{
  int fd = open(RANDOM_DEVICE, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    logerr("uuid: cannot open %s: %s", RANDOM_DEVICE, strerror(errno));
    return false;
  }
  size_t got = 0;
  while (got < n)
  {
    ssize_t r = read(fd, buf + got, n - got);
    // A signal can interrupt the read before a byte arrives, so that case tries again. A result of
    // 0 counts as an error, since the loop would otherwise never end.
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
    {
      logerr("uuid: cannot read %s: %s", RANDOM_DEVICE, r < 0 ? strerror(errno) : "end of file");
      close(fd);
      return false;
    }
    got += size_t(r);
  }
  close(fd);
  return true;
}

int64_t wall_clock_msec()
{
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t usec = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  return usec / 1000;
}

bool is_dash_position(int i)
{
  for (int pos : UUID_DASH_POSITIONS)
    if (i == pos)
      return true;
  return false;
}
} // namespace

bool uuid_generate_v7(uint8_t *out)
{
  uint8_t bytes[UUID_BYTES];
  if (!read_random_bytes(bytes, sizeof(bytes)))
    return false;

  uint64_t msec = uint64_t(wall_clock_msec());
  // Most significant byte first, so byte order follows time: 0x018F3A4B5C6D is stored as 01 8F 3A
  // 4B 5C 6D.
  for (int i = 0; i < UUID_TIME_BYTES; ++i)
    bytes[i] = uint8_t(msec >> (8 * (UUID_TIME_BYTES - 1 - i)));
  // The low four bits stay random: 0xAB becomes 0x7B.
  bytes[6] = (bytes[6] & 0x0F) | UUID_VERSION_7;
  bytes[8] = (bytes[8] & 0x3F) | UUID_VARIANT_RFC;

  memcpy(out, bytes, sizeof(bytes));
  return true;
}

int uuid_to_string(const uint8_t *u, char *buf, int size)
{
  if (size < UUID_TEXT_LENGTH + 1)
    return 0;
  snprintf(buf, size_t(size), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3],
           u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return UUID_TEXT_LENGTH;
}

bool uuid_from_string(const char *text, int length, uint8_t *out)
{
  if (!text || length != UUID_TEXT_LENGTH)
    return false;

  uint8_t bytes[UUID_BYTES];
  int nibbles = 0;
  for (int i = 0; i < UUID_TEXT_LENGTH; ++i)
  {
    if (is_dash_position(i))
    {
      if (text[i] != '-')
        return false;
      continue;
    }
    int v = bytecodec::hex_digit_value(text[i]);
    if (v < 0)
      return false;
    // The first digit of a pair assigns, which also initialises the byte, and the second is or-ed
    // in: "8f" gives 0x80, then 0x8F. The 32 digits fill all 16 bytes.
    if (nibbles % 2 == 0)
      bytes[nibbles / 2] = uint8_t(v << 4);
    else
      bytes[nibbles / 2] |= uint8_t(v);
    ++nibbles;
  }
  memcpy(out, bytes, sizeof(bytes));
  return true;
}
