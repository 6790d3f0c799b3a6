// The JSON form of the configuration record. It travels to the server inside the connection
// request, so member names, order and types are fixed; the secrets in it are masked because
// the server authenticates the agent by its own records and never needs the agent's copy.
#pragma once

#include <string>

#include "share/clientconfig/config.h"
#include "share/json.h"

namespace kivet {

// What a masked secret reads as.
inline constexpr const char* kMaskedSecret = "********";

// Every member present, in the record's order; lists and maps never set are null.
Json ConfigToJSON(const Config& c, bool maskSecrets = true);

// The masked JSON text, for log lines that show the configuration.
std::string ConfigLogText(const Config& c);

// "<id>:<password>" with the password masked.
std::string MaskAuth(const std::string& auth);
// A URL text with the password of its user part masked.
std::string MaskURLPassword(const std::string& url);
// A header value, masked unless the header is one of the readable ones (User-Agent, Host).
std::string MaskHeaderValue(const std::string& name, const std::string& value);
// A raw "Name: value" header entry with its value masked the same way.
std::string MaskRawHeader(const std::string& entry);

}  // namespace kivet
