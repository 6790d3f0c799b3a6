/*
 * Checks how a script and an interpreter name become a Cmd, and how that Cmd becomes a command
 * line or an argument list; no process is started. Tests that look up interpreters run against a
 * temporary folder tree placed on the search path, so the expected programs are known in advance.
 * The environment belongs to the whole process, so the fixture saves the real path and puts it
 * back afterwards. The remaining tests feed tables to functions that need no set-up, and quoting
 * is verified by reading the line back with a separate parser.
 */
#include "client/system/cmd_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace kivet::system {
namespace {

namespace fs = std::filesystem;

void setTestEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void unsetTestEnv(const char* name) {
#ifdef _WIN32
  // On Windows an empty value removes the variable.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// A search path of three folders: one whose quoted name holds ";" and has powershell.exe, one
// with a folder named cmd.exe, and one with every interpreter. The variable is set as "Path":
// the search must not care about the case of the name.
class InterpreterPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    root_ = fs::temp_directory_path() /
            ("kivet-interp-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(root_);
    quoted_ = dir("x;y");
    folders_ = dir("folders");
    bin_ = dir("bin");
    // A folder with the wanted name sits in the first entry, so a search that tests only for
    // existence would stop here instead of going on to bin.
    fs::create_directories(fs::path(folders_) / "cmd.exe");
    touch(quoted_ + "powershell.exe");
    for (const char* f : {"cmd.exe", "powershell.exe", "zumbrix.exe"}) touch(bin_ + f);
    // PATH must go before Path is set. Windows ignores case in variable names, so the reverse
    // order would erase the new value; elsewhere both variables would exist side by side.
    unsetTestEnv("PATH");
    // Entries are split at ";" on every platform, except inside quotes: cutting x;y in two would
    // lose the first powershell.exe, and the search would find the one in bin.
    setTestEnv("Path", folders_ + ";\"" + quoted_ + "\";" + bin_);
  }
  void TearDown() override {
    // The same order as in SetUp, for the same reason: clearing Path last would wipe the restored
    // PATH on Windows.
    unsetTestEnv("Path");
    setTestEnv("PATH", saved_);
    fs::remove_all(root_);
  }
  // The folder's path with a separator at its end, so the search joins it as this platform's.
  std::string dir(const char* name) {
    fs::path p = root_ / name;
    fs::create_directories(p);
    return (p / "").string();
  }
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }

  fs::path root_;
  std::string saved_, quoted_, folders_, bin_;
};

TEST_F(InterpreterPath, SearchSkipsFoldersAndSplitsQuotedEntries) {
  EXPECT_EQ(getInterpreterAbsolutePath("cmd"), bin_ + "cmd.exe");
  // Both the quoted folder and bin hold this file; the earlier entry wins.
  EXPECT_EQ(getInterpreterAbsolutePath("powershell"), quoted_ + "powershell.exe");
  EXPECT_EQ(getInterpreterAbsolutePath("zumbrix.exe"), bin_ + "zumbrix.exe");
  // A name that is not found comes back bare, with ".exe" added, and is not reported as an error.
  EXPECT_EQ(getInterpreterAbsolutePath("nowhere"), "nowhere.exe");
}

TEST_F(InterpreterPath, NothingOnThePath) {
  unsetTestEnv("Path");
  EXPECT_EQ(getInterpreterAbsolutePath("cmd"), "cmd.exe");
}

