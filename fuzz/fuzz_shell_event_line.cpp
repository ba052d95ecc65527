// Takes arbitrary text as one line for the headless shell's driver: the parser never
// crashes, refuses with a reason, and what it accepts is a known command whose text
// argument came from the line.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/appShell/eventLine.h"

#define check(cond) ((cond) ? (void)0 : (fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #cond), abort()))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  const std::string line(reinterpret_cast<const char *>(data), size);
  ShellCommand command;
  std::string error;
  const bool ok = parse_shell_command(line, command, error);
  check(ok || !error.empty());
  if (!ok)
    return 0;
  check(command.kind >= ShellCommand::Key && command.kind <= ShellCommand::Quit);
  if (command.kind == ShellCommand::Click || command.kind == ShellCommand::Html || command.kind == ShellCommand::Menu)
    check(!command.text.empty() && line.find(command.text) != std::string::npos);
  for (char32_t c : command.characters)
    check(c <= 0x10FFFF);
  return 0;
}
