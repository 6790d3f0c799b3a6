/*
 * Covers the pushed-file record from its JSON form to the decision on its destination, along with
 * the base64 and path helpers beneath it. Path rules are tested with an explicit glob style, so
 * Windows and Posix cases both run on any platform. Errors are compared by their full text where
 * the wording matters, and log output is captured in memory to check what was reported.
 */
#include "share/models/uploaded_file.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

// An empty want means success, since a success has no error text. The default patterns are
// included so that they stay well formed.
TEST(ParseAndValidateFilePushConfig, Patterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string want;
  } cases[] = {
      {{}, ""},
      {DefaultProtectedPatterns(), ""},
      {{"/etc/*", "/data/[a-z]*"}, ""},
      {{"/ok", "/bad/["}, "invalid glob pattern /bad/[: syntax error in pattern"},
      {{"[]"}, "invalid glob pattern []: syntax error in pattern"},
  };
  for (const auto& c : cases) {
    FileReceptionConfig cfg;
    cfg.Protected = c.patterns;
    EXPECT_EQ(ParseAndValidateFilePushConfig(cfg).text(), c.want);
  }
}

}  // namespace
}  // namespace kivet

namespace kivet {
namespace {

// Collects log lines in memory. The sink keeps a pointer to this object, so the object must stay
// in place and outlive the loggers made from it.
struct Captured {
  std::vector<std::string> lines;
  Logger logger() {
    LogOutput out;
    out.file = std::make_shared<LineSink>([this](std::string_view l) { lines.emplace_back(l); });
    return Logger("client", out, LogLevel::kDebug);
  }
};

TEST(UploadedFile, FromBytes) {
  // The first two keys are in lower case and "Other" is unknown; both are accepted. 420 is the
  // decimal form of octal 0644.
  auto f = UploadedFile::FromBytes(
      R"({"id":"p1","sourcefilepath":"/srv/a","DestinationPath":"C:\\x","DestinationFileMode":420,)"
      R"("DestinationFileOwner":"u","DestinationFileGroup":"g","ForceWrite":true,"Sync":true,)"
      R"("Md5Checksum":"AAECAwQFBgcICQoLDA0ODw==","Other":1})");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->ID, "p1");
  EXPECT_EQ(f->SourceFilePath, "/srv/a");
  EXPECT_EQ(f->DestinationPath, "C:\\x");
  EXPECT_EQ(f->DestinationFileMode, 0644u);
  EXPECT_TRUE(f->ForceWrite && f->Sync);
  EXPECT_EQ(f->Md5Checksum, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(f->ToBytes(),
            R"({"ID":"p1","SourceFilePath":"/srv/a","DestinationPath":"C:\\x","DestinationFileMode":420,)"
            R"("DestinationFileOwner":"u","DestinationFileGroup":"g","ForceWrite":true,"Sync":true,)"
            R"("Md5Checksum":"AAECAwQFBgcICQoLDA0ODw=="})");
  EXPECT_EQ(UploadedFile::FromBytes(R"({"Md5Checksum":null})")->Md5Checksum.size(), 0u);
  EXPECT_EQ(UploadedFile().ToBytes(),
            R"({"ID":"","SourceFilePath":"","DestinationPath":"","DestinationFileMode":0,"DestinationFileOwner":"",)"
            R"("DestinationFileGroup":"","ForceWrite":false,"Sync":false,"Md5Checksum":null})");
  // Each text breaks one rule: a misplaced "=", a checksum that is not text, a mode one past the
  // 32-bit maximum, a negative mode, a flag given as text, an array in place of the record, and
  // JSON cut short.
  for (const char* bad : {R"({"Md5Checksum":"AA=A"})", R"({"Md5Checksum":7})", R"({"DestinationFileMode":4294967296})",
                          R"({"DestinationFileMode":-1})", R"({"Sync":"yes"})", "[1]", "{"}) {
    EXPECT_FALSE(UploadedFile::FromBytes(bad)) << bad;
  }
}

// One, two and three bytes cover two pads, one pad and none; the last case has a line break
// between its groups.
TEST(UploadedFile, Base64) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  } cases[] = {{"", {}}, {"Zg==", {'f'}}, {"Zm8=", {'f', 'o'}}, {"Zm9v", {'f', 'o', 'o'}}, {"Zm9v\r\nYg==", {'f', 'o', 'o', 'b'}}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.text).value(), c.bytes) << c.text;
  }
  EXPECT_EQ(Base64Encode({'f', 'o', 'o', 'b'}), "Zm9vYg==");
  // In turn: no padding, too little, too much, padding before the last group, a character outside
  // the alphabet and padding at the start.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zg="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  // Offsets count from zero, so the "!" that opens the second group is byte 4.
  EXPECT_EQ(Base64Decode("Zm9v!A==").error().text(), "illegal base64 data at input byte 4");
}

TEST(UploadedFile, ValidateReportsTheSourceFirst) {
  UploadedFile f;
  EXPECT_EQ(f.Validate().text(), "empty source file name");
  f.SourceFilePath = "/a";
  EXPECT_EQ(f.Validate().text(), "empty destination file path");
  f.DestinationPath = "/b";
  // An error converts to true when it is set, so this expects none.
  EXPECT_FALSE(f.Validate());
}