TEST_F(InterpreterPath, FormsByInterpreter) {
  const std::string script = "C:\\data\\scripts\\job.bat";
  const std::vector<std::string> ps = {"-Noninteractive", "-executionpolicy", "bypass", "-File", script};
  // The alias for ps7 has "PowerShell" in its folder name only, which is enough to select the
  // PowerShell arguments. The entries for cmd and powershell show that an alias may replace the
  // program while the name still decides the form.
  const std::map<std::string, std::string> aliases = {
      {"ps7", "C:\\Program Files\\PowerShell\\7\\pwsh.exe"},
      {"mycmd", "C:\\Windows\\System32\\cmd.exe"},
      {"cmd", "D:\\tools\\othercmd.exe"},
      {"powershell", ""},
      {"blank", ""},
  };
  struct Case {
    const char* name;
    std::string interpreter;
    bool withAliases;
    std::string program;
    std::vector<std::string> args;
    // When set, this is the command line to pass on as it stands; without it the line is built
    // from the program and args.
    std::optional<std::string> cmdLine;
  };
  // The lookup on the path takes exact names, while the PowerShell form ignores case: "PowerShell"
  // gets the PowerShell arguments but stays unresolved as a program. The cmd form depends on the
  // name alone, so neither "cmd.exe" nor an alias pointing to cmd.exe gets "/c". An empty alias
  // makes the script itself the program, unless the name is powershell.
  const Case cases[] = {
      {"empty name", "", false, bin_ + "cmd.exe", {}, "/c " + script},
      {"cmd", "cmd", false, bin_ + "cmd.exe", {}, "/c " + script},
      {"powershell", "powershell", false, quoted_ + "powershell.exe", ps, std::nullopt},
      {"powershell in another case", "PowerShell", false, "PowerShell", ps, std::nullopt},
      {"zumbrix", "zumbrix", false, bin_ + "zumbrix.exe", {script}, std::nullopt},
      {"other name", "python3", false, "python3", {script}, std::nullopt},
      {"cmd.exe is not cmd", "cmd.exe", false, "cmd.exe", {script}, std::nullopt},
      {"names without aliases", "ps7", false, "ps7", {script}, std::nullopt},
      {"alias holding powershell", "ps7", true, "C:\\Program Files\\PowerShell\\7\\pwsh.exe", ps, std::nullopt},
      {"alias to cmd.exe", "mycmd", true, "C:\\Windows\\System32\\cmd.exe", {script}, std::nullopt},
      {"alias named cmd", "cmd", true, "D:\\tools\\othercmd.exe", {}, "/c " + script},
      {"empty alias named powershell", "powershell", true, "powershell.exe", ps, std::nullopt},
      {"empty alias runs the script itself", "blank", true, script, {}, std::nullopt},
      {"empty name with aliases", "", true, bin_ + "cmd.exe", {}, "/c " + script},
  };
  std::vector<std::string> logged;
  auto sink = std::make_shared<LineSink>([&](std::string_view l) { logged.emplace_back(l); });
  LogOutput out;
  out.file = sink;
  // Debug level is needed because the line checked at the end is logged at that level.
  CmdExecutorImpl executor(Logger("cmd executor", out, LogLevel::kDebug));
  auto ctx = kv::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two context fields must not change the resulting command, so each case runs with
    // both off and both on.
    for (bool flags : {false, true}) {
      CmdExecutorContext in{{c.interpreter, c.withAliases ? &aliases : nullptr}, script, "C:\\work", flags, flags};
      auto cmd = executor.New(ctx, in);
      EXPECT_EQ(cmd->Program, c.program);
      EXPECT_EQ(cmd->Args, c.args);
      EXPECT_EQ(cmd->CmdLine, c.cmdLine);
      EXPECT_EQ(cmd->Dir, "C:\\work");
      EXPECT_EQ(cmd->Ctx, ctx);
    }
  }
  ASSERT_FALSE(logged.empty());
  // Depends on the last case having an empty name: nothing stands between "input " and the
  // newline. A case added after it would change the line found here.
  EXPECT_NE(logged.back().find("debug: cmd executor: resolved interpreter " + bin_ + "cmd.exe for input \n"),
            std::string::npos)
      << logged.back();
}

TEST(Interpreter, Matches) {
  const std::map<std::string, std::string> aliases = {{"ps7", "C:\\PowerShell\\pwsh.exe"}};
  struct Case {
    std::string input;
    std::string_view target;
    bool matchDefault, want;
  };
  // With matchDefault the name is compared exactly and an empty one counts as cmd, so "CMD" fails.
  // Without it case is ignored and the alias path counts too: "ps7" matches "powershell" through
  // C:\PowerShell\pwsh.exe, and still matches its own name.
  const Case cases[] = {
      {"", "cmd", true, true},
      {"", "powershell", true, false},
      {"cmd", "cmd", true, true},
      {"CMD", "cmd", true, false},
      {"ps7", "powershell", true, false},
      {"ps7", "powershell", false, true},
      {"ps7", "ps7", false, true},
      {"PowerShell", "powershell", false, true},
      {"python3", "powershell", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + std::string(c.target));
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Interpreter{c.input, &aliases}.Matches(c.target, c.matchDefault)), c.want);
  }
}

