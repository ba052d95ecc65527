// Script values to and from the two JSON trees native code uses (jsoncpp's Json::Value
// and RapidJSON documents), a blob travelling as an object with "!blob!" and "data";
// and a strict reader of JSON text into script values over RapidJSON's SAX interface.
#pragma once

#include "prog/daruRoda/marlet/sdbind/sdbindObject.h"
#include "script/vm/svmApi.h"

#include <json/value.h>
#include <rapidjson/document.h>

#include <stddef.h>

#include <optional>
#include <string>

Json::Value marlet_to_jsoncpp(const Sdbind::Object &value);
Sdbind::Object jsoncpp_to_marlet(SDVM *vm, const Json::Value &value);

rapidjson::Document marlet_to_rapidjson(const Sdbind::Object &value);
Sdbind::Object rapidjson_to_marlet(SDVM *vm, const rapidjson::Value &value);

// Adds {"!blob!": length, "data": the bytes as one string} under the name (referenced,
// not copied: it must outlive the document).
void add_rapidjson_blob_member(rapidjson::Value &object, const char *name, const void *bytes, int length,
                               rapidjson::Document::AllocatorType &allocator);

// Strict JSON; on success the value is left on the stack, otherwise the message.
std::optional<std::string> parse_json_with_rapidjson(SDVM *vm, const char *text, size_t length);
