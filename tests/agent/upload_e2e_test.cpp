// File pushes of the real agent against the Go test server serving a test directory over SFTP:
// new files and directory trees, the force and sync decisions with and without fetching,
// modes and owners, protected destinations, refused records and source names, the checksum,
// a left-behind temporary copy, a full disk, and disabled reception.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "lib/crypto/hash.h"
#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A path that cannot be opened reads as an empty string, so comparing the result with non-empty
// content also proves that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The temporary stream is destroyed at the end of the statement,
// which flushes and closes the file before a push can read it.
void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Encodes the digest in the form the upload record carries. The 16 bytes make five full groups of
// three and one byte left over, so the result has 24 characters and ends in "==".
std::string Md5Base64(const std::string& data) {
  auto sum = kv::crypto::digest(kv::crypto::HashAlg::kMd5, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const auto& b = sum.value();
  for (size_t i = 0; i < b.size(); i += 3) {
    // Packs up to three bytes into 24 bits, with zeros for those past the end, and the next lines
    // cut that into four 6-bit indexes. A lone last byte 0xff gives v = 0xff0000, indexes 63 and
    // 48, and so "/w==".
    uint32_t v = uint32_t{b[i]} << 16 | (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += i + 1 < b.size() ? a[v >> 6 & 63] : '=';
    out += i + 2 < b.size() ? a[v & 63] : '=';
  }
  return out;
}

// The same digest as lowercase hex, high nibble first (0x0f becomes "0f"). The record carries
// Base64, but the agent's mismatch message quotes hex, so the tests need both.
std::string Md5Hex(const std::string& data) {
  auto sum = kv::crypto::digest(kv::crypto::HashAlg::kMd5, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  std::string hex;
  for (uint8_t c : sum.value()) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  return hex;
}

// Keeps the permission bits together with setuid, setgid and sticky, and follows symbolic links.
// The value for a failed stat lies outside 07777, so it can equal no real mode.
uint32_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffffffff;
}

// A missing directory gives an empty list, because the error code overload yields an end iterator.
// Checks for an empty directory therefore also pass where it was never created. The names are
// sorted since directory order is unspecified.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The list is pasted into the TOML array as it stands, so the caller supplies the quotes and
// commas.
std::string Config(bool enabled, const std::string& protectedList) {
  return std::string("[file-reception]\nenabled = ") + (enabled ? "true" : "false") + "\nprotected = [" + protectedList +
         "]\n[monitoring]\nenabled = false\n";
}

// A server serving src over SFTP and an agent that receives pushes into dst.
struct Push {
  // Members are destroyed in reverse order: the agent goes first, then the server, and the
  // directories they work in last.
  TempDir dir, src, dst;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;

  // The hook runs before the agent starts, which lets a test prepare the agent's directory. If the
  // server does not start, agent stays null and ready() reports it.
  explicit Push(bool enabled = true, const std::function<void(const TempDir&)>& beforeStart = nullptr) {
    if (beforeStart) beforeStart(dir);
    server = Server::Start();
    if (!server) return;
    server->cmd("sftp-root " + src.path().string());
    // Two kinds of pattern: a wildcard for what lies in "locked", and the plain path of "guarded",
    // which has to match as a target's directory. Single quotes make them TOML literal strings,
    // without escapes.
    const std::string prot = "'" + dst.file("locked") + "/*', '" + dst.file("guarded") + "'";
    agent = Agent::Start(*server, dir, Agent::Options().Config(Config(enabled, prot)));
  }
  bool ready() { return agent && server->cmd("wait-regs 1 15000") == "ok"; }

  // A source file with that content; its server path.
  std::string source(const std::string& name, const std::string& content) {
    WriteFile(src.path() / name, content);
    return "/" + name;
  }
  // A plain push that tests alter field by field. Mode 0 and empty owner and group request nothing
  // particular. The checksum comes from the content argument, not from the source file, so the two
  // must agree unless a mismatch is wanted.
  json record(const std::string& sourcePath, const std::string& dest, const std::string& content) {
    return {{"ID", "push-1"}, {"SourceFilePath", sourcePath}, {"DestinationPath", dest},
            {"DestinationFileMode", 0},  {"DestinationFileOwner", ""},   {"DestinationFileGroup", ""},
            {"ForceWrite", false},       {"Sync", false},               {"Md5Checksum", Md5Base64(content)}};
  }
  Reply push(const json& rec) { return server->request("upload", true, rec.dump(), 60000); }
  // Server paths the agent opened since the last call.
  std::vector<std::string> opened() {
    // The paths start at the third field and are hex coded, so spaces or other odd bytes in a name
    // cannot upset the splitting.
    auto f = Fields(server->cmd("sftp-opened"));
    std::vector<std::string> paths;
    for (size_t i = 2; i < f.size(); ++i) paths.push_back(Unhex(f[i]));
    return paths;
  }
  fs::path tempDir() const { return fs::path(agent->dataDir()) / "filepush"; }
};

// Parsing without exceptions turns a reply that is not JSON into a discarded value, whose dump
// matches none of the expected objects.
json Answer(const Reply& r) { return json::parse(r.payload, nullptr, false); }

TEST(AgentUpload, NewFileIntoAMissingDirectoryTree) {
  Push p;
  ASSERT_TRUE(p.ready());
  const std::string content(300000, 'k');
  const std::string dest = p.dst.file("a/b/c/new.bin");
  for (uint32_t mode : {0u, 0640u}) {
    SCOPED_TRACE(mode);
    // Without this the second round would find the file and directories of the first, and test
    // neither creation nor the new mode.
    fs::remove_all(p.dst.path() / "a");
    auto rec = p.record(p.source("new.bin", content), dest, content);
    rec["DestinationFileMode"] = mode;
    auto r = p.push(rec);
    ASSERT_TRUE(r.ok) << r.payload << p.agent->log();
    // The JSON library sorts object keys, so comparing dumps ignores the reply's key order yet
    // still fails on an additional or absent field.
    EXPECT_EQ(Answer(r).dump(),
              json({{"uuid", "push-1"}, {"filepath", dest}, {"size", content.size()},
                    {"message", "file successfully copied to destination " + dest}, {"status", "success"}})
                  .dump());
    EXPECT_EQ(ReadFile(dest), content);
    EXPECT_EQ(p.opened(), std::vector<std::string>{"/new.bin"});
    EXPECT_TRUE(Entries(p.tempDir()).empty());
    // Created directories can be entered wherever the push's mode lets them be read.
    const uint32_t dirMode = ModeOf(p.dst.path() / "a/b");
    EXPECT_EQ(dirMode & 0100, 0100u) << std::oct << dirMode;
    // Only the second round sets a mode: 0640 lets the group read, so the created directories must
    // carry the group's execute bit 0010 besides the owner's 0100.
    if (mode) {
      EXPECT_EQ(ModeOf(dest), mode);
      EXPECT_EQ(dirMode & 0010, 0010u) << std::oct << dirMode;
    }
  }
}

TEST(AgentUpload, ForceAndSyncDecideWhetherAnExistingFileIsFetched) {
  const bool root = ::geteuid() == 0;
  // Null where the system has no such group. Handing a file to a group the agent is not in needs
  // root, hence both conditions in the table.
  struct group* other = ::getgrnam("nogroup");
  struct Case {
    const char* name;
    std::string existing;  // content at the destination (mode 0644, group of the agent)
    bool force, sync;
    uint32_t mode;
    std::string group;
    bool written;
  } cases[] = {
      {"no force, no sync", "same", false, false, 0, "", false},
      {"sync, equal", "same", false, true, 0, "", false},
      {"sync, equal, same mode", "same", false, true, 0644, "", false},
      {"sync, different content", "old!", false, true, 0, "", true},
      {"sync, different mode", "same", false, true, 0600, "", true},
      {"sync, different group", "same", false, true, 0, root && other ? "nogroup" : "", root && other},
      {"force, equal", "same", true, false, 0, "", true},
  };
  Push p;
  ASSERT_TRUE(p.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = p.dst.file("existing.txt");
    // Truncating an existing file keeps its mode, so the chmod that follows is what brings back
    // 0644 after the row that set 0600. It also makes the mode independent of the umask.
    WriteFile(dest, c.existing);
    ::chmod(dest.c_str(), 0644);
    // The pushed content is "same" in each row. The differing row holds "old!", also four bytes
    // long, so a comparison of sizes alone would miss the change.
    auto rec = p.record(p.source("existing.txt", "same"), dest, "same");
    rec["ForceWrite"] = c.force;
    rec["Sync"] = c.sync;
    rec["DestinationFileMode"] = c.mode;
    rec["DestinationFileGroup"] = c.group;
    auto r = p.push(rec);
    ASSERT_TRUE(r.ok) << r.payload;
    auto a = Answer(r);
    if (c.written) {
      EXPECT_EQ(a["status"], "success");
      EXPECT_EQ(a["size"], 4);
      EXPECT_EQ(ReadFile(dest), "same");
      EXPECT_EQ(p.opened(), std::vector<std::string>{"/existing.txt"});
      // The table names a group only when the lookup succeeded, so other is not null in here.
      if (!c.group.empty()) {
        struct stat st {};
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, other->gr_gid);
      }
    } else {
      EXPECT_EQ(a.dump(), json({{"uuid", "push-1"}, {"filepath", dest}, {"size", 0},
                                {"message", "file " + dest + " already exists, should not be synched or overwritten with force"},
                                {"status", "ignored"}})
                              .dump());
      EXPECT_EQ(ReadFile(dest), c.existing);
      // Nothing was opened on the server: the agent decided from the record and the local file
      // alone, without fetching the content.
      EXPECT_TRUE(p.opened().empty());
    }
  }
  // Comes last because skipping returns from the test; by now the other rows have been checked.
  if (!root || !other) GTEST_SKIP() << "the different-group case needs root and the group nogroup; it ran as equal";
}

TEST(AgentUpload, RefusedPushesLeaveNothingBehind) {
  Push p;
  ASSERT_TRUE(p.ready());
  const std::string content = "payload";
  // The source exists, so a refusal stems from the row's own change and not from a file that is
  // missing by accident.
  p.source("file.txt", content);
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string want;  // the error reply; a trailing '*' matches any rest
    // Whether the agent tried to open the source on the server. A failed open counts too, as the
    // missing source row expects.
    bool fetched;
  } cases[] = {
      {"checksum mismatch", [](json& r) { r["Md5Checksum"] = Md5Base64("other"); },
       "md5 check failed: checksum from server " + Md5Hex("other") + " doesn't equal the calculated checksum", true},
      {"null checksum", [](json& r) { r["Md5Checksum"] = nullptr; },
       "md5 check failed: checksum from server  doesn't equal the calculated checksum", true},
      {"empty source", [](json& r) { r["SourceFilePath"] = ""; r["DestinationPath"] = ""; }, "empty source file name", false},
      {"empty destination", [](json& r) { r["DestinationPath"] = ""; }, "empty destination file path", false},
      {"missing source", [](json& r) { r["SourceFilePath"] = "/missing.txt"; }, "sftp: *", true},
      {"protected through the full path", [&](json& r) { r["DestinationPath"] = p.dst.file("locked/x.txt"); },
       "target path " + p.dst.file("locked/x.txt") + " matches protected pattern " + p.dst.file("locked") +
           "/*, therefore the file push request is rejected",
       false},
      {"protected through the directory", [&](json& r) { r["DestinationPath"] = p.dst.file("locked/sub/x.txt"); },
       "target path " + p.dst.file("locked/sub") + " matches protected pattern " + p.dst.file("locked") +
           "/*, therefore the file push request is rejected",
       false},
      {"protected directory named literally", [&](json& r) { r["DestinationPath"] = p.dst.file("guarded/x.txt"); },
       "target path " + p.dst.file("guarded") + " matches protected pattern " + p.dst.file("guarded") +
           ", therefore the file push request is rejected",
       false},
  };
  // Source names that would leave the temporary directory or name it, as the refusal quotes them.
  const std::pair<std::string, std::string> hostile[] = {
      {"/", R"("/")"},         {"/.", R"("/.")"},           {"/..", R"("/..")"},
      {"/sub/..", R"("/sub/..")"}, {"/file.txt/", R"("/file.txt/")"}, {std::string("/file\0.txt", 10), R"("/file\x00.txt")"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& [name, quoted] : hostile) {
    // Force is set to show that it does not override the name check. The name is refused before
    // anything is opened.
    all.push_back({"hostile name", [name](json& r) { r["SourceFilePath"] = name; r["ForceWrite"] = true; },
                   "source file path " + quoted + " does not end in a plain file name", false});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(std::string(c.name) + " " + json(c.want).dump());
    const std::string dest = p.dst.file("out/file.txt");
    auto rec = p.record("/file.txt", dest, content);
    c.change(rec);
    auto r = p.push(rec);
    ASSERT_TRUE(r.sent) << r.payload;
    EXPECT_FALSE(r.ok);
    // For "sftp: *" the first six characters are compared, which leaves out the rest of the error
    // text.
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(r.payload.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << r.payload;
    } else {
      EXPECT_EQ(r.payload, c.want);
    }
    // Reading the list also empties it, so the next row starts with no opens recorded.
    EXPECT_EQ(!p.opened().empty(), c.fetched);
    EXPECT_FALSE(fs::exists(dest));
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(Entries(p.tempDir()).empty()) << Entries(p.tempDir()).front();
    // Not even the parent directory "out" may appear, so a refusal has to come before the
    // destination tree is created.
    EXPECT_EQ(Entries(p.dst.path()), (std::vector<std::string>{}));
    // Joined to the temporary directory, a name such as ".." would mean the data directory itself,
    // and clearing a leftover copy there could delete it.
    EXPECT_TRUE(fs::is_directory(p.agent->dataDir()));
  }
  EXPECT_TRUE(p.server->request("ping", true, {}, 5000).ok);
}

TEST(AgentUpload, ModeAppliedAndALeftBehindTemporaryCopyReplaced) {
  Push p;
  ASSERT_TRUE(p.ready());
  const std::string content = "fresh content";
  fs::create_directories(p.tempDir());
  WriteFile(p.tempDir() / "cfg.ini", std::string(1000, 'x'));  // longer: an unreplaced copy would show
  const std::string dest = p.dst.file("cfg.ini");
  auto rec = p.record(p.source("cfg.ini", content), dest, content);
  rec["DestinationFileMode"] = 0600;
  auto r = p.push(rec);
  ASSERT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(Answer(r)["message"], "file successfully copied to destination " + dest);
  EXPECT_EQ(ReadFile(dest), content);
  EXPECT_EQ(ModeOf(dest), 0600u);
  EXPECT_TRUE(p.agent->waitLog("temp file " + (p.tempDir() / "cfg.ini").string() + " already exists, will delete it"));
  // The logged path is the temporary copy's: the mode is set before the file moves, so it does not
  // appear at the destination with another mode first.
  EXPECT_TRUE(p.agent->waitLog("chmoded file " + (p.tempDir() / "cfg.ini").string() + ": -rw-------"));
}

TEST(AgentUpload, DisabledReceptionRefusesEveryPush) {
  Push p(false);
  ASSERT_TRUE(p.ready());
  auto r = p.push(p.record(p.source("f", "x"), p.dst.file("f"), "x"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.payload, "uploads are disabled on this client, check [file-reception] enabled option");
  EXPECT_TRUE(p.opened().empty());
}

TEST(AgentUpload, StoppingTheAgentEndsAStalledTransfer) {
  Push p;
  ASSERT_TRUE(p.ready());
  // Must precede the request, or the transfer could finish before the stop.
  p.server->cmd("sftp-stall 1");
  const std::string dest = p.dst.file("stalled.bin");
  const std::string record = p.record(p.source("stalled.bin", "never arrives"), dest, "never arrives").dump();
  // Sent without waiting for the answer: it never comes while the server holds the reads.
  ASSERT_EQ(p.server->cmd("greq upload 0 " + Hex(record)).substr(0, 2), "ok");
  ASSERT_TRUE(p.agent->waitLog("got request"));
  // Waits up to four seconds (200 times 20 ms) for the open, so that the stop hits a transfer
  // under way rather than a request still being examined.
  for (int i = 0; i < 200 && p.opened().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(p.agent->terminate().has_value()) << p.agent->log();
  EXPECT_TRUE(p.agent->waitLog("Failed to handle \"upload\" request: sftp: "));
  EXPECT_FALSE(fs::exists(dest));
}

// A small tmpfs; unmounted (lazily) with the object.
struct Tmpfs {
  fs::path at;
  bool mounted = false;
  explicit Tmpfs(fs::path p) : at(std::move(p)) {
    fs::create_directories(at);
    // A refused mount is only recorded, which lets the test skip where it lacks the privilege.
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~Tmpfs() {
    // The lazy unmount detaches the file system even while files on it are still open.
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// Pushes 3 MiB towards a 1 MiB file system, first at the destination and then under the agent's
// data directory, so that the space runs out at a different stage of the push each time.
TEST(AgentUpload, AFullDiskFailsThePushCleanly) {
  const std::string content(3 << 20, 'z');
  for (bool dataDirFull : {false, true}) {
    SCOPED_TRACE(dataDirFull ? "temporary directory on the full disk" : "destination on the full disk");
    // Declared first, the push goes last: the file system is unmounted before its folders go.
    std::unique_ptr<Push> push;
    std::unique_ptr<Tmpfs> small;
    // The data directory has to be mounted over before the agent starts and creates files there,
    // hence the hook. The destination can wait, since its folder exists only once the Push is
    // built.
    push = std::make_unique<Push>(true, [&](const TempDir& dir) {
      if (dataDirFull) small = std::make_unique<Tmpfs>(dir.path() / "data");
    });
    Push& p = *push;
    if (!dataDirFull) small = std::make_unique<Tmpfs>(p.dst.path() / "small");
    if (!small->mounted) GTEST_SKIP() << "mounting a tmpfs is not allowed here (needs root or CAP_SYS_ADMIN)";
    ASSERT_TRUE(p.ready());
    const std::string dest = (p.dst.path() / "small/big.bin").string();
    auto r = p.push(p.record(p.source("big.bin", content), dest, content));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.payload.find("no space left on device"), std::string::npos) << r.payload;
    EXPECT_FALSE(fs::exists(dest));
    // When the data directory is the full one, "small" must not have been created at all, and the
    // missing directory lists as empty.
    EXPECT_EQ(Entries(p.dst.path() / "small"), std::vector<std::string>{});
    // A failed move keeps the checked copy for the next push; a failed copy keeps nothing.
    if (dataDirFull) {
      EXPECT_TRUE(Entries(p.tempDir()).empty());
    }
    EXPECT_TRUE(p.server->request("ping", true, {}, 5000).ok);
    // The tmpfs object is destroyed before the Push, so the agent is stopped here rather than left
    // running while its file system is unmounted.
    p.agent->terminate();
  }
}

}  // namespace
}  // namespace kv::agenttest
