#include "client/system/encoding.h"

#include "lib/base/format.h"

namespace kivet {
namespace {

std::string sideName(const std::shared_ptr<const TextEncoding>& e) { return e ? e->Name() : "utf-8"; }

kv::Result<std::shared_ptr<const TextEncoding>> lookupSide(const char* side, const std::string& name) {
  auto enc = LookupEncoding(name);
  if (!enc) return enc.error().rewrap(kv::Sprintf("invalid %s encoding %q: %w", side, name, enc.error()));
  return enc;
}

}  // namespace

std::string ShellEncoding::String() const {
  std::string in = sideName(InputEncoding), out = sideName(OutputEncoding);
  if (in == out) return in;
  return kv::Sprintf("input: %s, output: %s", in, out);
}

std::string ShellEncodingString(const ShellEncoding* enc) { return enc ? enc->String() : "utf-8"; }

kv::Result<ShellEncoding> EncodingFromConfig(const std::string& input, const std::string& output) {
  auto in = lookupSide("input", input);
  if (!in) return in.error();
  auto out = lookupSide("output", output);
  if (!out) return out.error();
  return ShellEncoding{*in, *out};
}

kv::Error ParseInterpreterAliases(Config& config) {
  auto& aliases = config.InterpreterAliases.emplace();
  auto& encodings = config.InterpreterAliasesEncodings.emplace();
  for (const auto& [name, v] : config.InterpreterAliasesConfig) {
    if (!v.valid || (v.isList && v.list.empty())) {
      return kv::Errorf("invalid interpreter alias %q: %v", name, v.isList && v.valid ? "[]" : v.text);
    }
    if (!v.isList) {
      aliases[name] = v.text;
      continue;
    }
    static const char* const kItemMessages[] = {
        "interpreter alias %q shell should be a string, got: %v",
        "interpreter alias %q encoding should be a string, got: %v",
        "interpreter alias %q output encoding should be a string, got: %v",
    };
    if (v.nonTextItem >= 0 && v.nonTextItem < 3) {
      return kv::Errorf(kItemMessages[v.nonTextItem], name, v.list[v.nonTextItem]);
    }
    aliases[name] = v.list[0];
    if (v.list.size() < 2) continue;
    InterpreterAliasEncoding names{v.list[1], v.list.size() >= 3 ? v.list[2] : v.list[1]};
    auto enc = EncodingFromConfig(names.InputEncoding, names.OutputEncoding);
    if (!enc) return enc.error().wrap(kv::Sprintf("interpreter alias %q", name));
    encodings[name] = names;
  }
  return {};
}

}  // namespace kivet
