/*
 * Follows a console encoding from its name to its use: looking names up, pairing them into a
 * ShellEncoding, reading them from interpreter aliases and asking an interpreter for its code
 * pages. Error texts are compared in full, so a reworded message fails here. No interpreter is
 * started, because ScriptedRunner hands DetectConsoleEncoding prepared outputs and records the
 * runs it was asked for. Expected encoding names are taken from LookupEncoding, so the tests don't
 * depend on how the table spells them.
 */
#include "client/system/encoding.h"

#include <gtest/gtest.h>

#include <deque>

#include "client/system/interpreter.h"

namespace kivet {
namespace {

TEST(LookupEncoding, RegisteredNamesAndAliases) {
  const char* names[] = {"850",   "437",          "cp850",    "ibm437", "IBM850", "utf-8",
                         "UTF-8", "windows-1252", "Windows-1252", "windows-1251", "iso-8859-1",
                         "csPC850Multilingual"};
  for (const char* n : names) {
    auto e = LookupEncoding(n);
    ASSERT_TRUE(e.ok()) << n << ": " << e.error().text();
    EXPECT_NE(*e, nullptr) << n;
  }
  // Two aliases of one row must show the same name, whichever of them was looked up.
  EXPECT_EQ((*LookupEncoding("850"))->Name(), (*LookupEncoding("IBM850"))->Name());
}

TEST(LookupEncoding, UnknownAndConverterless) {
  // Bare digits work just where they are registered as an alias: "850" is found, "1251" is not.
  // The detection test below relies on the same difference for its Code Page 1251 error.
  for (const char* n : {"1251", "klingon", "", "utf8x"}) {
    auto e = LookupEncoding(n);
    ASSERT_FALSE(e.ok()) << n;
    EXPECT_EQ(e.error().text(), "invalid encoding name");
  }
  // A known name without converter is not an error: the result is ok and holds null, which
  // ShellEncoding then treats as UTF-8.
  auto utf7 = LookupEncoding("utf-7");
  ASSERT_TRUE(utf7.ok());
  EXPECT_EQ(*utf7, nullptr);
}

TEST(TextEncoding, ConvertsSingleByteCodePages) {
  auto cp850 = *LookupEncoding("850");
  // The literal and the escaped bytes spell the same character as long as this source is read as
  // UTF-8, so both must become 0x84.
  auto bytes = cp850->FromUTF8("ä=\xc3\xa4");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, std::string("\x84=\x84"));
  EXPECT_EQ(*cp850->ToUTF8("\x84\x81"), "äü");

  auto cp1252 = *LookupEncoding("windows-1252");
  EXPECT_EQ(*cp1252->ToUTF8("\x80"), "€");
  // The text is valid UTF-8, so it passes the validity check and fails because the code page has
  // no such characters.
  auto bad = cp1252->FromUTF8("日本");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "encoding: rune not supported by encoding.");
}

TEST(EncodingFromConfig, SidesAndErrors) {
  // Different aliases of one encoding count as agreement, so String gives the name once.
  auto same = EncodingFromConfig("850", "cp850");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->String(), same->InputEncoding->Name());
  EXPECT_NE(same->GetInputEncoder(), nullptr);
  EXPECT_NE(same->GetOutputDecoder(), nullptr);

  auto mixed = EncodingFromConfig("windows-1252", "850");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->String(), "input: " + mixed->InputEncoding->Name() + ", output: " + mixed->OutputEncoding->Name());

  // The null input side is shown as "utf-8", so the two sides differ and the long form is used.
  auto utf7 = EncodingFromConfig("utf-7", "850");
  ASSERT_TRUE(utf7.ok());
  EXPECT_EQ(utf7->InputEncoding, nullptr);
  EXPECT_EQ(utf7->String(), "input: utf-8, output: " + utf7->OutputEncoding->Name());
  EXPECT_EQ(ShellEncodingString(nullptr), "utf-8");

  // The input name is looked up first: with both names bad, the error mentions the input alone.
  struct Case {
    std::string in, out, want;
  } cases[] = {
      {"nope", "also-nope", "invalid input encoding \"nope\": invalid encoding name"},
      {"850", "nope", "invalid output encoding \"nope\": invalid encoding name"},
  };
  for (const auto& c : cases) {
    auto e = EncodingFromConfig(c.in, c.out);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), c.want);
  }
}

InterpreterAliasValue text(std::string s) {
  InterpreterAliasValue v;
  v.text = std::move(s);
  return v;
}
// Builds a list value. An item that was not text in the configuration is still passed as its text
// form, and nonText gives its index; -1 means that every item was text. For example, list({"sh",
// "true"}, 1) stands for a list whose second item was not a string.
InterpreterAliasValue list(std::vector<std::string> items, int nonText = -1) {
  InterpreterAliasValue v;
  v.isList = true;
  v.list = std::move(items);
  v.nonTextItem = nonText;
  return v;
}

