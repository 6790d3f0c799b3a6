// The command-line flags of the root command and the values they hold after parsing.
#pragma once

#include <CLI/CLI.hpp>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "share/json.h"

namespace kivet::cli {

enum class FlagKind { kText, kBool, kInt, kDuration, kList };

// One flag; CLI11 writes into its storage while parsing.
struct Flag {
  std::string name;  // long name, without dashes
  std::string key;   // bound configuration key, empty when the flag binds none
  FlagKind kind = FlagKind::kText;
  std::string text;  // text and duration flags
  bool boolean = false;
  int64_t integer = 0;
  std::vector<std::string> list;
  CLI::Option* option = nullptr;

  // Whether the flag was given on the command line.
  bool Changed() const { return option && option->count() > 0; }
  // The given value or the flag default; repeatable flags have no default.
  std::optional<Json> Value() const;
};

// The flags of the table, defined once on the root command, and the positional arguments.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines every flag and the positional arguments on app. The environment variables
  // KIVET_AUTH and KIVET_FINGERPRINT are read here, once, as flag defaults.
  void SetFlags(CLI::App& app);

  const Flag* Lookup(std::string_view name) const;
  // The value of a text flag; empty for unknown names.
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  // Words that are neither flags nor flag values, in their order.
  const std::vector<std::string>& Args() const { return args_; }
  const std::deque<Flag>& Flags() const { return flags_; }

 private:
  std::deque<Flag> flags_;  // a deque keeps the storage CLI11 points at in place
  std::vector<std::string> args_;
};

}  // namespace kivet::cli
