#include "prog/engine/ioSys/b64FileName.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "prog/engine/ioSys/fileHandle.h"
#include "testing/testUtil.h"

namespace
{
std::string unhex(const std::string &hex)
{
  std::string out;
  // Stops before an unpaired last digit, and an empty text gives no bytes.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string read_name(const std::string &name)
{
  FileHandle fp = file_open(name.c_str(), VF_READ);
  // A refused open gives a marker, so that it cannot pass for a file of no bytes.
  if (!fp)
    return "<null>";
  std::string out(size_t(file_length(fp)), '\0');
  int n = file_read(fp, out.data(), int(out.size()));
  file_close(fp);
  out.resize(size_t(n < 0 ? 0 : n));
  return out;
}

TEST(B64FileName, DecodesLikePythonBase64)
{
  // One line per case: the base64 text and the hex of its bytes, lengths 0..70 with
  // every byte value showing up.
  testutil::ProcessResult r = testutil::run_python(R"(
import base64, random
rnd = random.Random(7)
for n in list(range(0, 40)) + [64, 65, 66, 255, 256, 257]:
    data = bytes(rnd.randrange(256) for _ in range(n))
    print(base64.b64encode(data).decode(), data.hex())
print(base64.b64encode(bytes(range(256))).decode(), bytes(range(256)).hex())
)");
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  std::string b64, hex;
  int cases = 0;
  for (std::string line; std::getline(lines, line); cases++)
  {
    std::istringstream fields(line);
    // The empty case prints a line with only a space; extraction then fails and leaves the strings
    // alone, so without clearing they would keep the previous case's values.
    b64.clear();
    hex.clear();
    fields >> b64 >> hex;
    std::string expected = unhex(hex);
    EXPECT_EQ(read_name("b64://" + b64 + ".bin"), expected) << b64;
    FileStat st;
    ASSERT_EQ(file_stat(("b64://" + b64).c_str(), &st), 0);
    EXPECT_EQ(st.size, int64_t(expected.size())) << b64;
  }
  // Python prints 47 lines; the bound keeps the test from passing on empty or cut output.
  EXPECT_GT(cases, 40);
}

TEST(B64FileName, PartialGroupsAndPadding)
{
  struct Case
  {
    const char *text;
    int32_t size;
  } cases[] = {
      {"QUJD", 3}, {"QQ==", 1}, {"QUI=", 2}, {"QUJDR", 3}, {"QUJDRA", 3}, {"", 0}, {"=", 0}, {"==", 0}, {"A=", 0}, {"QUJD=", 2},
  };
  for (const Case &c : cases)
    EXPECT_EQ(b64_decoded_size(c.text, int32_t(strlen(c.text))), c.size) << c.text;
  // Six characters hold one whole group, "QUJD"; the "RA" behind it is dropped.
  EXPECT_EQ(read_name("b64://QUJDRA.txt"), "ABC");
  EXPECT_EQ(read_name("b64://=="), "");
  EXPECT_EQ(b64_name_text_len("QUJD.x.y"), 4);
  // Characters outside the alphabet count as 0.
  EXPECT_EQ(read_name("b64://Q!!!"), std::string("\x40\x00\x00", 3));
}

TEST(B64FileName, OnlyPlainReadOpensTheName)
{
  EXPECT_EQ(file_open("b64://QUJD", VF_READ | VF_WRITE), nullptr);
}
} // namespace