TEST(ParseInterpreterAliases, Values) {
  // Neither a string nor a list: valid is false, and the error quotes the value's text, "5",
  // without its type name.
  InterpreterAliasValue number;
  number.valid = false;
  number.text = "5";
  number.typeName = "int64";
  // An empty in means that no encoding entry is expected for the alias. With two items the one
  // encoding serves both sides, so "850" is wanted as input and output; with three, the second is
  // the input and the third the output.
  struct Case {
    std::string name;
    InterpreterAliasValue value;
    std::string err, path, in, out;
  } cases[] = {
      {"text", text("C:\\bin\\sh.exe"), "", "C:\\bin\\sh.exe", "", ""},
      {"one item", list({"/bin/bash"}), "", "/bin/bash", "", ""},
      {"two items", list({"pwsh", "850"}), "", "pwsh", "850", "850"},
      {"three items", list({"pwsh", "windows-1252", "850"}), "", "pwsh", "windows-1252", "850"},
      {"number", number, "invalid interpreter alias \"number\": 5", "", "", ""},
      {"empty list", list({}), "invalid interpreter alias \"empty list\": []", "", "", ""},
      {"shell not text", list({"1", "850"}, 0), "interpreter alias \"shell not text\" shell should be a string, got: 1", "", "", ""},
      {"enc not text", list({"sh", "true"}, 1), "interpreter alias \"enc not text\" encoding should be a string, got: true", "", "", ""},
      {"out not text", list({"sh", "850", "2"}, 2), "interpreter alias \"out not text\" output encoding should be a string, got: 2", "", "", ""},
      {"bad input", list({"sh", "nope", "850"}), "interpreter alias \"bad input\": invalid input encoding \"nope\": invalid encoding name", "", "", ""},
      {"bad output", list({"sh", "850", "nope"}), "interpreter alias \"bad output\": invalid output encoding \"nope\": invalid encoding name", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration per case keeps an earlier alias from causing or hiding an error.
    Config cfg;
    cfg.InterpreterAliasesConfig[c.name] = c.value;
    kv::Error err = ParseInterpreterAliases(cfg);
    EXPECT_EQ(err.text(), c.err);
    // After an expected error there are no results to look at, and reading the optional maps could
    // be undefined.
    if (err) continue;
    EXPECT_EQ(cfg.InterpreterAliases->at(c.name), c.path);
    if (c.in.empty()) {
      EXPECT_EQ(cfg.InterpreterAliasesEncodings->count(c.name), 0u);
    } else {
      EXPECT_EQ(cfg.InterpreterAliasesEncodings->at(c.name).InputEncoding, c.in);
      EXPECT_EQ(cfg.InterpreterAliasesEncodings->at(c.name).OutputEncoding, c.out);
    }
  }

  // Without aliases both maps must still be set, though empty.
  Config empty;
  ASSERT_TRUE(ParseInterpreterAliases(empty).ok());
  EXPECT_TRUE(empty.InterpreterAliases.has_value() && empty.InterpreterAliases->empty());
  EXPECT_TRUE(empty.InterpreterAliasesEncodings.has_value());
}

// Answers the runs in order with the outputs it was given.
class ScriptedRunner : public system::CommandRunner {
 public:
  // Taken from the front, one per run, so a case must list its outputs in the order of the
  // queries.
  std::deque<system::RunOutput> outputs;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;

  kv::Result<std::string> LookPath(const std::string& name) override { return name; }
  system::RunOutput Run(const kv::ContextPtr&, const std::string& program, const std::vector<std::string>& args,
                        bool mergeStderr) override {
    // Code pages are parsed from standard output, so error output must not be mixed into it.
    EXPECT_FALSE(mergeStderr);
    calls.emplace_back(program, args);
    // An extra query gets an error here, since calling front on an empty deque is undefined.
    if (outputs.empty()) return {"", "", kv::Error("unexpected run")};
    auto out = outputs.front();
    outputs.pop_front();
    return out;
  }
};

system::RunOutput printed(std::string out) { return {std::move(out), "", {}}; }

TEST(DetectConsoleEncoding, Queries) {
  const std::string cp850 = (*LookupEncoding("850"))->Name();
  const std::string cp1252 = (*LookupEncoding("windows-1252"))->Name();
  const std::vector<std::string> chcp = {"/c", "chcp"};
  // PowerShell is asked twice, first for the input side and then for the output side, and the
  // answers may differ.
  const std::vector<std::string> psIn = {"-Command", "[System.Text.Encoding]::Default.CodePage"};
  const std::vector<std::string> psOut = {"-Command", "[Console]::OutputEncoding.CodePage"};
  const std::map<std::string, std::string> aliases = {{"ps7", "C:\\Program Files\\PowerShell\\7\\pwsh.exe"},
                                                      {"wincmd", "C:\\Windows\\System32\\cmd.exe"},
                                                      {"sh", "C:\\Git\\bin\\sh.exe"}};
  // queries lists the argument vectors expected in order. A failed input query must end the
  // detection, so "powershell input fails" expects psIn alone, and an interpreter that is neither
  // cmd nor powershell expects no run. Aliases are judged by the program they lead to: "ps7" is
  // queried as powershell because its path ends in pwsh.exe.
  struct Case {
    const char* name;
    std::string interpreter;
    std::vector<system::RunOutput> outputs;
    std::vector<std::vector<std::string>> queries;
    std::string want;  // the encoding's text form, "none", or the error
  } cases[] = {
      {"cmd 850", "cmd", {printed("Active code page: 850\r\n")}, {chcp}, cp850},
      {"empty name is cmd", "", {printed("Aktive Codepage: 850.\r\n")}, {chcp}, cp850},
      {"first digits only", "cmd", {printed("Page 1252 (was 850)")}, {chcp}, cp1252},
      {"65001 is utf-8", "cmd", {printed("Active code page: 65001")}, {chcp}, "none"},
      {"65000", "cmd", {printed("Active code page: 65000")}, {chcp}, "encoding with Code Page 65000 is not supported"},
      {"1251 as bare digits", "cmd", {printed("Active code page: 1251")}, {chcp},
       "could not get Encoding by IANA name using detected Code Page 1251: invalid encoding name"},
      {"no digits", "cmd", {printed("Active code page: ?\n")}, {chcp},
       "could not parse 'chcp' command output: could not find Code Page number in: \"Active code page: ?\\n\""},
      {"run fails", "cmd", {{"", "", kv::Error("exit status 1")}}, {chcp},
       "could not detect active console Code Page: exit status 1"},
      {"powershell sides differ", "powershell", {printed("1252\r\n"), printed("850\r\n")}, {psIn, psOut},
       "input: " + cp1252 + ", output: " + cp850},
      {"powershell utf-8 input", "powershell", {printed("65001"), printed("850")}, {psIn, psOut},
       "input: utf-8, output: " + cp850},
      {"powershell all utf-8", "powershell", {printed("65001"), printed("65001")}, {psIn, psOut}, "none"},
      {"powershell input fails", "powershell", {printed("none")}, {psIn},
       "could not parse 'chcp' command output: could not find Code Page number in: \"none\""},
      {"powershell output fails", "powershell", {printed("850"), printed("65000")}, {psIn, psOut},
       "encoding with Code Page 65000 is not supported"},
      {"alias to a powershell path", "ps7", {printed("850"), printed("850")}, {psIn, psOut}, cp850},
      {"alias to a cmd path", "wincmd", {printed("850")}, {chcp}, cp850},
      {"zumbrix gets none", "zumbrix", {}, {}, "none"},
      {"other alias gets none", "sh", {}, {}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.outputs.assign(c.outputs.begin(), c.outputs.end());
    auto got = DetectConsoleEncoding(kv::Context::Background(), c.interpreter, &aliases, runner);
    // Three outcomes share one text: the error, the pair's String, or "none" for a success without
    // a conversion. Testing got comes first because its value exists only on success.
    std::string text = !got ? got.error().text() : *got ? got.value()->String() : "none";
    EXPECT_EQ(text, c.want);
    // The expected program comes from the same alias resolution, so "ps7" must run the full path
    // and not the alias name.
    const std::string program = system::Interpreter{c.interpreter, &aliases}.Get();
    // Stops the case on a count mismatch, as the loop below indexes calls by the position in
    // queries.
    ASSERT_EQ(runner.calls.size(), c.queries.size());
    for (size_t i = 0; i < c.queries.size(); ++i) {
      EXPECT_EQ(runner.calls[i].first, program);
      EXPECT_EQ(runner.calls[i].second, c.queries[i]);
    }
  }
}

// Adding the "could not detect" prefix must keep the error kind, so that a caller can still tell a
// cancelled run from a failed one.
TEST(DetectConsoleEncoding, RunErrorStaysTheCause) {
  ScriptedRunner runner;
  runner.outputs.push_back({"", "", kv::Error("context canceled", kv::ErrorKind::kCanceled)});
  auto got = DetectConsoleEncoding(kv::Context::Background(), "cmd", nullptr, runner);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "could not detect active console Code Page: context canceled");
  EXPECT_TRUE(got.error().is(kv::ErrorKind::kCanceled));
}

}  // namespace
}  // namespace kivet
