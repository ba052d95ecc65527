// The demo's DataBlock step: a settings file with its platform patch and a configuration
// override through the settings loader, a bounded dump of the result, and a broken text loaded
// the way the running launcher loads BLK (fatal switches cleared, a reporter in place).
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/ioSys/memStream.h"
#include "prog/engine/memory/memAlloc.h"
#include "prog/engine/startup/settings/loadSettings.h"
#include "prog/engine/startup/settings/settingsBlocks.h"

namespace
{
// A short write still closes the file, and the result of fclose counts as well, because buffered
// bytes may reach the disk, or fail to, only at that point.
bool write_text_file(const std::string &path, const char *text)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  const bool ok = fwrite(text, 1, strlen(text), f) == strlen(text);
  return fclose(f) == 0 && ok;
}

// Keeps its own copy of each message, so the texts can be printed after the reporter scope and the
// broken block are gone.
struct PrintingReporter : DataBlock::IErrorReporterPipe
{
  std::vector<std::string> texts;
  void reportError(const char *text, bool fatal) override { texts.push_back(std::string(fatal ? "[fatal] " : "") + text); }
};
} // namespace

bool run_blk_demo(const std::string &workDir)
{
  printf("DataBlock and settings:\n");
  const std::string settingsPath = workDir + "/settings.blk";
  const std::string configPath = workDir + "/config.blk";
  bool ok = write_text_file(settingsPath, "window{size:ip2=800,600; title:t=\"Sky Rend\"}\n"
                                          "graphics{quality:t=low; fps:i=30}\n"
                                          "__allowedConfigOverrides{graphics{quality:t=x; fps:i=0}}\n");
  // The call stands left of && so that the file is written even if an earlier step failed; the
  // other steps that update ok this way follow the same pattern.
  ok = write_text_file(workDir + "/settings.macosx.patch", "\"@override:window\"{\"@override:size\":ip2=1280,720}\n") && ok;
  ok = write_text_file(configPath, "graphics{quality:t=high}\n") && ok;

  // The launcher clears the four fatal switches: BLK problems are reported, never fatal.
  DataBlock::missingFileIsFatal = DataBlock::parseErrorIsFatal = DataBlock::typeConflictIsFatal =
    DataBlock::missingParamIsFatal = false;

  DataBlock configOverrides, cmdOverrides;
  ok = configOverrides.load(configPath.c_str()) && ok;
  // What "-config:graphics/fps:i=60" on the command line would give.
  ok = cmdOverrides.loadText("graphics{fps:i=60}", 18) && ok;
  // Three sources meet here. The base file says 800x600, low and 30; the patch gives 1280x720, the
  // configuration gives quality high, and the command line gives fps 60. The base file lists
  // quality and fps under __allowedConfigOverrides.
  ovs_load_settings_blk(cmdOverrides, settingsPath.c_str(), configOverrides, false, false, false);
  DataBlock *settings = ovs_get_settings();
  if (!settings)
    return false;
  const DataBlock *window = settings->getBlockByName("window");
  const DataBlock *graphics = settings->getBlockByName("graphics");
  // A missing block or parameter falls back to 0 or "?", values the check below rejects, so an
  // incomplete result ends as a failed demo and not as a null access.
  const IPoint2 size = window ? window->getIPoint2("size", IPoint2{0, 0}) : IPoint2{0, 0};
  const char *quality = graphics ? graphics->getStr("quality", "?") : "?";
  const int fps = graphics ? graphics->getInt("fps", 0) : 0;
  printf("  settings: window %dx%d (patched), quality %s, fps %d (overrides), path %s\n", size.x, size.y, quality, fps,
         settings->getStr("__settings_blk_path", "?"));
  // Each value tested differs from the one in the base file, so this passes only if the patch and
  // both overrides took effect.
  ok = ok && size.x == 1280 && strcmp(quality, "high") == 0 && fps == 60;

  DynamicMemGeneralSaveCB dump(default_heap(), 0, 4096);
  settings->printLimited(dump, 6, -1, 1);
  // The length comes from dataSize, so the dump needs no terminating zero, and an empty dump
  // prints as an empty string.
  printf("  dump (6 lines at most):\n%.*s", int(dump.dataSize), dump.data ? dump.data : "");

  PrintingReporter reporter;
  {
    DataBlock::ErrorReporterScope scope(&reporter);
    DataBlock broken;
    const char text[] = "good:i=1\nbad:i=twelve\n";
    const bool loaded = broken.loadText(text, strlen(text), "broken.blk");
    printf("  broken text: load %s, valid %d, kept good=%d\n", loaded ? "succeeded" : "failed", broken.isValid(),
           broken.getInt("good", -1));
    // The load must fail on "twelve", yet the parameter read before it must survive. The default
    // of -1 tells a lost value from the stored 1.
    ok = ok && !loaded && broken.getInt("good", -1) == 1;
  }
  for (const std::string &t : reporter.texts)
    printf("  reporter received: %s\n", t.c_str());
  return ok && !reporter.texts.empty();
}
