// The built-in demo: starts the engine through its start-up sequence and runs the
// most complete path the engine has so far on a small built-in example, printing what
// it did: the log file, text and Unicode, a worker handing work to the main thread,
// a game folder resolved through base paths, a compressed data file written and read
// back through streams, digests, and metrics sent to a statsd receiver on loopback.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "prog/engine/coreUtil/delayedAction.h"
#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/coreUtil/md5.h"
#include "prog/engine/coreUtil/sha1.h"
#include "prog/engine/coreUtil/unicode.h"
#include "prog/engine/ioSys/asyncLogWriter.h"
#include "prog/engine/ioSys/basePath.h"
#include "prog/engine/ioSys/fileHandle.h"
#include "prog/engine/ioSys/fileNameList.h"
#include "prog/engine/ioSys/fileOps.h"
#include "prog/engine/ioSys/fileStream.h"
#include "prog/engine/ioSys/findFiles.h"
#include "prog/engine/ioSys/zstdLoadCB.h"
#include "prog/engine/ioSys/zstdSaveCB.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"
#include "prog/engine/math/mathTypes.h"
#include "prog/engine/memory/memStats.h"
#include "prog/engine/osApiWrappers/osSockets.h"
#include "prog/engine/osApiWrappers/socketAddr.h"
#include "prog/engine/osApiWrappers/timeBase.h"
#include "prog/engine/report/statsd.h"
#include "prog/engine/startup/argStore.h"
#include "prog/engine/startup/earlyInit.h"
#include "prog/engine/startup/randomSeed.h"
#include "prog/engine/startup/settings/settingsBlocks.h"

// The steps are declared by hand here instead of through headers, so a parameter list changed in a
// definition must change here too, or the program no longer links.
bool run_blk_demo(const std::string &workDir);
bool run_blk_binary_demo(const std::string &workDir);

bool run_script_vm_demo(const std::string &workDir);
bool run_marlet_parse_demo(const std::string &workDir);
bool run_script_modules_demo(const std::string &workDir);

bool run_updater_demo(const std::string &workDir);
bool run_updater_formats_demo(const std::string &workDir);
bool run_downloader_demo(const std::string &workDir);
bool run_session_demo(const std::string &workDir);
bool run_account_login_demo(const std::string &workDir);
bool run_bt_download_demo(const std::string &workDir);
bool run_game_download_demo(const std::string &workDir);
bool run_update_demo(const std::string &workDir);
bool run_http_fetch_demo(const std::string &workDir);
bool run_launcher_process_demo(const std::string &workDir);
// The paths of the launcher window's screenshots go to `screenshots`.
bool run_launcher_proof_demo(const std::string &workDir, std::vector<std::string> &screenshots);
// What the screenshots show, in their order.
extern const char LAUNCHER_PICTURES[];

