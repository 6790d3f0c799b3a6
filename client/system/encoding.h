// Console encodings of interpreters: the input side for script files, the output side for
// captured output; and the interpreter-alias settings that may name them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/system/command_runner.h"
#include "client/system/encoding_index.h"
#include "lib/base/error.h"
#include "share/clientconfig/config.h"

namespace kivet {

// A null side means UTF-8 on that side: no conversion.
struct ShellEncoding {
  std::shared_ptr<const TextEncoding> InputEncoding;
  std::shared_ptr<const TextEncoding> OutputEncoding;

  // UTF-8 to the input encoding, or null for no conversion.
  std::shared_ptr<const TextEncoding> GetInputEncoder() const { return InputEncoding; }
  // The output encoding to UTF-8, or null for no conversion.
  std::shared_ptr<const TextEncoding> GetOutputDecoder() const { return OutputEncoding; }
  // One name when both sides agree, else "input: <in>, output: <out>".
  std::string String() const;
};

// The text form of a possibly absent encoding: "utf-8" when absent.
std::string ShellEncodingString(const ShellEncoding* enc);

// Both names looked up in the index; a registered name without converter gives a null side.
kv::Result<ShellEncoding> EncodingFromConfig(const std::string& input, const std::string& output);

// Asks the job's interpreter for its code pages ("cmd": /c chcp; "powershell": the input and
// output code-page queries), through runner. nullopt: no conversion (UTF-8, or an interpreter
// that is neither). Errors: "could not detect active console Code Page: %w", "could not parse
// 'chcp' command output: could not find Code Page number in: %q", "could not get Encoding by
// IANA name using detected Code Page %s: %v", "encoding with Code Page %s is not supported".
kv::Result<std::optional<ShellEncoding>> DetectConsoleEncoding(const kv::ContextPtr& ctx,
                                                               const std::string& interpreter,
                                                               const std::map<std::string, std::string>* aliases,
                                                               system::CommandRunner& runner);

// Validation step for [interpreter-aliases]: fills InterpreterAliases and
// InterpreterAliasesEncodings.
kv::Error ParseInterpreterAliases(Config& config);

}  // namespace kivet
