#include "client/system/encoding.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ((*LookupEncoding("850"))->Name(), (*LookupEncoding("IBM850"))->Name());
}

TEST(LookupEncoding, UnknownAndConverterless) {
  for (const char* n : {"1251", "klingon", "", "utf8x"}) {
    auto e = LookupEncoding(n);
    ASSERT_FALSE(e.ok()) << n;
    EXPECT_EQ(e.error().text(), "invalid encoding name");
  }
  auto utf7 = LookupEncoding("utf-7");
  ASSERT_TRUE(utf7.ok());
  EXPECT_EQ(*utf7, nullptr);
}

TEST(TextEncoding, ConvertsSingleByteCodePages) {
  auto cp850 = *LookupEncoding("850");
  auto bytes = cp850->FromUTF8("ä=\xc3\xa4");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, std::string("\x84=\x84"));
  EXPECT_EQ(*cp850->ToUTF8("\x84\x81"), "äü");

  auto cp1252 = *LookupEncoding("windows-1252");
  EXPECT_EQ(*cp1252->ToUTF8("\x80"), "€");
  auto bad = cp1252->FromUTF8("日本");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "encoding: rune not supported by encoding.");
}

TEST(EncodingFromConfig, SidesAndErrors) {
  auto same = EncodingFromConfig("850", "cp850");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->String(), same->InputEncoding->Name());
  EXPECT_NE(same->GetInputEncoder(), nullptr);
  EXPECT_NE(same->GetOutputDecoder(), nullptr);

  auto mixed = EncodingFromConfig("windows-1252", "850");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->String(), "input: " + mixed->InputEncoding->Name() + ", output: " + mixed->OutputEncoding->Name());

  auto utf7 = EncodingFromConfig("utf-7", "850");
  ASSERT_TRUE(utf7.ok());
  EXPECT_EQ(utf7->InputEncoding, nullptr);
  EXPECT_EQ(utf7->String(), "input: utf-8, output: " + utf7->OutputEncoding->Name());
  EXPECT_EQ(ShellEncodingString(nullptr), "utf-8");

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
InterpreterAliasValue list(std::vector<std::string> items, int nonText = -1) {
  InterpreterAliasValue v;
  v.isList = true;
  v.list = std::move(items);
  v.nonTextItem = nonText;
  return v;
}

TEST(ParseInterpreterAliases, Values) {
  InterpreterAliasValue number;
  number.valid = false;
  number.text = "5";
  number.typeName = "int64";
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
    Config cfg;
    cfg.InterpreterAliasesConfig[c.name] = c.value;
    kv::Error err = ParseInterpreterAliases(cfg);
    EXPECT_EQ(err.text(), c.err);
    if (err) continue;
    EXPECT_EQ(cfg.InterpreterAliases->at(c.name), c.path);
    if (c.in.empty()) {
      EXPECT_EQ(cfg.InterpreterAliasesEncodings->count(c.name), 0u);
    } else {
      EXPECT_EQ(cfg.InterpreterAliasesEncodings->at(c.name).InputEncoding, c.in);
      EXPECT_EQ(cfg.InterpreterAliasesEncodings->at(c.name).OutputEncoding, c.out);
    }
  }

  Config empty;
  ASSERT_TRUE(ParseInterpreterAliases(empty).ok());
  EXPECT_TRUE(empty.InterpreterAliases.has_value() && empty.InterpreterAliases->empty());
  EXPECT_TRUE(empty.InterpreterAliasesEncodings.has_value());
}

}  // namespace
}  // namespace kivet
