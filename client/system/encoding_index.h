// Text encodings by IANA character-set name, from the platform's converter facility.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kivet {

// One text encoding with converters to and from UTF-8. Stateless between calls, so one
// instance may serve several threads.
class TextEncoding {
 public:
  virtual ~TextEncoding() = default;
  // The name the converter facility shows for it.
  virtual std::string Name() const = 0;
  // UTF-8 to this encoding; characters it cannot represent are an error.
  virtual kv::Result<std::string> FromUTF8(std::string_view text) const = 0;
  // This encoding to UTF-8; undecodable bytes become U+FFFD.
  virtual kv::Result<std::string> ToUTF8(std::string_view bytes) const = 0;
};

// Looks up a registered name or alias ("windows-1252", "IBM850", "850", "utf-8"), ignoring
// letter case. A registered name without a converter gives a null encoding and no error; an
// unknown name gives an error.
kv::Result<std::shared_ptr<const TextEncoding>> LookupEncoding(std::string_view name);

}  // namespace kivet