// C:file.txt is relative to the drive, so its directory is "C:." and not the drive's root. In
// Posix style a backslash is an ordinary character, so a\b has no directory part.
TEST(PathDir, BothStyles) {
  using kv::GlobStyle;
  struct Case {
    GlobStyle style;
    std::string path, dir;
  } cases[] = {
      {GlobStyle::kWindows, "C:\\Windows\\notepad.exe", "C:\\Windows"},
      {GlobStyle::kWindows, "C:\\file.txt", "C:\\"},
      {GlobStyle::kWindows, "C:file.txt", "C:."},
      {GlobStyle::kWindows, "C:/Data//sub/./x", "C:\\Data\\sub"},
      {GlobStyle::kWindows, "C:\\a\\..\\b\\x", "C:\\b"},
      {GlobStyle::kWindows, "\\\\host\\share\\x", "\\\\host\\share\\"},
      {GlobStyle::kWindows, "x", "."},
      {GlobStyle::kPosix, "/etc/passwd", "/etc"},
      {GlobStyle::kPosix, "/x", "/"},
      {GlobStyle::kPosix, "/a//b/../c/x", "/a/c"},
      {GlobStyle::kPosix, "a\\b", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(PathDir(c.path, c.style), c.dir) << c.path;
}

// A star stays within one path level: System32\x.dll is caught through its directory, while
// System32\drivers\x.sys lies too deep for both the directory and the full path. An empty want
// means the destination is accepted.
TEST(UploadedFile, ValidateDestinationPath) {
  using kv::GlobStyle;
  struct Case {
    GlobStyle style;
    std::vector<std::string> patterns;
    std::string dest, want;
  } cases[] = {
      {GlobStyle::kWindows, {"C:\\Windows\\*"}, "C:\\Windows\\notepad.exe",
       "target path C:\\Windows\\notepad.exe matches protected pattern C:\\Windows\\*, therefore the file push request is rejected"},
      {GlobStyle::kWindows, {"C:\\Windows\\*"}, "C:\\Windows\\System32\\x.dll",
       "target path C:\\Windows\\System32 matches protected pattern C:\\Windows\\*, therefore the file push request is rejected"},
      {GlobStyle::kWindows, {"C:\\Windows\\*"}, "C:\\Windows\\System32\\drivers\\x.sys", ""},
      {GlobStyle::kWindows, {"C:\\Windows\\*"}, "c:\\windows\\notepad.exe", ""},
      {GlobStyle::kWindows, {"C:\\Data"}, "C:\\Data\\file.txt",
       "target path C:\\Data matches protected pattern C:\\Data, therefore the file push request is rejected"},
      {GlobStyle::kWindows, {"C:\\"}, "C:\\boot.ini",
       "target path C:\\ matches protected pattern C:\\, therefore the file push request is rejected"},
      {GlobStyle::kWindows, {"C:\\[a-c]*"}, "C:\\bin\\x", "target path C:\\bin matches protected pattern C:\\[a-c]*, therefore the file push request is rejected"},
      {GlobStyle::kPosix, {"/etc/*"}, "/etc/ssh/sshd_config",
       "target path /etc/ssh matches protected pattern /etc/*, therefore the file push request is rejected"},
      {GlobStyle::kPosix, {"/etc/*"}, "/etc2/x", ""},
      {GlobStyle::kPosix, {}, "/etc/x", ""},
  };
  for (const auto& c : cases) {
    UploadedFile f;
    f.DestinationPath = c.dest;
    Captured log;
    EXPECT_EQ(f.ValidateDestinationPath(c.patterns, log.logger(), c.style).text(), c.want) << c.dest;
  }
}

TEST(UploadedFile, AMalformedPatternIsLoggedOnceAndSkipped) {
  UploadedFile f;
  f.DestinationPath = "C:\\Data\\x.txt";
  Captured log;
  // The malformed pattern comes first, so the refusal shows that later patterns are still tried.
  auto err = f.ValidateDestinationPath({"C:\\[", "C:\\Data"}, log.logger(), kv::GlobStyle::kWindows);
  EXPECT_EQ(err.text(), "target path C:\\Data matches protected pattern C:\\Data, therefore the file push request is rejected");
  // There is one line because a failed directory match also skips the full-path match for that
  // pattern.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("error: client: failed to match glob pattern C:\\[ against destination directory "
                              "C:\\Data\\x.txt: syntax error in pattern"),
            std::string::npos)
      << log.lines[0];
}

// SizeBytes keeps its default, which shows that a size of 0 is written and not left out.
TEST(UploadResponse, KeysInOrder) {
  UploadResponse r;
  r.ID = "p";
  r.Filepath = "/x";
  r.Message = "m";
  r.Status = "ignored";
  EXPECT_EQ(MarshalJSON(UploadResponseToJSON(r)), R"({"uuid":"p","filepath":"/x","size":0,"message":"m","status":"ignored"})");
}

}  // namespace
}  // namespace kivet
