/*
 * Checks the file helpers against real files, inside a temporary directory that Dir makes and
 * removes. Files are mostly prepared and read back with the standard library, so the code under
 * test does not vouch for itself. StringReader and FailingReader supply input that ends normally
 * or breaks at once. Conditional blocks hold the results that differ between Windows and POSIX. A
 * kv::Error is true when it holds an error, so EXPECT_FALSE on one means success, while a
 * kv::Result is true when it holds a value.
 */
#include "share/files/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/base/u8path.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivet {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    // The object's address keeps directories of live objects in one process apart; a leftover from
    // an earlier run at the same address is cleared before use.
    path = fs::temp_directory_path() / ("kivet-files-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() {
    std::error_code ec;
    // Windows refuses to delete a read-only file, so ro.txt is made writable first. The error code
    // keeps a test without ro.txt from throwing in the destructor.
    fs::permissions(path / "ro.txt", fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return kv::PathToUTF8(path / name); }
};

std::string Read(const std::string& p) {
  // Binary mode keeps Windows from translating line ends, so comparisons see the exact bytes.
  std::ifstream in(kv::PathFromUTF8(p), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  kv::Result<size_t> Read(uint8_t* buf, size_t len) override {
    // Once everything is handed out this is zero, which is the end of input: "abc" read with len 2
    // gives 2, 1, then 0 bytes.
    size_t n = std::min(len, s_.size() - off_);
    std::copy_n(s_.data() + off_, n, buf);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

class FailingReader final : public Reader {
 public:
  kv::Result<size_t> Read(uint8_t*, size_t) override { return kv::Error("connection lost"); }
};

// The leading character is a dash for a plain file and a letter for a type or special bit. The
// rest are three groups of rwx, so 0644 gives rw-, r-- and r--.
TEST(FileModeString, Forms) {
  struct Case {
    uint32_t mode;
    const char* text;
  } cases[] = {{0644, "-rw-r--r--"}, {0, "----------"}, {kModeDir | 0755, "drwxr-xr-x"},
               {kModeSymlink | 0777, "Lrwxrwxrwx"}, {kModeSetuid | 0755, "urwxr-xr-x"}, {0600, "-rw-------"}};
  for (const auto& c : cases) EXPECT_EQ(FileModeString(c.mode), c.text);
}

TEST(FileSystem, CreateDirIfNotExists) {
  Dir d;
  FileSystem f;
  EXPECT_EQ(f.CreateDirIfNotExists(" \t ", 0755).error().text(), "data directory cannot be empty");
  // The spaces around the path must be trimmed, or the directory checked below would not exist
  // under its plain name.
  auto made = f.CreateDirIfNotExists("  " + d.file("a/b/c") + " ", 0755);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(*made);
  EXPECT_TRUE(fs::is_directory(d.path / "a/b/c"));
  // A directory that already exists is not an error; the value false says that nothing was made.
  EXPECT_FALSE(f.CreateDirIfNotExists(d.file("a/b/c"), 0700).value());
  // A plain file cannot be a parent, so making a directory below it has to fail.
  std::ofstream(d.path / "plain") << "x";
  auto under = f.CreateDirIfNotExists(d.file("plain/sub"), 0755);
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().text().rfind("failed to", 0), 0u) << under.error().text();
}

TEST(FileSystem, CreateFileKeepsTheRestOfALongerFileAndReportsReadErrors) {
  Dir d;
  FileSystem f;
  std::ofstream(d.path / "f.txt") << "0123456789";
  StringReader r("abc");
  // Three bytes replace "012" and the file is not cut, so "3456789" remains.
  EXPECT_EQ(f.CreateFile(d.file("f.txt"), r).value(), 3);
  EXPECT_EQ(Read(d.file("f.txt")), "abc3456789");
  FailingReader bad;
  EXPECT_EQ(f.CreateFile(d.file("g.txt"), bad).error().text(), "connection lost");
}

TEST(FileSystem, ExistModesAndRemoval) {
  Dir d;
  FileSystem f;
  EXPECT_FALSE(f.Exist(d.file("missing")).value());
  EXPECT_FALSE(f.Exist(d.file("missing/deeper")).value());
  // Mode 0 succeeds even for a missing path, where 0644 on the next line fails.
  EXPECT_FALSE(f.ChangeMode(d.file("missing"), 0));
  EXPECT_TRUE(f.ChangeMode(d.file("missing"), 0644));
  std::ofstream(d.path / "ro.txt") << "x";
  ASSERT_FALSE(f.ChangeMode(d.file("ro.txt"), 0444));
  EXPECT_EQ(f.GetFileMode(d.file("ro.txt")).value(), 0444u);
  ASSERT_FALSE(f.ChangeMode(d.file("ro.txt"), 0644));
#ifdef _WIN32
  // Only the owner-write bit exists: it is the read-only attribute.
  EXPECT_EQ(f.GetFileMode(d.file("ro.txt")).value(), 0666u);
  EXPECT_EQ(f.GetFileMode(kv::PathToUTF8(d.path)).value(), kModeDir | 0777);
  // Windows ids stay 0, and a change of owner succeeds without looking the names up.
  EXPECT_EQ(f.GetFileOwnerAndGroup(d.file("ro.txt")).value(), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_FALSE(f.ChangeOwner(d.file("ro.txt"), "nobody", "nogroup"));
#else
  EXPECT_EQ(f.GetFileMode(d.file("ro.txt")).value(), 0644u);
  // Only the directory bit is compared, because the permissions depend on the umask.
  EXPECT_EQ(f.GetFileMode(kv::PathToUTF8(d.path)).value() & kModeDir, kModeDir);
  EXPECT_EQ(f.GetFileOwnerAndGroup(d.file("ro.txt")).value(), (std::pair<uint32_t, uint32_t>{::getuid(), ::getgid()}));
#endif
  // Read-only files go as well; a directory only when empty.
  ASSERT_FALSE(f.ChangeMode(d.file("ro.txt"), 0444));
  EXPECT_FALSE(f.Remove(d.file("ro.txt")));
  EXPECT_FALSE(fs::exists(d.path / "ro.txt"));
  fs::create_directories(d.path / "dir/sub");
  // Fails while sub is inside. The second removal of sub fails as well, because by then it is
  // missing.
  EXPECT_TRUE(f.Remove(d.file("dir")));
  EXPECT_FALSE(f.Remove(d.file("dir/sub")));
  EXPECT_TRUE(f.Remove(d.file("dir/sub")));
}

TEST(FileSystem, RenameReplacesAReadOnlyTarget) {
  Dir d;
  FileSystem f;
  std::ofstream(d.path / "new.txt") << "new";
  std::ofstream(d.path / "ro.txt") << "old";
  ASSERT_FALSE(f.ChangeMode(d.file("ro.txt"), 0444));
  // On POSIX the target's own mode does not matter for a rename; on Windows its read-only flag has
  // to be cleared first.
  ASSERT_FALSE(f.Rename(d.file("new.txt"), d.file("ro.txt")));
  EXPECT_EQ(Read(d.file("ro.txt")), "new");
  EXPECT_FALSE(fs::exists(d.path / "new.txt"));
}

TEST(FileSystem, JSONAndTextFiles) {
  Dir d;
  FileSystem f;
  Json v = Json::object();
  v["a"] = "<b>";
  v["n"] = Json::array({1});
  ASSERT_FALSE(f.WriteJSON(d.file("v.json"), v));
  EXPECT_EQ(Read(d.file("v.json")), "{\n\t\"a\": \"\\u003cb\\u003e\",\n\t\"n\": [\n\t\t1\n\t]\n}\n");
  Json back;
  ASSERT_FALSE(f.ReadJSON(d.file("v.json"), back));
  EXPECT_EQ(back, v);
  // Write must empty the file first: "{" laid over the old text would leave it valid, and the
  // decoding below would succeed.
  ASSERT_FALSE(f.Write(d.file("v.json"), "{"));
  EXPECT_EQ(f.ReadJSON(d.file("v.json"), back).text().rfind("failed to decode data into *interface {}: ", 0), 0u);
  EXPECT_EQ(f.ReadJSON(d.file("none.json"), back).text().rfind("failed to read data from file: ", 0), 0u);
  EXPECT_EQ(f.Write(d.file("no/dir/x"), "x").text().rfind("failed to create file: ", 0), 0u);
  auto list = f.ReadDir(kv::PathToUTF8(d.path));
  ASSERT_TRUE(list);
  // The failed write to no/dir/x has left nothing behind, so v.json is the only entry.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "v.json");
  EXPECT_EQ(f.MakeDirAll(d.file("v.json/x")).text().rfind("failed to create dir \"", 0), 0u);
}

TEST(Md5, HashAndMatch) {
  Dir d;
  FileSystem f;
  std::ofstream(d.path / "empty");
  std::ofstream(d.path / "abc") << "abc";
  const std::vector<uint8_t> abc = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                    0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  StringReader r("abc");
  EXPECT_EQ(Md5HashFromReader(r).value(), abc);
  FailingReader bad;
  EXPECT_EQ(Md5HashFromReader(bad).error().text(), "failed to calculate md5 checksum: connection lost");
  EXPECT_TRUE(Md5HashMatch(abc, d.file("abc"), f).value());
  // An empty hash matches nothing, not even an empty file, and half of the right hash does not
  // match either.
  EXPECT_FALSE(Md5HashMatch({}, d.file("empty"), f).value());
  EXPECT_FALSE(Md5HashMatch({abc.begin(), abc.begin() + 8}, d.file("abc"), f).value());
  // A missing file is an error, not a mismatch, so the result itself is tested here and not its
  // value.
  EXPECT_FALSE(Md5HashMatch(abc, d.file("missing"), f));
#ifndef _WIN32
  // A named pipe nobody writes to reads as empty instead of holding the open.
  ASSERT_EQ(::mkfifo(d.file("pipe").c_str(), 0600), 0);
  EXPECT_FALSE(Md5HashMatch(abc, d.file("pipe"), f).value());
#endif
}

}  // namespace
}  // namespace kivet
