// The lenient conversions used when configuration values are decoded into the record: texts
// for numbers and truth values, numbers for texts and truth values, truth values for numbers,
// a single value for a list, list-from-text, duration texts, log outputs and levels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "share/clientconfig/config.h"
#include "share/json.h"
#include "share/logger/logger.h"

namespace kivet {

// One comma-separated record; a field that starts with a double quote is quoted, may hold
// commas and writes a quote as two quotes.
kv::Result<std::vector<std::string>> ParseCSVRecord(std::string_view text);
// One leading "[" and one trailing "]" dropped, then an empty rest is an empty list and any
// other rest one comma-separated record.
kv::Result<std::vector<std::string>> StringToList(std::string_view text);
// 1 t T true TRUE True, 0 f F false FALSE False.
std::optional<bool> ParseTruth(std::string_view text);

// Each fills out from a configuration value or explains why the value does not convert.
kv::Error DecodeValue(const Json& v, std::string& out);
kv::Error DecodeValue(const Json& v, bool& out);
kv::Error DecodeValue(const Json& v, int64_t& out);
kv::Error DecodeValue(const Json& v, uint64_t& out);
// Texts are duration texts (1h30m); bare numbers count nanoseconds.
kv::Error DecodeValue(const Json& v, kv::Duration& out);
kv::Error DecodeValue(const Json& v, StringList& out);
kv::Error DecodeValue(const Json& v, StringMap& out);
// A text becomes an output with that path, not yet started.
kv::Error DecodeValue(const Json& v, LogOutput& out);
kv::Error DecodeValue(const Json& v, LogLevel& out);
// A text or a list of texts; any other value is kept, marked invalid, for validation to reject.
kv::Error DecodeValue(const Json& v, std::map<std::string, InterpreterAliasValue>& out);

}  // namespace kivet
