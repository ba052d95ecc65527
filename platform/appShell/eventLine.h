// The text commands that drive the headless shell, one per line (a test or a script
// writes them into a FIFO):
//   key CODE CHARS [cmd|opt|shift|ctrl]...   a key press; CHARS is UTF-8 text, "U+XXXX"
//                                            for one code point, or "-" for none
//   keyup CODE                               a key release
//   flags CODE MASK                          a modifier change (MASK decimal or 0x hex)
//   click ID                                 a click on the page element with that id
//   html PATH                                the page's markup saved to PATH
//   menu TITLE                               the menu item with that title chosen
//   quit                                     the Quit key equivalent (Cmd-Q)
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

struct ShellCommand
{
  enum Kind
  {
    Key,
    KeyUp,
    Flags,
    Click,
    Html,
    Menu,
    Quit,
  };
  Kind kind = Quit;
  uint16_t keyCode = 0;
  std::u32string characters;
  uint32_t modifierFlags = 0;
  std::string text; // the element id, the path or the menu title
};

// False, with the reason in error, for an unknown command or a malformed argument.
// A trailing carriage return is ignored.
bool parse_shell_command(std::string_view line, ShellCommand &out, std::string &error);

// Reads lines from a FIFO without ever blocking: the reader stays open across writers,
// so a writer may come and go. Main thread.
class EventFifoReader
{
public:
  EventFifoReader() = default;
  ~EventFifoReader();
  EventFifoReader(const EventFifoReader &) = delete;
  EventFifoReader &operator=(const EventFifoReader &) = delete;

  // Opens an existing FIFO; false (errno kept) when it cannot be opened.
  bool open(const char *path);
  // Appends every complete line that has arrived to out; answers how many.
  int readLines(std::vector<std::string> &out);

private:
  int fd = -1;
  int keepAlive = -1; // our own writer, so the read side never sees an end of file
  std::string pending;
};
