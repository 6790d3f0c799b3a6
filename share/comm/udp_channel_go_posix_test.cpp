// The framing against Go's own encoding/gob: tests/gob/main.go decodes what the agent encodes
// and encodes it again for the agent to decode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "share/comm/udp_channel.h"
#include "tests/fakes/fake_channel.h"
#include "tests/fakes/read_file.h"

namespace kivet {
namespace {

namespace fs = std::filesystem;

using kivet::testing::ReadFile;

// The peer's folder, removed at exit.
struct PeerDir {
  // The process id keeps test processes running at the same time out of each other's files.
  fs::path path = fs::temp_directory_path() / ("kivet-gobpeer-" + std::to_string(::getpid()));
  ~PeerDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    fs::remove_all(path, ec);
  }
};

// Builds the Go peer once; empty when Go is missing.
const fs::path& goPeer() {
  // Static, so the folder and the built program last until process exit and are shared by the
  // tests.
  static PeerDir peerDir;
  static const fs::path peer = []() -> fs::path {
    if (std::system("command -v go >/dev/null 2>&1") != 0) return {};
    const fs::path& dir = peerDir.path;
    fs::create_directories(dir / "gopath");
    // Module mode is off so that a single source file builds without a go.mod. GOPATH lies in the
    // folder removed at exit, while GOCACHE lies outside it and can speed up later runs.
    std::string cmd = "cd '" + dir.string() + "' && GO111MODULE=off GOFLAGS= GOPATH='" + (dir / "gopath").string() +
                      "' GOCACHE='" + (fs::temp_directory_path() / "kivet-gocache").string() +
                      "' go build -o gobpeer '" KIVET_SOURCE_DIR "/tests/gob/main.go' 2>build.log";
    // A failed build also gives an empty path, and the tests then skip.
    if (std::system(cmd.c_str()) != 0) return {};
    return dir / "gobpeer";
  }();
  return peer;
}

// Runs the peer in mode with input on standard input; its standard output.
std::string runPeer(const std::string& mode, const std::string& input) {
  // Needs a non-empty goPeer(), so callers check that first. The in, out and err files are reused
  // by later calls, so two calls must not overlap.
  fs::path dir = goPeer().parent_path();
  // The temporary stream is closed at the end of this statement, so the input is complete before
  // the peer starts.
  std::ofstream(dir / "in", std::ios::binary) << input;
  std::string cmd = "'" + goPeer().string() + "' " + mode + " <'" + (dir / "in").string() + "' >'" +
                    (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir / "err");
  return ReadFile(dir / "out");
}

std::vector<UDPMessage> sampleMessages() {
  // A fixed seed gives the same messages on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<UDPMessage> out;
  for (int i = 0; i < 50; ++i) {
    UDPMessage m;
    // The different divisors mix present and absent fields. Message 20 has no address, port, zone
    // or data, which covers a value with everything left out.
    size_t ipLen = i % 3 == 0 ? 4 : i % 3 == 1 ? 16 : 0;
    for (size_t k = 0; k < ipLen; ++k) m.Addr.IP.push_back(static_cast<uint8_t>(rng()));
    m.Addr.Port = i % 5 == 0 ? 0 : static_cast<int64_t>(rng() % 65536);
    if (i % 7 == 0) m.Addr.Zone = "eth" + std::to_string(i);
    m.Data.resize(i % 4 == 0 ? 0 : rng() % 9013);
    for (auto& b : m.Data) b = static_cast<uint8_t>(rng());
    out.push_back(std::move(m));
  }
  return out;
}

TEST(UDPChannelGo, RoundTripsThroughGo) {
  if (goPeer().empty()) GTEST_SKIP() << "go is not installed";
  auto msgs = sampleMessages();
  std::string stream;
  // Descriptions go only before the first message, as on one direction of a real channel.
  for (size_t i = 0; i < msgs.size(); ++i) stream += UDPChannel::Marshal(msgs[i], i == 0);

  // What Go reads.
  std::string dump = runPeer("dump", stream);
  std::string want;
  for (const auto& m : msgs) {
    want += m.Addr.String() + " ";
    for (uint8_t b : m.Data) want += kv::Sprintf("%02x", b);
    want += "\n";
  }
  EXPECT_EQ(dump, want);

  // What Go writes back.
  std::string echoed = runPeer("echo", stream);
  // Writing and reading happen on one thread, so the whole stream is written before the first
  // Decode; the pair is sized to hold it.
  auto pair = testing::MakeChannelPair(echoed.size() + 1);
  ASSERT_TRUE(pair.server->write(reinterpret_cast<const uint8_t*>(echoed.data()), echoed.size()).ok());
  (void)pair.server->closeWrite();
  UDPChannel ch(pair.agent);
  for (const auto& m : msgs) {
    auto got = ch.Decode();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, m);
  }
  // After the last message the closed stream must give a clean end, not a decoding error.
  EXPECT_TRUE(ch.Decode().error().is(kv::ErrorKind::kEOF));
}

TEST(UDPChannelGo, GoldenStreamIsCurrent) {
  if (goPeer().empty()) GTEST_SKIP() << "go is not installed";
  // The reference stream of udp_channel_test.cpp is what this Go makes.
  std::string golden = runPeer("golden", "");
  auto pair = testing::MakeChannelPair(golden.size() + 1);
  ASSERT_TRUE(pair.server->write(reinterpret_cast<const uint8_t*>(golden.data()), golden.size()).ok());
  (void)pair.server->closeWrite();
  UDPChannel ch(pair.agent);
  std::string again;
  // The first pass alone asks Marshal for the descriptions, to match a stream that starts with
  // them.
  for (bool first = true;; first = false) {
    auto m = ch.Decode();
    // Stops on errors as well as at the end; stopping early leaves again too short, and the
    // comparison fails.
    if (!m.ok()) break;
    again += UDPChannel::Marshal(*m, first);
  }
  // Equal bytes, not just equal values: type ids, field order and the leaving out of zero fields
  // must all agree with Go's encoder.
  EXPECT_EQ(again, golden);
}

}  // namespace
}  // namespace kivet
