// For programs built with the leak checker: fontconfig keeps its font cache for the
// whole process in a form the checker takes for leaks. A program that uses the engine
// includes this once (in one of its own source files) so that only those are left out.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCITER_LEAK_CHECKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SCITER_LEAK_CHECKS 1
#endif

#ifdef SCITER_LEAK_CHECKS
extern "C" __attribute__((weak, used)) const char *__lsan_default_suppressions()
{
  return "leak:libfontconfig.so\n";
}
#endif
