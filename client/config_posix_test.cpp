/*
 * Checks through POSIX permission bits that PrepareDirs creates the scripts directory for its
 * owner only and doesn't reset its mode on a later run.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "client/config.h"
#include "lib/base/u8path.h"

namespace kivet {
namespace {

namespace fs = std::filesystem;

// Permission bits exist only here; on Windows the folder inherits its parent's ACL.
TEST(PrepareDirsPosix, ScriptsOwnerOnlyAndLeftAloneOnceMade) {
  fs::path root = fs::temp_directory_path() / "kivet-datadir-posix-perms";
  fs::remove_all(root);
  ClientConfigHolder h;
  h->Client.DataDir = kv::PathToUTF8(root / "data");
  ASSERT_TRUE(PrepareDirs(h).ok());
  auto scripts = root / "data" / "scripts";
  EXPECT_EQ(fs::status(scripts).permissions() & fs::perms::all, fs::perms::owner_all);

  // Group read makes the mode differ from the one set at creation, so a second run that reset it
  // would be noticed.
  fs::permissions(scripts, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
  ASSERT_TRUE(PrepareDirs(h).ok());
  EXPECT_EQ(fs::status(scripts).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kivet
