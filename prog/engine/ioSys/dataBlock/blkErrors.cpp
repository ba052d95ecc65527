// BLK problem reports: one text per problem, handed to the thread's reporter, else to the
// fatal path or the log as the process-wide switches say.
#include <string.h>

#include "prog/engine/coreUtil/dynString.h"
#include "prog/engine/ioSys/dataBlock/dataBlock.h"
#include "prog/engine/log/fatal.h"
#include "prog/engine/log/log.h"

// Each blk_report function first checks whether the block's store flags silence the problem, then
// builds one text through issue and passes it to blk_issue_error, which picks the destination. The
// robust flag covers load problems and the quiet flag covers queries and type changes. In most
// reports these flags count only while the thread has no reporter, so an installed reporter still
// hears of them. Whether a report is fatal is read from the switches at the moment of the report,
// not when the block was loaded.
std::atomic<bool> DataBlock::missingFileIsFatal{true};
std::atomic<bool> DataBlock::parseErrorIsFatal{true};
std::atomic<bool> DataBlock::typeConflictIsFatal{true};
std::atomic<bool> DataBlock::missingParamIsFatal{true};
// Off by default, so a query with the wrong type is logged as an error and the program goes on.
std::atomic<bool> DataBlock::wrongTypeQueryIsFatal{false};
// Turns a type change into a non-fatal deprecation report; see blk_report_type_change.
std::atomic<bool> DataBlock::allowVarTypeChange{false};

namespace
{
// Kept per thread, so a reporter installed by one thread gets no reports from loads on another.
thread_local DataBlock::IErrorReporterPipe *current_reporter = nullptr;

bool sw(const std::atomic<bool> &s) { return s.load(std::memory_order_relaxed); }

// A null block or one without a store counts as having no flags, so its problems are reported in
// full.
uint32_t store_flags(const DataBlock *blk) { return blk && blk->getStore() ? blk->getStore()->flags : 0; }
bool robust(const DataBlock *blk) { return store_flags(blk) & DataBlockStore::FLG_ROBUST; }
bool quiet(const DataBlock *blk) { return store_flags(blk) & DataBlockStore::FLG_QUIET; }
bool no_reporter() { return current_reporter == nullptr; }

const char *block_name(const DataBlock *blk)
{
  const char *n = blk ? blk->getBlockName() : nullptr;
  return n ? n : "";
}

const char *file_of(const DataBlock *blk) { return blk ? blk->resolveFilename() : "unknown"; }

// Needs at least one argument after the format, because an empty pack would declare an array of no
// elements.
template <typename... T> void issue(bool fatal, int line, const char *format, const T &...args)
{
  DynString text;
  const SafeFmtArg a[] = {SafeFmtArg(args)...};
  text.printf(0, format, a, int(sizeof...(T)));
  blk_issue_error(fatal, line, text.str());
}
} // namespace

// A null reporter leaves the current one in place. The old pointer is saved either way, so nested
// scopes must end on the same thread in reverse order of their creation.
DataBlock::ErrorReporterScope::ErrorReporterScope(IErrorReporterPipe *reporter) : previous(current_reporter)
{
  if (reporter)
    current_reporter = reporter;
}

DataBlock::ErrorReporterScope::~ErrorReporterScope() { current_reporter = previous; }

void blk_issue_error(bool fatal, int line, const char *text)
{
  if (current_reporter)
  {
    // The reporter takes over completely: it is told whether the problem would have been fatal,
    // but neither the fatal path nor the log runs after it.
    current_reporter->reportError(text, fatal);
    return;
  }
  // The text goes in as an argument, not as the format, because file names and values inside it
  // may contain percent signs. If the fatal call returns, the text is logged as well.
  if (fatal)
    fatal_with_context_args(__FILE__, line, "%s", text);
  log_set_context(__FILE__, line);
  logerr("%s", text);
}

void blk_report_param_missing(const DataBlock *blk, const char *param_name, int req_type)
{
  // Queries look at the quiet flag, where the load reports look at the robust flag.
  if (quiet(blk) && no_reporter())
    return;
  issue(sw(DataBlock::missingParamIsFatal), __LINE__, "BLK param missing: block='%s', param='%s' in file '%s' (req type: %s)",
        block_name(blk), param_name ? param_name : "", file_of(blk), DataBlock::typeLongName(req_type));
}

void blk_report_file_error(const DataBlock *blk, const char *file_name, const char *message)
{
  if (robust(blk) && no_reporter())
    return;
  issue(sw(DataBlock::missingFileIsFatal), __LINE__, "%s: '%s'", message, file_name ? file_name : "");
}

void blk_report_read_error(const DataBlock *blk, const char *file_name, const char *message)
{
  // Here the robust flag does not silence the report, it only makes it non-fatal. The overload
  // without a message drops the report instead.
  issue(!robust(blk) && sw(DataBlock::missingFileIsFatal), __LINE__, "%s, '%s'", message, file_name ? file_name : "");
}

void blk_report_read_error(const DataBlock *blk, const char *file_name)
{
  if (robust(blk) && no_reporter())
    return;
  issue(sw(DataBlock::missingFileIsFatal), __LINE__, "%s, '%s'", "BLK read error", file_name ? file_name : "");
}