namespace
{
// Next to ASCII the escapes hold two-, three- and four-byte UTF-8 sequences, so each sequence
// length goes through the round trip in text_and_unicode: 32 bytes, 20 code points.
const char *const DEMO_TEXT = "Sky Rend \xD0\xBB\xD0\xB0\xD1\x83\xD0\xBD\xD1\x87\xD0\xB5\xD1\x80 \xE2\x98\x81 \xF0\x9F\x9A\x80";
// game_folder expects exactly two names that end in .bin under content; a change to this list may
// need a change to that count.
const char *const GAME_FILES[] = {"content/base.vromfs.bin", "content/lang.vromfs.bin", "launcher.blk", "readme.txt"};

// Two lowercase digits for each byte, so a 16-byte MD5 gives 32 characters; b has room for the two
// digits and the terminator.
std::string hex(const uint8_t *p, int n)
{
  std::string s;
  char b[3];
  for (int i = 0; i < n; i++)
  {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// The engine's start-up sequence as a program's entry point runs it.
const char *start_engine(int argc, char **argv, const std::string &workDir)
{
  time_base_init();
  // Must come before the ovs_find_arg_value calls below, which get no argv and so search the
  // arguments stored here.
  ovs_init_argv(argc, argv);
  ovs_set_app_handle(nullptr);
  int pos = 1;
  bool quiet = ovs_find_arg_value("quiet", &pos, nullptr) != nullptr;
  install_crash_signal_handlers("demo");
  ovs_early_init();
  // pos is the search position, moved on by each call. It goes back to 1, just past the program
  // name, because the search for "quiet" may have passed an "addpath"; in the loop it lets each
  // folder be found once.
  pos = 1;
  while (const char *folder = ovs_find_arg_value("addpath", &pos, nullptr))
    add_base_path(folder);
  // Static, because the returned pointer refers to its text. It is set on the first call only, so
  // a later call with another workDir would still use the first folder.
  static std::string logFolder = workDir + "/logs/";
  mkdir(logFolder.c_str());
  install_async_log_writer();
  start_log_to_file(logFolder.c_str());
  init_global_settings_blocks();
  ovs_init_random_seed();
  printf("  started: quiet=%d, random seed %08x, log folder %s\n", quiet, ovs_random_value, logFolder.c_str());
  return logFolder.c_str();
}

void show_log_head(int lines)
{
  // Lines still held by the log writer must reach the file before it is read back.
  flushDebugFile();
  std::string text;
  if (FILE *f = fopen(get_log_filename(), "rb"))
  {
    char buf[4096];
    // One read of at most 4096 bytes, so lines beyond that are not shown even if more were asked
    // for.
    size_t n = fread(buf, 1, sizeof(buf), f);
    text.assign(buf, n);
    fclose(f);
  }
  printf("  log file %s, first lines:\n", get_log_filename());
  size_t at = 0;
  for (int i = 0; i < lines && at < text.size(); i++)
  {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    printf("    | %s\n", text.substr(at, end - at).c_str());
    // Steps over the newline. For "ab\ncd" the first line ends at 2 and the next starts at 3; the
    // last one ends at the text's size, 5, and at = 6 stops the loop.
    at = end + 1;
  }
}

bool text_and_unicode()
{
  DynString line;
  const Point3 pos = {1.5f, -2.f, 10.25f};
  const SafeFmtArg args[] = {SafeFmtArg("launcher"), SafeFmtArg(42), SafeFmtArg(pos), SafeFmtArg(3.75)};
  // The last argument is the number of entries in args, which must match the four placeholders.
  line.printf(0, "%s build %d at %@, ratio %.2f", args, 4);
  printf("  typed line: \"%s\"\n", line.str());
  logdbg("demo line: %s", line.str());

  wchar_t wide[64];
  int units = utf8_to_wcs(DEMO_TEXT, int(strlen(DEMO_TEXT)), wide, 64);
  char back[256];
  // The units > 0 test comes first so that a failed conversion does not send an unfilled wide
  // buffer to wcs_to_utf8.
  bool ok = units > 0 && wcs_to_utf8(wide, back, sizeof(back)) && strcmp(back, DEMO_TEXT) == 0;
  printf("  unicode: %zu UTF-8 bytes -> %d UTF-32 units -> \"%s\" (%s)\n", strlen(DEMO_TEXT), units, back,
         ok ? "exact" : "DIFFERS");
  return ok;
}

bool worker_to_main_thread()
{
  std::atomic<int> ran{0};
  std::thread worker(
      [&]
      {
        for (int i = 0; i < 3; i++)
          post_delayed_action(make_delayed_action([&ran] { ran++; }), "demo");
      });
  // Joining before the actions are performed means that all three are queued by then, so one pass
  // is enough. The actions hold a reference to ran, a local of this function, and so have to run
  // before it returns.
  worker.join();
  perform_delayed_actions_main();
  printf("  delayed actions: a worker posted 3, the main loop ran %d\n", ran.load());
  return ran == 3;
}

bool game_folder(const std::string &workDir)
{
  std::string game = workDir + "/game";
  for (const char *name : GAME_FILES)
  {
    std::string path = game + "/" + name;
    // Takes the full file path: the folders above the file must exist before file_open can create
    // it.
    mkpath(path.c_str());
    FileHandle f = file_open(path.c_str(), VF_WRITE);
    if (!f)
      return false;
    file_printf(f, "contents of %s\n", name);
    file_close(f);
  }
  // The files were written by full path; from here the search can name just "content" and find it
  // through the base path. Nothing in this function removes the base path again, so it also holds
  // for the steps that follow.
  add_base_path((game + "/").c_str());
  FileNameList found;
  int n = find_files_in_folder(found, "content", ".bin", false, true, true);
  printf("  base path %s/: \"content\" holds %d .bin files:", game.c_str(), n);
  for (uint32_t i = 0; i < found.count; i++)
    printf(" %s", found[i]);
  printf("\n");
  // Only the two archives count: the other two names lie outside content and do not end in .bin.
  return n == 2;
}

// Packs a text through the save streams, reads it back through the load streams and compares the
// two. The file goes into the game folder that game_folder creates, so that step has to run first.
bool compressed_round_trip(const std::string &workDir)
{
  std::string path = workDir + "/game/cache.zst";
  std::string payload;
  // Each line is 16 characters plus its digits, so the 2000 lines make 32000 + 6890 = 38890 bytes
  // of repetitive text that packs well.
  for (int i = 0; i < 2000; i++)
    payload += "piece " + std::to_string(i) + " verified\n";
  {
    FullFileSaveCB out(path.c_str());
    ZstdSaveCB z(out, 3);
    z.write(payload.data(), int(payload.size()));
    // Ends the compressed stream while the file stream under it is still open. The block then
    // destroys both, z before out, so the file is complete when its length is taken below.
    z.finish();
  }
  FileHandle f = file_open(path.c_str(), VF_READ);
  int packed = f ? file_length(f) : -1;
  if (f)
    file_close(f);
  // Sized up front, because read fills an existing buffer and has to deliver exactly the payload's
  // length.
  std::string back(payload.size(), '\0');
  try
  {
    FullFileLoadCB in(path.c_str());
    ZstdLoadCB z(in, packed, nullptr, false, false);
    z.read(back.data(), int(back.size()));
  }
  catch (const IGenLoad::LoadException &e)
  {
    printf("  compressed file: read failed: %s\n", e.message);
    return false;
  }
  // The digests are only printed; the result of the step rests on comparing the two texts.
  Md5Context md5;
  md5_init(&md5);
  md5_update(&md5, payload.data(), int(payload.size()));
  uint8_t md5sum[16], sha[20];
  md5_final(&md5, md5sum);
  sha1_buffer(payload.data(), int(payload.size()), sha);
  printf("  compressed file: %zu bytes -> %d packed; read back %s\n    md5 %s sha1 %s\n", payload.size(), packed,
         back == payload ? "exact" : "DIFFERS", hex(md5sum, 16).c_str(), hex(sha, 20).c_str());
  return back == payload;
}

// Sends metrics to a UDP socket of its own and prints what arrives. The receiver is bound before
// statsd starts, so the datagrams wait in its socket buffer and a single thread can send them all,
// shut statsd down and only then read.
bool statsd_on_loopback()
{
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (rx < 0 || bind(rx, (sockaddr *)&addr, sizeof(addr)) != 0 || getsockname(rx, (sockaddr *)&addr, &len) != 0)
    return false;
  // The prefix list has no count; the null pointer ends it.
  const char *prefix[] = {"skyrend", "launcher", nullptr};
  bool started =
      statsd::init_impl(nullptr, prefix, "127.0.0.1", ntohs(addr.sin_port), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  statsd::counter("start", 1);
  statsd::gauge("peers", -3);
  statsd::timing("init_ms", 125);
  statsd::shutdown();
  printf("  statsd to 127.0.0.1:%d (%s); the receiver got:\n", ntohs(addr.sin_port), started ? "started" : "FAILED");
  int got = 0;
  char buf[512];
  // With a limit of 1 s on each recv, a lost datagram ends the loop with a smaller count instead
  // of blocking the demo for good.
  timeval tv{1, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Four datagrams are wanted from three calls. In the statsd protocol a gauge value with a sign
  // is a change to the gauge, so setting it to -3 takes a 0 first. Reading one byte less than buf
  // holds leaves room for the terminator.
  for (ssize_t n; got < 4 && (n = recv(rx, buf, sizeof(buf) - 1, 0)) > 0; got++)
  {
    buf[n] = 0;
    printf("    | %s\n", buf);
  }
  close(rx);
  return started && got == 4;
}
} // namespace

bool run_vromfs_demo(const std::string &workDir);
bool run_interp_demo(const std::string &workDir);
bool run_embed_demo(const std::string &workDir);
bool run_marlet_compile_demo(const std::string &workDir);
bool run_script_stdlib_demo(const std::string &workDir);
bool run_script_streams_demo(const std::string &workDir);
bool run_utf8_demo(const std::string &workDir);
bool run_regexp2_demo(const std::string &workDir);
bool run_script_callback_demo(const std::string &workDir);
bool run_res_patch_demo(const std::string &workDir);
bool run_orvan_math_demo(const std::string &workDir);
bool run_analyzer_demo(const std::string &workDir);
bool run_json_loc_demo(const std::string &workDir);
bool run_blk_script_demo(const std::string &workDir);
bool run_frp_demo(const std::string &workDir);
bool run_content_mount_demo(const std::string &workDir);
bool run_analyzer_walk_demo(const std::string &workDir);
bool run_analyzer_statements_demo(const std::string &workDir);
bool run_events_http_demo(const std::string &workDir);
bool run_engine_modules_demo(const std::string &workDir);
bool run_launcher_page_demo(const std::string &workDir);
bool run_launcher_natives_demo(const std::string &workDir);
bool run_versions_demo(const std::string &workDir);
bool run_update_workers_demo(const std::string &workDir);
int run_crash_child(const char *workDir);

int main(int argc, char **argv)
{
  // The version step's crashing child: a fresh run of this program.
  if (argc == 3 && strcmp(argv[1], "--crash-child") == 0)
    return run_crash_child(argv[2]);
  char tmpl[] = "/tmp/orvan_demo_XXXXXX";
  const char *workDir = mkdtemp(tmpl);
  if (!workDir)
    return 1;
  printf("engine demo (work folder %s)\n", workDir);
  int64_t t0 = ref_time_ticks();
  start_engine(argc, argv, workDir);

  bool ok = text_and_unicode();
  ok = worker_to_main_thread() && ok;
  ok = game_folder(workDir) && ok;
  ok = compressed_round_trip(workDir) && ok;
  ok = run_vromfs_demo(workDir) && ok;
  ok = statsd_on_loopback() && ok;
  ok = run_blk_demo(workDir) && ok;
  ok = run_blk_binary_demo(workDir) && ok;
  ok = run_script_vm_demo(workDir) && ok;
  ok = run_interp_demo(workDir) && ok;
  ok = run_embed_demo(workDir) && ok;
  ok = run_marlet_parse_demo(workDir) && ok;
  ok = run_marlet_compile_demo(workDir) && ok;
  ok = run_script_modules_demo(workDir) && ok;
  ok = run_script_stdlib_demo(workDir) && ok;
  ok = run_script_streams_demo(workDir) && ok;
  ok = run_utf8_demo(workDir) && ok;
  ok = run_regexp2_demo(workDir) && ok;
  ok = run_orvan_math_demo(workDir) && ok;
  ok = run_analyzer_demo(workDir) && ok;
  ok = run_json_loc_demo(workDir) && ok;
  ok = run_blk_script_demo(workDir) && ok;
  ok = run_frp_demo(workDir) && ok;
  ok = run_analyzer_walk_demo(workDir) && ok;
  ok = run_analyzer_statements_demo(workDir) && ok;
  ok = run_engine_modules_demo(workDir) && ok;
  ok = run_updater_demo(workDir) && ok;
  ok = run_updater_formats_demo(workDir) && ok;
  ok = run_downloader_demo(workDir) && ok;
  ok = run_session_demo(workDir) && ok;
  ok = run_account_login_demo(workDir) && ok;
  ok = run_bt_download_demo(workDir) && ok;
  ok = run_game_download_demo(workDir) && ok;
  ok = run_update_demo(workDir) && ok;
  ok = run_http_fetch_demo(workDir) && ok;
  ok = run_script_callback_demo(workDir) && ok;
  ok = run_res_patch_demo(workDir) && ok;
  ok = run_content_mount_demo(workDir) && ok;
  ok = run_events_http_demo(workDir) && ok;
  ok = run_launcher_page_demo(workDir) && ok;
  ok = run_launcher_natives_demo(workDir) && ok;
  ok = run_versions_demo(workDir) && ok;
  ok = run_update_workers_demo(workDir) && ok;
  ok = run_launcher_process_demo(workDir) && ok;
  std::vector<std::string> screenshots;
  ok = run_launcher_proof_demo(workDir, screenshots) && ok;
  logmessage(log_channel_code("DEMO"), "demo finished: %s", ok ? "ok" : "failed");
  show_log_head(6);

  char stats[256];
  format_mem_stats(stats, sizeof(stats));
  printf("%s", stats);
  printf("  elapsed %lld us; %s\n", (long long)ref_ticks_to_usec(ref_ticks_elapsed(t0)),
         ok ? "all steps ok" : "SOME STEPS FAILED");
  // Last, so that a person finds them: what the launcher's real window showed.
  if (!screenshots.empty())
    printf("%s:\n", LAUNCHER_PICTURES);
  for (const std::string &path : screenshots)
    printf("  %s\n", path.c_str());
  return ok ? 0 : 1;
}
