// Demo step: a script uses the engine service modules: a UTC time table and an ISO-8601 text,
// seeded draws, a SHA-256 of a text and of a file, a folder listing, a plural localized text
// from a CSV file, a Chinese line marked for line breaks, values read from a ".kep" manifest
// made by the test manifest maker, and a BLK block as base64.
#include "demo/demoGame.h"
#include "demo/demoScript.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindBase64.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindHash.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindKepfile.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanFs.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanLocalize.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanRandom.h"
#include "prog/daruRoda/marlet/bindMarletEx/bindOrvanTime.h"
#include "prog/daruRoda/marlet/bindMarletEx/sdbindDataBlock.h"
#include "prog/engine/coreUtil/localization/localization.h"

#include <stdio.h>

#include <filesystem>
#include <string>

namespace
{
// English and Russian, with a plural placeholder in each.
const char *CSV = "key;<English>;Russian\n"
                  "files;{n} {n=file/files} checked;{n} "
                  "{n=\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB\xD0\xB0/"
                  "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB\xD0\xBE\xD0\xB2}\n";

// DIR (the step's folder) is set by a line put in front of this text.
const char *SCRIPT = R"MRL(// The engine service modules from a script.
let tm = require("orvan.time")
let iso = require("orvan.iso8601")
let rnd = require("orvan.random")
let hash = require("hash")
let fs = require("orvan.fs")
let l = require("orvan.localize")
let kep = require("kepfile_parse")
let b64 = require("base64")
let DataBlock = require("DataBlock")

let t = 1704164645
let u = tm.unixtime_to_utc_timetbl(t)
print($"    UTC {t}: year {u.year} month {u.month} day {u.day} {u.hour}:{u.min}:{u.sec} weekday {u.dayOfWeek}\n")
let isoText = iso.format_unix_time(t)
print($"    ISO-8601: {isoText}, read back {iso.parse_unix_time(isoText)}\n")

rnd.set_rnd_seed(1233453241)
let draws = [rnd.rnd(), rnd.rnd(), rnd.rnd_int(1, 6), rnd.rnd_int(1, 6), rnd.rnd_int(1, 6)]
rnd.set_rnd_seed(1233453241)
let again = [rnd.rnd(), rnd.rnd(), rnd.rnd_int(1, 6), rnd.rnd_int(1, 6), rnd.rnd_int(1, 6)]
print($"    draws from seed 1233453241: {" ".join(draws.map(@(v) v.tostring()))}\n")

let textDigest = hash.sha256("Sky Rend")
fs.mkpath($"{DIR}/listing/sub/")
fs.write_text_to_file($"{DIR}/listing/readme.txt", "Sky Rend")
fs.write_text_to_file($"{DIR}/listing/notes.txt", "a few notes\n")
let fileDigest = hash.file_sha256($"{DIR}/listing/readme.txt")
print($"    sha256(\"Sky Rend\") = {textDigest}, of a file with that text: {fileDigest == textDigest ? "same" : "DIFFERENT"}\n")

let listing = fs.find_files($"{DIR}/listing/*")
listing.sort(@(a, b) a.name <=> b.name)
let shown = listing.map(@(e) e.isDirectory ? $"{e.name}/" : $"{e.name} ({e.size} bytes)")
print($"    folder listing: {", ".join(shown)}\n")

// Loaded through a settings block, the language's plural rule applies.
let settings = DataBlock()
settings.addNewBlock("locTable").addStr("file", $"{DIR}/ui.csv")
settings.addNewBlock("locTableFull").addStr("file", $"{DIR}/ui.csv")
settings.addNewBlock("text_translation").addStr("lang", "Russian")
l.initLocalization(settings, "Russian")
let plural = [1, 3, 5, 21].map(@(n) l.loc("files", {n = n}))
print($"    plural loc (Russian): {" | ".join(plural)}\n")

let marked = l.processHypenationsCN("天空裂开了，游戏开始。")
print($"    Chinese line marked for breaks: {marked.replace("\t", "|")}\n")

let manifest = $"{DIR}/game.kep"
let project = kep.getStr(manifest, "kep/project")
let version = kep.getStr(manifest, "kep/version")
let pieceLength = kep.getInt(manifest, "info/piece length")
print($"    .kep manifest: project {project}, version {version}, piece length {pieceLength}\n")

let blk = DataBlock()
blk.setStr("title", "Sky Rend")
blk.addNewBlock("window").setInt("width", 1280)
let blkText = b64.encodeBlk(blk)
print($"    BLK as base64: {blkText}\n")

return u.year == 2024 && u.month == 0 && u.day == 2 && u.hour == 3 && u.min == 4 && u.sec == 5 &&
       isoText == "2024-01-02T03:04:05Z" && iso.parse_unix_time(isoText) == t &&
       " ".join(draws.map(@(v) v.tostring())) == " ".join(again.map(@(v) v.tostring())) &&
       textDigest.len() == 64 && fileDigest == textDigest &&
       listing.len() == 3 && plural[0] == "1 файл" && plural[1] == "3 файла" && plural[2] == "5 файлов" &&
       plural[3] == "21 файл" && marked.indexof("\t") != null && project == "demo" && version == "3.1" &&
       pieceLength == 32768 && typeof blkText == "string" && blkText.len() > 0
)MRL";

} // namespace

