/*
 * Works out which text encodings a shell uses, either by asking the interpreter for its code page
 * or from names in the configuration. Detection picks the queries for the interpreter, runs them,
 * takes the number from the output and looks up an encoding for it. The configuration path checks
 * names through the same lookup and stores aliases and encoding names in the config. In detection
 * results a null encoding stands for UTF-8, and no value at all means that nothing needs
 * converting or that the interpreter has no queries.
 */
#include "client/system/encoding.h"

#include <array>
#include <string_view>
#include <vector>

#include "client/system/interpreter.h"
#include "lib/base/format.h"

namespace kivet {
namespace {

std::string sideName(const std::shared_ptr<const TextEncoding>& e) { return e ? e->Name() : "utf-8"; }

kv::Result<std::shared_ptr<const TextEncoding>> lookupSide(const char* side, const std::string& name) {
  auto enc = LookupEncoding(name);
  // The message names the side and quotes the given name, as in: invalid input encoding "x",
  // followed by the lookup's own error.
  if (!enc) return enc.error().rewrap(kv::Sprintf("invalid %s encoding %q: %w", side, name, enc.error()));
  return enc;
}

// Code pages whose number is not a registered name; any other number is looked up as it is.
struct CodePageName {
  std::string_view codePage, name;
};
constexpr std::array<CodePageName, 3> kCodePageNames = {{
    {"65000", "utf-7"},
    {"65001", "utf-8"},
    {"1252", "windows-1252"},
}};

// The arguments that make an interpreter print one side's code page.
using Query = std::vector<std::string>;

// One interpreter family and how to ask it. The command interpreter's chcp reports a single number
// that serves both sides, while PowerShell is asked for each side separately.
struct DetectionQueries {
  const char* interpreter;  // tested with Interpreter::Matches(interpreter, false), in order
  Query input;
  Query output;  // empty: the output side is the input side
};

const std::array<DetectionQueries, 2>& detectionQueries() {
  static const std::array<DetectionQueries, 2> queries = {{
      {"cmd", {"/c", "chcp"}, {}},
      {"powershell",
       {"-Command", "[System.Text.Encoding]::Default.CodePage"},
       {"-Command", "[Console]::OutputEncoding.CodePage"}},
  }};
  return queries;
}

// One side's encoding; null for UTF-8.
kv::Result<std::shared_ptr<const TextEncoding>> detectSide(const kv::ContextPtr& ctx, const std::string& program,
                                                           const Query& query, system::CommandRunner& runner) {
  // The streams stay apart so that digits in an error message cannot be taken for the code page.
  system::RunOutput run = runner.Run(ctx, program, query, false);
  if (run.error) return kv::Errorf("could not detect active console Code Page: %w", run.error);
  const std::string& out = run.out;
  // The words around the number depend on the system language, so only the first run of digits is
  // used: "Active code page: 437" gives "437", and a bare "65001" works the same way.
  size_t start = out.find_first_of("0123456789");
  if (start == std::string::npos) {
    return kv::Errorf("could not parse 'chcp' command output: could not find Code Page number in: %q", out);
  }
  size_t end = out.find_first_not_of("0123456789", start);
  std::string digits = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string name = digits;
  for (const auto& row : kCodePageNames) {
    // "1252" becomes "windows-1252" and "65001" becomes "utf-8", whereas "437" has no row and is
    // looked up unchanged.
    if (row.codePage == digits) name = row.name;
  }
  // A null pointer in a successful result, not an error.
  if (name == "utf-8") return std::shared_ptr<const TextEncoding>();
  auto enc = LookupEncoding(name);
  if (!enc) {
    return kv::Errorf("could not get Encoding by IANA name using detected Code Page %s: %v", digits, enc.error());
  }
  // UTF-8 has already returned above, so null here can only mean that the name is known but has no
  // converter.
  if (!*enc) return kv::Errorf("encoding with Code Page %s is not supported", digits);
  return enc;
}

}  // namespace

kv::Result<std::optional<ShellEncoding>> DetectConsoleEncoding(const kv::ContextPtr& ctx,
                                                               const std::string& interpreter,
                                                               const std::map<std::string, std::string>* aliases,
                                                               system::CommandRunner& runner) {
  system::Interpreter interp{interpreter, aliases};
  const DetectionQueries* queries = nullptr;
  for (const auto& q : detectionQueries()) {
    if (interp.Matches(q.interpreter, false)) {
      queries = &q;
      break;
    }
  }
  // An interpreter without queries is no error: nothing is run and the result holds no value.
  if (!queries) return std::optional<ShellEncoding>();
  const std::string program = interp.Get();
  auto in = detectSide(ctx, program, queries->input, runner);
  if (!in) return in.error();
  // The output side starts as a copy of the input side, so a family without an output query costs
  // one program run instead of two.
  std::shared_ptr<const TextEncoding> out = *in;
  if (!queries->output.empty()) {
    auto o = detectSide(ctx, program, queries->output, runner);
    if (!o) return o.error();
    out = *o;
  }
  // Only when both sides are UTF-8 is the value left out. With input 1252 and output 65001 the
  // result holds an encoding for input and null for output.
  if (!*in && !out) return std::optional<ShellEncoding>();
  return std::optional<ShellEncoding>(ShellEncoding{*in, out});
}

// Equal names are given once; otherwise both sides are spelled out, as in "input: A, output:
// utf-8".
std::string ShellEncoding::String() const {
  std::string in = sideName(InputEncoding), out = sideName(OutputEncoding);
  if (in == out) return in;
  return kv::Sprintf("input: %s, output: %s", in, out);
}

std::string ShellEncodingString(const ShellEncoding* enc) { return enc ? enc->String() : "utf-8"; }

// Input is checked first, so when both names are wrong the error is about the input.
kv::Result<ShellEncoding> EncodingFromConfig(const std::string& input, const std::string& output) {
  auto in = lookupSide("input", input);
  if (!in) return in.error();
  auto out = lookupSide("output", output);
  if (!out) return out.error();
  return ShellEncoding{*in, *out};
}

// Splits each configured alias into a program name and optional encoding names. Both maps are
// created anew, so nothing from an earlier call remains. The first bad entry stops the loop with
// an error, and entries handled before it stay in the maps.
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
    // Must come before the items are used as strings. The index also picks the message, and items
    // after the third are not examined because nothing below reads them.
    if (v.nonTextItem >= 0 && v.nonTextItem < 3) {
      return kv::Errorf(kItemMessages[v.nonTextItem], name, v.list[v.nonTextItem]);
    }
    aliases[name] = v.list[0];
    // A list with only a program acts like a plain string: an alias without encodings.
    if (v.list.size() < 2) continue;
    // A single encoding serves both sides: ["cmd", "cp866"] gives cp866 twice, and a third item
    // replaces the output side.
    InterpreterAliasEncoding names{v.list[1], v.list.size() >= 3 ? v.list[2] : v.list[1]};
    // The lookup only validates here; what gets stored are the names, not the encodings found.
    auto enc = EncodingFromConfig(names.InputEncoding, names.OutputEncoding);
    if (!enc) return enc.error().wrap(kv::Sprintf("interpreter alias %q", name));
    encodings[name] = names;
  }
  return {};
}

}  // namespace kivet
