#include "prog/engine/startup/processTitle.h"

#include <string.h>

namespace
{
// Set once at start-up, before other threads exist.
struct TitleArea
{
  char *start = nullptr;
  size_t size = 0;     // bytes from start through the last string's terminator
  size_t titleLen = 0; // bytes of the current title, which may hold NULs of the original strings
};
TitleArea title_area;

// Extends the area over each string of the list that begins right at its end; false at the first
// one that does not, so the environment is only taken when every argument was.
bool extend_over(char *&end, char *const *list, int n)
{
  for (int i = 0; i < n; i++)
  {
    if (list[i] != end)
      return false;
    end += strlen(list[i]) + 1;
  }
  return true;
}
} // namespace

void process_title_take_area(int argc, char **argv, char *const *envp)
{
  title_area = TitleArea();
  if (argc <= 0 || !argv || !argv[0])
    return;
  char *end = argv[0];
  if (extend_over(end, argv, argc) && envp)
  {
    int envCount = 0;
    while (envp[envCount])
      envCount++;
    extend_over(end, envp, envCount);
  }
  title_area.start = argv[0];
  title_area.size = size_t(end - argv[0]);
  title_area.titleLen = title_area.size - 1;
  for (int i = 1; i < argc; i++)
    argv[i] = end - 1;
}

int ovs_set_process_title(const char *title)
{
  if (!title_area.start)
    return 0;
  if (!title)
    title = "";
  size_t len = strlen(title);
  if (len > title_area.size - 1)
    len = title_area.size - 1;
  memcpy(title_area.start, title, len);
  if (title_area.titleLen > len)
    memset(title_area.start + len, 0, title_area.titleLen - len);
  title_area.start[len] = '\0';
  title_area.titleLen = len;
  return int(len);
}

const char *ovs_get_process_title()
{
  return title_area.start ? title_area.start : "";
}