TEST(CommandInterpreterForm, QuotesOnlyCommandsWithBlanks) {
  struct Case {
    std::string program, command, wantProgram, wantLine;
  };
  // A command ends up with at most one pair of quotes: a missing closing quote is added and
  // doubled ones shrink to one pair. Quotes already around a name without blanks stay. A tab does
  // not count as a blank here, unlike in QuoteWindowsArg.
  const Case cases[] = {
      {"", "C:\\data\\x.bat", "cmd.exe", "/c C:\\data\\x.bat"},
      {"C:\\W\\cmd.exe", "C:\\Program Files\\data\\scripts\\x.bat", "C:\\W\\cmd.exe",
       "/c \"C:\\Program Files\\data\\scripts\\x.bat\""},
      {"c", "\"C:\\a b\\x.bat\"", "c", "/c \"C:\\a b\\x.bat\""},
      {"c", "\"C:\\a b\\x.bat", "c", "/c \"C:\\a b\\x.bat\""},
      {"c", "\"\"a b\"\"", "c", "/c \"a b\""},
      {"c", "\"x.bat\"", "c", "/c \"x.bat\""},
      {"c", "a\tb", "c", "/c a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Cmd cmd = CommandInterpreterForm(c.program, c.command);
    EXPECT_EQ(cmd.Program, c.wantProgram);
    EXPECT_TRUE(cmd.Args.empty());
    EXPECT_EQ(cmd.CmdLine, c.wantLine);
  }
}

TEST(RawCommandLineArgs, WhatPosixRuns) {
  Cmd withLine = DefaultForm("prog", "ignored");
  // This line lacks the "/c " start of the interpreter form, so it is ignored and Args are used.
  withLine.CmdLine = "-x y";
  struct Case {
    const char* name;
    Cmd cmd;
    std::vector<std::string> want;
  };
  // An argument list needs no quoting, so the quotes the interpreter form puts around "/tmp/a
  // b/x.bat" must be gone again. With an empty program the script takes its place and is not
  // repeated as an argument.
  const Case cases[] = {
      {"interpreter form", CommandInterpreterForm("sh", "/tmp/x.bat"), {"sh", "/c", "/tmp/x.bat"}},
      {"interpreter form with a blank", CommandInterpreterForm("sh", "/tmp/a b/x.bat"), {"sh", "/c", "/tmp/a b/x.bat"}},
      {"powershell form", PowerShellForm("", "/tmp/x.ps1"),
       {"powershell.exe", "-Noninteractive", "-executionpolicy", "bypass", "-File", "/tmp/x.ps1"}},
      {"default form", DefaultForm("python3", "/tmp/x"), {"python3", "/tmp/x"}},
      {"script alone", DefaultForm("", "/tmp/x"), {"/tmp/x"}},
      {"other command line", withLine, {"prog", "ignored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawCommandLineArgs(c.cmd), c.want);
  }
}

// The documented reading of a command line by CommandLineToArgvW (arguments after the first).
std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes.
    for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Backslashes are special only before a quote: each pair gives one, and an odd one left
        // over makes the quote literal. Five and a quote give two backslashes and a quote
        // character.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // Two quotes in a row inside a quoted part stand for one literal quote; the extra step
          // skips the second.
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
      } else {
        arg.append(slashes, '\\');
        // The run of backslashes may have reached the end of the line, where there is no character
        // left to copy, or a blank that ends the argument.
        if (i == line.size()) break;
        if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
        arg += line[i];
      }
    }
    // Stored even when empty, so that "" on the line yields an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

TEST(QuoteWindowsArg, ReadBackUnchanged) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\x.ps1", "\"C:\\Program Files\\x.ps1\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "a\\\"b"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\a dir\\", "\"C:\\a dir\\\\\""},
      {"x\\\\\"y", "x\\\\\\\\\\\"y"},
      {"\\\\server\\share", "\\\\server\\share"},
  };
  std::string line = "program";
  std::vector<std::string> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.want);
    EXPECT_EQ(splitWindowsCommandLine("p " + QuoteWindowsArg(c.arg)), (std::vector<std::string>{"p", c.arg}));
    // All the arguments also go onto one line, to show that none of them runs into its neighbour.
    line += " " + QuoteWindowsArg(c.arg);
    all.push_back(c.arg);
  }
  all.insert(all.begin(), "program");
  EXPECT_EQ(splitWindowsCommandLine(line), all);
}

}  // namespace
}  // namespace kivet::system