void blk_report_wrong_format(const DataBlock *blk, const char *file_name, int found, int expected)
{
  issue(!robust(blk) && sw(DataBlock::missingFileIsFatal), __LINE__, "BLK wrong format: %d, expected %d, '%s'", found, expected,
        file_name ? file_name : "");
}

void blk_report_syntax_error(const DataBlock *blk, const char *file_name, int line, const char *message, const char *line_text)
{
  if (robust(blk) && no_reporter())
    return;
  issue(sw(DataBlock::parseErrorIsFatal), __LINE__, "BLK error '%s',%d: %s:\n\n%s\n", file_name ? file_name : "<unknown>", line,
        message, line_text && *line_text ? line_text : "unknown");
}

void blk_report_param_exists(const DataBlock *blk, const char *param_name, int new_type, int existing_type, const char *file_name)
{
  if (robust(blk) && no_reporter())
    return;
  issue(sw(DataBlock::typeConflictIsFatal), __LINE__, "BLK param '%s' (type %s) already exists with type %s in file '%s', block '%s'",
        param_name ? param_name : "", DataBlock::typeLongName(new_type), DataBlock::typeLongName(existing_type),
        file_name ? file_name : "", block_name(blk));
}

void blk_report_param_exists_at(const DataBlock *blk, int name_id, int new_type, int existing_type)
{
  // The block is dereferenced for its name table, so unlike in most reports it must not be null
  // here.
  blk_report_param_exists(blk, blk->nameOfId(name_id), new_type, existing_type, file_of(blk));
}

void blk_report_invalid_value(const DataBlock *blk, const char *param_name, const char *value, int type, const char *file_name,
                              int line)
{
  if (robust(blk) && no_reporter())
    return;
  issue(sw(DataBlock::parseErrorIsFatal), __LINE__, "BLK invalid %s (type %s) value in line %d of '%s': '%s'",
        param_name ? param_name : "", DataBlock::typeLongName(type), line, file_name ? file_name : "", value ? value : "");
}

void blk_report_wrong_type(const DataBlock *blk, int block_name_id, int param_name_id, int queried_type, int actual_type)
{
  if (quiet(blk) && no_reporter())
    return;
  const char *bname = blk->nameOfId(block_name_id);
  const char *pname = blk->nameOfId(param_name_id);
  // An int query on an int64 param is never fatal, whatever the switch says. The value is printed
  // as two 32-bit halves, the lower padded to eight digits: 0x100000002 splits into 1 and
  // 00000002.
  if (queried_type == DataBlock::TYPE_INT && actual_type == DataBlock::TYPE_INT64)
  {
    const int id = param_name_id;
    const int64_t v = id >= 0 ? blk->getInt64ByNameId(id, 0) : 0;
    issue(false, __LINE__, "BLK getInt() for int64=0x%X%08X: block='%s', param='%s'\nin file '%s'", uint32_t(uint64_t(v) >> 32),
          uint32_t(uint64_t(v)), bname ? bname : "", pname ? pname : "", file_of(blk));
    return;
  }
  issue(sw(DataBlock::wrongTypeQueryIsFatal), __LINE__,
        "BLK param wrong type: block='%s', param='%s'\nQueried <%s(%s)> but type is <%s(%s)>\nin file '%s'", bname ? bname : "",
        pname ? pname : "", DataBlock::typeLongName(queried_type), DataBlock::typeShortName(queried_type),
        DataBlock::typeLongName(actual_type), DataBlock::typeShortName(actual_type), file_of(blk));
}

void blk_report_type_change(const DataBlock *blk, int param_name_id, int new_type, int existing_type)
{
  // A change between int and int64, in either direction, is reported as a deprecation even while
  // the switch is off.
  const bool ints = (new_type == DataBlock::TYPE_INT && existing_type == DataBlock::TYPE_INT64) ||
                    (new_type == DataBlock::TYPE_INT64 && existing_type == DataBlock::TYPE_INT);
  if (!sw(DataBlock::allowVarTypeChange) && !ints)
  {
    // This path follows the robust flag and the type conflict switch, so it may be fatal; the one
    // below follows the quiet flag and never is.
    blk_report_param_exists_at(blk, param_name_id, new_type, existing_type);
    return;
  }
  if (quiet(blk) && no_reporter())
    return;
  const char *pname = blk->nameOfId(param_name_id);
  issue(false, __LINE__,
        "BLK deprecated type change for param '%s' from %s to %s (even if allowVarTypeChange=true) in block '%s'\n in file '%s'",
        pname ? pname : "", DataBlock::typeLongName(existing_type), DataBlock::typeLongName(new_type), block_name(blk),
        file_of(blk));
}

void blk_warn_long_string(const DataBlock *blk, const char *param_name, const char *value, const char *file_name, int line)
{
  // This warning goes straight to the log without consulting the reporter, so the robust flag
  // alone decides. The value must not be null, since its length is taken.
  if (robust(blk))
    return;
  logwarn("BLK parsed string for param '%s' is really long (%d bytes) in line %d of '%s': '%s'", param_name ? param_name : "",
          int(strlen(value)), line, file_name ? file_name : "", value);
}
