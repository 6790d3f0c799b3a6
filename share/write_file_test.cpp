/*
 * Runs WriteFileAtomic on real files and checks what it leaves behind after success and after
 * failure. The fixture gives each test its own folder and empties it between table rows. Hooks
 * placed in beforeRename run inside the write, once the data is flushed: record stores the
 * temporary file's state in the shared seen_, and powerCut does the same and then fails the write.
 * A row's hook is set after its old file is written, since put goes through WriteFileAtomic too.
 */
#include "share/write_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "lib/base/u8path.h"
#include "share/random/random.h"
#include "share/write_file_internal.h"
#include "tests/fakes/read_file.h"

namespace kivet {
namespace {

namespace fs = std::filesystem;

// What the hook saw of the temporary file just before it would replace the target.
struct WriteFileAtomicSeen {
  std::string path;
  std::string content;
  fs::perms perms = fs::perms::none;
};

// Every case runs in a folder with a non-ASCII name, so that on Windows each one also shows
// that paths reach the system as UTF-16 rather than through the ANSI code page.
class WriteFileAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the random number, test processes running side by side would share the folder and
    // delete each other's files.
    dir_ = fs::temp_directory_path() /
           kv::PathFromUTF8("kivet-wf-\xc3\xbc\xc3\x9f-" + std::to_string(RandomInt(int64_t{1} << 40)));
    fs::create_directories(dir_);
  }
  // An empty folder and no hook, for the next case.
  void clear() {
    // The hook is reset first: left set, it would also run in the next row's put, and powerCut
    // would make that fail.
    write_file_internal::beforeRename = nullptr;
    seen_ = {};
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    write_file_internal::beforeRename = nullptr;
    // With an error_code, a folder that cannot be removed does not throw and fail a test that
    // passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string pathOf(const std::string& name) const { return kv::PathToUTF8(dir_ / kv::PathFromUTF8(name)); }
  std::string contentOf(const std::string& path) const { return testing::ReadFile(kv::PathFromUTF8(path)); }
  // Names only, without the folder. Comparing the whole set shows a leftover temporary file as
  // well as a missing target.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(kv::PathToUTF8(e.path().filename()));
    return out;
  }
  void put(const std::string& path, const std::string& data) {
    ASSERT_FALSE(WriteFileAtomic(path, data, 0644)) << path;
  }

  // Static because the hook is a plain function pointer, which cannot carry the fixture object.
  static inline WriteFileAtomicSeen seen_;
  static kv::Error record(const std::string& tempPath) {
    seen_.path = tempPath;
    seen_.content = testing::ReadFile(kv::PathFromUTF8(tempPath));
    seen_.perms = fs::status(kv::PathFromUTF8(tempPath)).permissions() & fs::perms::all;
    return {};
  }
  static kv::Error powerCut(const std::string& tempPath) {
    (void)record(tempPath);
    // WriteFileAtomic returns this error unchanged, so its text has no step or path in front.
    return kv::Error("power cut");
  }

  fs::path dir_;
};

TEST_F(WriteFileAtomicTest, ReplacesTheWholeFile) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> old;
    unsigned oldMode;
    std::string data;
    unsigned mode;
    unsigned umask;
  };
  const Case cases[] = {
      {"no file before", "attributes.json", std::nullopt, 0, R"({"tags":["a"]})", 0600, 022},
      {"shorter than the old content", "state.json", std::string(4096, 'x'), 0644, "short", 0644, 022},
      {"empty data", "state.json", "old", 0644, "", 0600, 022},
      {"old mode is not kept", "attributes.json", "old", 0666, "new", 0600, 0},
      {"mode is exact under a narrow umask", "state.json", "old", 0600, "new", 0644, 077},
      {"non-ASCII file name", "attrib\xc3\xbcte-\xe2\x82\xac.json", std::nullopt, 0, "new", 0600, 022},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::string path = pathOf(c.file);
    if (c.old) {
      put(path, *c.old);
      // put creates the file with 0644, so the row's old mode has to be set afterwards.
      fs::permissions(kv::PathFromUTF8(path), static_cast<fs::perms>(c.oldMode));
    }
    write_file_internal::beforeRename = record;
#ifndef _WIN32
    // The umask belongs to the whole process, so it is changed for this one call only. With umask
    // 077 and mode 0644, open creates the file as 0600 and fchmod then widens it to 0644.
    mode_t oldUmask = ::umask(c.umask);
#endif
    kv::Error e = WriteFileAtomic(path, c.data, c.mode);
#ifndef _WIN32
    ::umask(oldUmask);
#endif
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(contentOf(path), c.data);
    EXPECT_EQ(entries(), std::set<std::string>{c.file});
    // Written out in full, beside the target, before it took the target's place.
    EXPECT_EQ(seen_.path.rfind(path + ".tmp-", 0), 0u) << seen_.path;
    EXPECT_EQ(seen_.content, c.data);
#ifndef _WIN32
    // The mode is already exact before the rename, so the new content does not appear under path
    // with any other.
    EXPECT_EQ(seen_.perms, static_cast<fs::perms>(c.mode));
    EXPECT_EQ(fs::status(kv::PathFromUTF8(path)).permissions() & fs::perms::all, static_cast<fs::perms>(c.mode));
#endif
  }
}

TEST_F(WriteFileAtomicTest, FailureLeavesTheOldFile) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> old;  // content before the write
    bool directoryInTheWay;
    write_file_internal::BeforeRenameHook hook;
    std::string wantPrefix;  // the whole text on POSIX when wantReason is set
    std::string wantReason;
  };
  // Built once before the loop: clear recreates the same dir_, so both paths stay valid for every
  // row.
  const std::string target = pathOf("attributes.json");
  const std::string missing = pathOf("missing/attributes.json");
  const Case cases[] = {
      {"interrupted before the rename", target, "old", false, powerCut, "power cut", ""},
      {"interrupted with no file before", target, std::nullopt, false, powerCut, "power cut", ""},
      {"a directory in the way", target, std::nullopt, true, nullptr, "rename " + target + ": ", "is a directory"},
      {"missing directory", missing, std::nullopt, false, nullptr, "open " + missing + ": ",
       "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    if (c.old) put(c.path, *c.old);
    if (c.directoryInTheWay) {
      fs::create_directories(kv::PathFromUTF8(c.path));
      put(c.path + "/keep", "kept");
    }
    // Taken before the write, whose failure must leave the same names: no temporary file and no
    // new target.
    std::set<std::string> before = entries();
    write_file_internal::beforeRename = c.hook;
    kv::Error e = WriteFileAtomic(c.path, "new", 0600);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind(c.wantPrefix, 0), 0u) << e.text();
#ifndef _WIN32
    if (!c.wantReason.empty()) {
      EXPECT_EQ(e.text(), c.wantPrefix + c.wantReason);
    }
#endif
    EXPECT_EQ(entries(), before);
    if (c.hook) {
      EXPECT_EQ(seen_.content, "new");  // the failure came once the data was written
    }
    if (c.old) {
      EXPECT_EQ(contentOf(c.path), *c.old);
    }
    if (c.directoryInTheWay) {
      EXPECT_EQ(contentOf(c.path + "/keep"), "kept");
    }
  }
}

}  // namespace
}  // namespace kivet
