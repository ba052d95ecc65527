/*
 * Routes "open", "explore" and "start" requests to the matching workspace call and logs any error
 * number it returns. The wide form checks the operation, converts its texts to UTF-8 and then goes
 * through the narrow form, so both share one set of rules.
 */
#include "prog/engine/osApiWrappers/shellExecute.h"

#include "platform/workspace/workspace.h"
#include "prog/engine/coreUtil/unicode.h"
#include "prog/engine/log/log.h"

#include <string.h>

#include <string>

namespace
{
constexpr int MAX_UTF8_BYTES_PER_CHAR = 4;

bool is_op(const char *op, const char *name)
{
  return op && strcmp(op, name) == 0;
}

void report_failure(const char *what, const char *target, int err)
{
  logerr("shell_execute: cannot %s '%s': %s", what, target ? target : "", strerror(err));
}

// A wide text as UTF-8; `ok` turns false when it cannot be converted.
std::string to_utf8(const wchar_t *text, bool &ok)
{
  if (!text)
    return {};
  const size_t len = wcslen(text);
  // Four bytes per character is the most UTF-8 needs, plus the final NUL: 5 characters reserve 21
  // bytes, and the resize below trims the unused rest.
  std::string out(len * MAX_UTF8_BYTES_PER_CHAR + 1, '\0');
  if (!wcs_to_utf8(text, out.data(), int(out.size())))
    ok = false;
  out.resize(strlen(out.c_str()));
  return out;
}
} // namespace

void shell_execute(const char *op, const char *file, const char *params, const char *dir, bool, int)
{
  if (!op || is_op(op, "open"))
  {
    if (const int err = workspace_open_url(file))
      report_failure("open", file, err);
    return;
  }
  if (is_op(op, "explore"))
  {
    if (const int err = workspace_open_folder(dir))
      report_failure("explore", dir, err);
    return;
  }
  if (is_op(op, "start"))
  {
    // Null `params` passes a count of 0, while an empty text still counts as one argument.
    const char *const args[] = {params};
    if (const int err = workspace_launch_program(file, args, params ? 1 : 0))
      report_failure("start", file, err);
    return;
  }
  logerr("unsupported: shell_execute(%s, %s, %s, %s)", op, file, params, dir);
}

void shell_execute_w(const wchar_t *op, const wchar_t *file, const wchar_t *params, const wchar_t *dir, bool force_sync,
                     int show_mode)
{
  const bool known = !op || wcscmp(op, L"open") == 0 || wcscmp(op, L"explore") == 0 || wcscmp(op, L"start") == 0;
  if (!known)
  {
    logerr("unsupported: shell_execute_w()");
    return;
  }
  bool ok = true;
  // All four conversions share `ok`, so one bad text rejects the whole request before anything is
  // started.
  const std::string op8 = to_utf8(op, ok), file8 = to_utf8(file, ok), params8 = to_utf8(params, ok), dir8 = to_utf8(dir, ok);
  if (!ok)
  {
    logerr("shell_execute_w: a text is not valid Unicode");
    return;
  }
  // Null has to stay null, because conversion turns it into empty text: an empty `op` would be
  // unsupported instead of meaning "open", and empty `params` would become an argument.
  shell_execute(op ? op8.c_str() : nullptr, file ? file8.c_str() : nullptr, params ? params8.c_str() : nullptr,
                dir ? dir8.c_str() : nullptr, force_sync, show_mode);
}
