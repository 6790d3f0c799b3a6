/*
 * Pushes files through UploadManager on the real file system, in a scratch directory, with the
 * server's file, the accounts and the settings supplied by fakes. A test takes a request from
 * Fixture::record, changes the fields it is about and passes it to push, which serialises it and
 * calls HandleUploadRequest. The response, the files left on disk and the fakes' counters then
 * show which steps ran. TempFileName, PushDirMode and SftpSession::Close are checked directly,
 * from tables of cases.
 */
#include "client/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/base/u8path.h"
#include "lib/crypto/hash.h"

namespace kivet {
namespace {

namespace fs = std::filesystem;

// Serves the same content whatever path is asked for. The count of opens lets a test tell a push
// that fetched the file from one that decided it had no need to.
class StringSource final : public SourceFileProvider {
 public:
  std::string content;
  int opens = 0;
  kv::Result<std::unique_ptr<ReadCloser>> Open(const std::string&) override {
    ++opens;
    class R final : public ReadCloser {
     public:
      explicit R(std::string s) : s_(std::move(s)) {}
      kv::Result<size_t> Read(uint8_t* buf, size_t len) override {
        // off_ never passes the size, so the subtraction cannot wrap, and a finished reader
        // returns 0 as its end mark. With "content" and a 4-byte buffer the reads give 4, 3 and 0.
        size_t n = std::min(len, s_.size() - off_);
        std::copy_n(s_.data() + off_, n, buf);
        off_ += n;
        return n;
      }
      kv::Error Close() override { return {}; }

     private:
      std::string s_;
      size_t off_ = 0;
    };
    return std::unique_ptr<ReadCloser>(std::make_unique<R>(content));
  }
};

// The real file system with failures on demand and the owner and group a test chooses.
class Files final : public FileAPI {
 public:
  FileSystem real;
  // An unset error lets ChangeMode through to the real file system, and makes ChangeOwner succeed
  // without doing anything.
  kv::Error chmodErr, chownErr;
  std::optional<std::pair<uint32_t, uint32_t>> ids;
  int chowns = 0;
  kv::Error ChangeMode(const std::string& p, uint32_t m) override { return chmodErr ? chmodErr : real.ChangeMode(p, m); }
  // Never reaches the real file system, since changing an owner needs privileges and accounts the
  // test machine may lack. The call is counted before the result is chosen, so failed attempts
  // count too.
  kv::Error ChangeOwner(const std::string&, const std::string&, const std::string&) override {
    ++chowns;
    return chownErr;
  }
  kv::Result<bool> CreateDirIfNotExists(const std::string& p, uint32_t m) override { return real.CreateDirIfNotExists(p, m); }
  kv::Result<int64_t> CreateFile(const std::string& p, Reader& r) override { return real.CreateFile(p, r); }
  kv::Result<bool> Exist(const std::string& p) override { return real.Exist(p); }
  kv::Result<uint32_t> GetFileMode(const std::string& p) override { return real.GetFileMode(p); }
  kv::Result<std::pair<uint32_t, uint32_t>> GetFileOwnerAndGroup(const std::string& p) override {
    if (ids) return *ids;
    return real.GetFileOwnerAndGroup(p);
  }
  kv::Error MakeDirAll(const std::string& p) override { return real.MakeDirAll(p); }
  kv::Result<std::unique_ptr<FileStream>> Open(const std::string& p) override { return real.Open(p); }
  kv::Result<std::vector<FileInfo>> ReadDir(const std::string& p) override { return real.ReadDir(p); }
  kv::Error ReadJSON(const std::string& p, Json& d) override { return real.ReadJSON(p, d); }
  kv::Error Remove(const std::string& p) override { return real.Remove(p); }
  kv::Error Rename(const std::string& a, const std::string& b) override { return real.Rename(a, b); }
  kv::Error Write(const std::string& p, std::string_view t) override { return real.Write(p, t); }
  kv::Error WriteJSON(const std::string& p, const Json& v) override { return real.WriteJSON(p, v); }
};

// Windows' answers: every known name is 0.
class Users final : public system::SysUserLookup {
 public:
  // This account is what the "me" and "staff" rows of the owner test name, to show that a push
  // asking for the current user or group needs no chown.
  kv::Result<CurrentAccount> GetCurrentUserAndGroup() override { return CurrentAccount{"me", "staff"}; }
  kv::Result<uint32_t> GetGidByName(const std::string& n) override { return known(n); }
  kv::Result<uint32_t> GetUIDByName(const std::string& n) override { return known(n); }