// Writes the input files, then runs SCRIPT as the main module with the nine engine modules it
// requires. The script does the checking itself and returns one boolean. For example, 1704164645
// must come out as 2024-01-02T03:04:05Z, with month 0 because months count from 0 while days count
// from 1. The same seed must give the same five draws twice. The plural test uses 21 as well as 1,
// because in Russian both take the same form, which a plain test for n == 1 would miss.
bool run_engine_modules_demo(const std::string &workDir)
{
  printf("  engine service modules from a script:\n");
  std::string folder = workDir + "/engineModules";
  // The script expects exactly three entries in listing: sub, readme.txt and notes.txt. A file
  // left there by an earlier run would change that count, so the step starts from an empty folder.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // At 32 KiB a piece, 40000 bytes fill one piece and run 7232 bytes into the next. The different
  // seeds give the two files different bytes.
  const std::vector<DemoGameFile> files = {{"data/a.bin", 40000, 7}, {"data/b.bin", 1000, 8}};
  // The order counts: the manifest maker works on the files under game, so they must be written
  // first, and || stops at the first failure. The extra arguments replace the maker's default
  // project name and set the version, which the script compares with "demo" and "3.1". Nothing has
  // touched the localization by this point, so the early return has none to shut down.
  if (!demo_write_text(folder + "/ui.csv", CSV) || !demo_write_files(KePath(folder + "/game"), files) ||
      !demo_make_manifest(KePath(folder + "/game"), KePath(folder + "/game.kep"), files,
                          {"--project", "demo", "--version", "3.1"}))
  {
    printf("    cannot write the step's files: FAILED\n");
    return false;
  }
  // The step's folder as a string literal (no quotes or backslashes in a demo work folder).
  std::string text = "let DIR = \"" + folder + "\"\n" + SCRIPT;
  bool ok = demo_run_main_script(
      folder + "/modules.mrl", text.c_str(),
      [](SdModules &modules)
      {
        // These run before the script is loaded, and each makes one of the names that SCRIPT
        // passes to require available. Without its binding that require fails, and so does the
        // whole step. A new require in SCRIPT therefore needs a bind call here.
        bindmarlet::bind_orvan_time(modules);
        bindmarlet::bind_orvan_iso8601(modules);
        bindmarlet::bind_orvan_fs(&modules);
        bindmarlet::bind_orvan_localize(&modules);
        bindmarlet::bind_orvan_random(modules);
        bindmarlet::bind_hash(modules);
        bindmarlet::bind_datablock(modules, true);
        bindmarlet::bind_kepfile_parse(modules);
        bindmarlet::bind_base64(modules);
      },
      [](const Sdbind::Object &result) { return result.getType() == SDTYPE_BOOL && result.getHandle().raw != 0; });
  // The tables loaded by the script's initLocalization belong to the engine, not to the VM, which
  // is already destroyed here. They are dropped whether or not the script passed, so that the
  // Russian texts do not carry over into later steps; this is why the result is kept in ok first.
  shutdown_localization();
  return ok;
}
