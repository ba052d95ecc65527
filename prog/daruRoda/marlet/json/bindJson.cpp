/*
 * Gives scripts four native closures that turn JSON text or zstd-compressed JSON into values and
 * back. Their argument sits in stack slot 2, after the call's `this`, and returning 1 hands the
 * script the value on top of the stack. A failed parse both logs a warning and raises a script
 * error.
 */
#include "prog/daruRoda/marlet/json/bindJson.h"

#include "prog/daruRoda/marlet/json/directJsonReader.h"
#include "prog/daruRoda/marlet/json/directJsonWriter.h"
#include "prog/engine/log/log.h"
#include "script/stdlib/sdErrorReport.h"
#include "script/stdlib/sdModules.h"
#include "script/stdlib/sdStream.h"

#include <string>

namespace
{
int64_t sd_parse_json(SDVM *vm)
{
  const char *text = nullptr;
  int64_t length = 0;
  svm_get_string_with_length(vm, 2, &text, &length);
  std::string error;
  if (parse_json_text(vm, text, text + length, error))
    return 1;
  // The log also gets up to 1000 bytes of the input; the script error carries only the reason.
  logwarn("Failed to parse json: %s\n%.1000s", error.c_str(), text);
  return svmstd_raise_error_fmt(vm, "Failed to parse json: %.1000s", error.c_str());
}

int64_t sd_parse_json_from_zstd_stream(SDVM *vm)
{
  void *data = nullptr;
  if (svmstd_get_blob_data(vm, 2, &data) < 0)
    return svmstd_raise_error_fmt(vm, "Expected Blob");
  int64_t size = svmstd_get_blob_size(vm, 2);
  // Past this check the size is positive, so the cast to size_t below cannot wrap.
  if (size <= 0)
    return svmstd_raise_error_fmt(vm, "Blob is empty");
  std::string error;
  if (parse_json_zstd(vm, data, size_t(size), error))
    return 1;
  logwarn("Failed to parse json from zstd stream: %s", error.c_str());
  return svmstd_raise_error_fmt(vm, "Failed to parse json from zstd stream: %s", error.c_str());
}

int64_t sd_object_to_json_string(SDVM *vm)
{
  int64_t pretty = 0;
  // The top counts `this`, so 3 means the optional flag was passed; without it the text is
  // compact.
  if (svm_get_top(vm) >= 3)
    svm_get_bool(vm, 3, &pretty);
  std::string text = marlet_slot_to_json_string(vm, 2, pretty != 0);
  svm_push_string(vm, text.data(), int64_t(text.size()));
  return 1;
}

long write_to_blob(const void *data, size_t size, void *user)
{
  return long(static_cast<SDStream *>(user)->write(data, int64_t(size)));
}

int64_t sd_object_to_zstd_json(SDVM *vm)
{
  if (!svmstd_create_blob(vm, 0))
    return svmstd_raise_error_fmt(vm, "Failed to create blob");
  void *instance = nullptr;
  if (svm_get_instance_pointer(vm, -1, &instance, SDBLOB_TYPE_TAG) < 0 || !instance)
    return svmstd_raise_error_fmt(vm, "Failed to get blob instance");
  // The pointer becomes an SDStream before it turns into void*, because write_to_blob casts it
  // back to exactly that type. The blob stays on top of the stack as the result.
  marlet_slot_to_zstd_json(vm, 2, write_to_blob, static_cast<SDStream *>(static_cast<SDBlob *>(instance)));
  return 1;
}
} // namespace

void bindmarlet::bind_json(SdModules &modules)
{
  SDVM *vm = modules.getVM();
  Sdbind::TableObject exports(vm);
  // The chain stops at the first failed bind, and then no part of the module is added.
  bool ok = exports.bindNativeClosure("parse_json", sd_parse_json, 2, ".s", nullptr) &&
            exports.bindNativeClosure("parse_json_from_zstd_stream", sd_parse_json_from_zstd_stream, 2, ".x", nullptr) &&
            exports.bindNativeClosure("object_to_json_string", sd_object_to_json_string, -2, "..b", nullptr) &&
            exports.bindNativeClosure("object_to_zstd_json", sd_object_to_zstd_json, -2, "..", nullptr);
  if (!ok)
  {
    logerr("json: the module's functions could not be bound");
    return;
  }
  modules.addNativeModule("json", exports);
}