 private:
  static kv::Result<uint32_t> known(const std::string& n) {
    if (n == "ghost") return kv::Error("user: unknown user ghost");
    return uint32_t{0};
  }
};

// Reception is on and no directory is protected, so neither setting keeps a push from reaching the
// file handling.
class Options final : public OptionsProvider {
 public:
  std::string dir;
  std::vector<std::string> GetProtectedUploadDirs() const override { return {}; }
  std::string GetUploadDir() const override { return dir; }
  bool IsFileReceptionEnabled() const override { return true; }
};

struct Fixture {
  // The object's address keeps fixtures that live at the same time apart. A later run may get the
  // same address, which is why the constructor clears the directory before use.
  fs::path root = fs::temp_directory_path() / ("kivet-upload-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
  Files files;
  Users users;
  Options options;
  StringSource source;
  Fixture() {
    clear();
    options.dir = kv::PathToUTF8(root / "filepush");
    source.content = "content";
  }
  ~Fixture() { clear(); }
  // Read-only files (pushed with mode 0444) block their removal on Windows.
  void clear() {
    // With an error_code a missing root is not an exception: the loop has nothing to visit and
    // remove_all removes nothing. The constructor's call usually meets this case.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(root, ec);
  }
  std::string dest() const { return kv::PathToUTF8(root / "out" / "f.txt"); }
  std::string temp() const { return kv::PathToUTF8(root / "filepush" / "f.txt"); }
  // A request with only the required parts filled in. The checksum is taken from source.content at
  // this moment, so a test that wants other content must set it before calling.
  UploadedFile record() const {
    UploadedFile f;
    f.ID = "id";
    f.SourceFilePath = "/srv/f.txt";
    f.DestinationPath = dest();
    auto sum = kv::crypto::digest(kv::crypto::HashAlg::kMd5, {reinterpret_cast<const uint8_t*>(source.content.data()),
                                                                source.content.size()});
    f.Md5Checksum = sum.value();
    return f;
  }
  // Each push gets a new manager, so what carries over from one push to the next is only the files
  // on disk and the state of the fakes.
  kv::Result<UploadResponse> push(const UploadedFile& f) {
    UploadManager m(Logger(), files, options, source, users);
    return m.HandleUploadRequest(f.ToBytes());
  }
};

// A failed chmod or chown does not fail the push. The texts are put before the copy sentence in
// the order chmod, chown, with no space between them. In the rows where owner and group are empty
// or the current ones, chown is set to fail, yet neither a call nor a message appears; "me" with
// "wheel" differs in one part and that is enough for a call.
TEST(UploadManager, ModeAndOwnerFailuresAreReportedInTheSuccessMessage) {
  struct Case {
    uint32_t mode;
    std::string owner, group;
    bool chmodFails, chownFails;
    int chowns;
    std::string message;  // before the copy sentence
  } cases[] = {
      {0600, "", "", true, false, 0, "chmod failed: chmod denied."},
      {0, "other", "", false, true, 1, "chown of {temp} failed: chown denied."},
      {0600, "other", "wheel", true, true, 1, "chmod failed: chmod denied.chown of {temp} failed: chown denied."},
      {0, "me", "", false, true, 0, ""},
      {0, "", "staff", false, true, 0, ""},
      {0, "me", "staff", false, true, 0, ""},
      {0, "me", "wheel", false, false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + ":" + c.group);
    Fixture t;
    t.files.chmodErr = c.chmodFails ? kv::Error("chmod denied") : kv::Error();
    t.files.chownErr = c.chownFails ? kv::Error("chown denied") : kv::Error();
    auto f = t.record();
    f.DestinationFileMode = c.mode;
    f.DestinationFileOwner = c.owner;
    f.DestinationFileGroup = c.group;
    auto r = t.push(f);
    ASSERT_TRUE(r) << r.error().text();
    std::string want = c.message;
    // The temporary path depends on the fixture, so the table holds a six-character placeholder
    // for it. That the message names this path shows the owner is set before the file is moved to
    // its destination.
    if (auto at = want.find("{temp}"); at != std::string::npos) want.replace(at, 6, t.temp());
    EXPECT_EQ(r->Message, want + "file successfully copied to destination " + t.dest());
    EXPECT_EQ(r->Status, "success");
    EXPECT_EQ(r->SizeBytes, 7);
    EXPECT_EQ(t.files.chowns, c.chowns);
  }
}

// Mode 0444 used as it stands for a directory would leave it without search permission, and no
// file could be created or opened inside it.
TEST(UploadManager, DirectoriesMadeForAReadOnlyPushStayUsable) {
  Fixture t;
  auto f = t.record();
  f.DestinationFileMode = 0444;
  auto r = t.push(f);
  ASSERT_TRUE(r) << r.error().text();
  const uint32_t temp = t.files.GetFileMode(t.options.dir).value() & kModePerm;
  const uint32_t dest = t.files.GetFileMode(kv::PathToUTF8(t.root / "out")).value() & kModePerm;
#ifdef _WIN32
  // Directory modes have no effect.
  EXPECT_EQ(temp, 0777u);
  EXPECT_EQ(dest, 0777u);
#else
  // The temporary folder keeps the agent's write access; the destination's gets search bits.
  EXPECT_EQ(temp & 0700, 0700u) << std::oct << temp;
  // Only read and search are asked of the owner here, because 0444 carries no write bit:
  // PushDirMode turns it into 0555.
  EXPECT_EQ(dest & 0500, 0500u) << std::oct << dest;
#endif
  EXPECT_EQ(t.files.GetFileMode(t.dest()).value() & kModePerm, 0444u);
  // A second push of the same file over the read-only copy still goes through.
  f.ForceWrite = true;
  // The push in the failure text runs only if the first one failed, since gtest evaluates streamed
  // values only then.
  EXPECT_TRUE(t.push(f)) << t.push(f).error().text();
}

TEST(UploadManager, OwnersAsWindowsReportsThem) {
  // Files and known names read as 0: owner and group never ask for a sync; unknown names fail.
  struct Case {
    std::string owner, group, error;
  } cases[] = {{"someone", "", ""}, {"", "somegroup", ""}, {"ghost", "", "user: unknown user ghost"}};
  for (const auto& c : cases) {
    Fixture t;
    // Matches the 0 that Users gives for known names, so the comparison of ids finds no
    // difference.
    t.files.ids = std::pair<uint32_t, uint32_t>{0, 0};
    fs::create_directories(t.root / "out");
    // The destination already holds the right content, so the checksum gives no reason to fetch
    // and only owner or group could. The stream is a temporary, closed at the end of the
    // statement, so the bytes are on disk before the push reads them.
    std::ofstream(t.root / "out" / "f.txt") << t.source.content;
    auto f = t.record();
    f.Sync = true;
    f.DestinationFileOwner = c.owner;
    f.DestinationFileGroup = c.group;
    auto r = t.push(f);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Status, "ignored");
    // "ignored" is reached from the local file alone, without opening the server's.
    EXPECT_EQ(t.source.opens, 0);
  }
}

TEST(TempFileName, RefusesNamesThatLeaveTheDirectory) {
  using kv::GlobStyle;
  // A backslash separates only in the Windows style, so "a\\b" is a plain name under kPosix and
  // refused under kWindows. The last row gives its length, 4, because a string built from the bare
  // literal would end at the NUL and pass as "a".
  struct Case {
    std::string path;
    GlobStyle style;
    std::string name;  // empty: refused
  } cases[] = {
      {"/srv/setup.exe", GlobStyle::kWindows, "setup.exe"}, {"setup.exe", GlobStyle::kPosix, "setup.exe"},
      {"/srv/a\\b", GlobStyle::kPosix, "a\\b"},             {"/srv/..\\..\\evil", GlobStyle::kWindows, ""},
      {"/srv/a\\b", GlobStyle::kWindows, ""},               {"/srv/", GlobStyle::kPosix, ""},
      {"/srv/..", GlobStyle::kPosix, ""},                   {"/srv/.", GlobStyle::kWindows, ""},
      {"", GlobStyle::kPosix, ""},                          {std::string("/a\0b", 4), GlobStyle::kPosix, ""},
  };
  for (const auto& c : cases) {
    auto n = TempFileName(c.path, c.style);
    if (c.name.empty()) {
      EXPECT_FALSE(n) << c.path;
    } else {
      EXPECT_EQ(n.value(), c.name);
    }
  }
}

// Each octal digit is treated by itself: a read bit (4) adds the search bit (1). So 0640 becomes
// 0750, as 6 gives 7, 4 gives 5 and 0 stays. Write alone adds nothing, which leaves 0200
// unchanged.
TEST(PushDirMode, ReadableMeansSearchable) {
  struct Case {
    uint32_t mode, dir;
  } cases[] = {{0640, 0750}, {0764, 0775}, {0600, 0700}, {0755, 0755}, {0200, 0200}, {0004, 0005}};
  for (const auto& c : cases) EXPECT_EQ(PushDirMode(c.mode), c.dir) << std::oct << c.mode;
}

// Only close matters to the test; the reads report an immediate end.
class FakeFile final : public kv::ssh::SftpFile {
 public:
  kv::Error err;
  kv::Result<uint64_t> readAll(const std::function<kv::Error(const uint8_t*, size_t)>&) override { return uint64_t{0}; }
  kv::Result<size_t> read(uint8_t*, size_t) override { return size_t{0}; }
  kv::Error close() override { return err; }
};

class FakeClient final : public kv::ssh::SftpClient {
 public:
  kv::Error err;
  kv::Result<std::unique_ptr<kv::ssh::SftpFile>> openRead(const std::string&) override { return kv::Error("no"); }
  kv::Error close() override { return err; }
};

TEST(SftpSession, CloseJoinsBothFailures) {
  struct Case {
    const char *file, *client, *want;
  } cases[] = {{"", "", ""}, {"file gone", "", "file gone"}, {"", "channel gone", "channel gone"},
               {"file gone", "channel gone", "file gone, channel gone"}};
  for (const auto& c : cases) {
    auto f = std::make_unique<FakeFile>();
    auto cl = std::make_unique<FakeClient>();
    // An empty string in the table leaves the error unset, which stands for a close that
    // succeeded.
    if (*c.file) f->err = kv::Error(c.file);
    if (*c.client) cl->err = kv::Error(c.client);
    SftpSession s(std::move(f), std::move(cl));
    EXPECT_EQ(s.Close().text(), c.want);
    // A repeated Close reports nothing, even after a failed first one. The destructor depends on
    // this, as it calls Close again.
    EXPECT_FALSE(s.Close());
  }
}

}  // namespace
}  // namespace kivet
