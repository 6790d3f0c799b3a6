/*
 * Feeds fixed apt output to ParseAptSimulation and compares the summaries or the exact error text.
 * One test covers the fields taken from well-formed "Inst" lines, the other the outputs that must
 * give an empty list or be refused. No apt-get is run.
 */
#include "client/updates/apt.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

constexpr const char* kCount = "2 upgraded, 1 newly installed, 0 to remove and 0 not upgraded.\n";

TEST(ParseAptSimulationTest, InstLines) {
  // The count line stands before the "Inst" lines here, so its position must not matter. The four
  // package lines give three summaries: "Conf" repeats libssl3 and adds none. Of the two openssl
  // suites only the second is a security one, and the kernel has no old version in brackets.
  std::string out = std::string("Reading package lists...\n") + kCount +
                    "Inst libssl3 [3.0.11-1~deb12u1] (3.0.11-1~deb12u2 Debian-Security:12/stable-security [amd64])\n"
                    "Inst openssl [3.0.2-0ubuntu1.10] (3.0.2-0ubuntu1.12 Ubuntu:22.04/jammy-updates, "
                    "Ubuntu:22.04/jammy-security [amd64])\n"
                    "Inst linux-image-6.1.0-18-amd64 (6.1.76-1 Debian:12.5/stable [amd64])\n"
                    "Conf libssl3 (3.0.11-1~deb12u2 Debian-Security:12/stable-security [amd64])\n";
  auto got = ParseAptSimulation(out);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  struct Want {
    const char* title;
    const char* description;
    bool security;
  } want[] = {
      {"libssl3 3.0.11-1~deb12u2", "libssl3: 3.0.11-1~deb12u1 to 3.0.11-1~deb12u2 (Debian-Security:12/stable-security)",
       true},
      {"openssl 3.0.2-0ubuntu1.12",
       "openssl: 3.0.2-0ubuntu1.10 to 3.0.2-0ubuntu1.12 (Ubuntu:22.04/jammy-updates, Ubuntu:22.04/jammy-security)", true},
      {"linux-image-6.1.0-18-amd64 6.1.76-1",
       "linux-image-6.1.0-18-amd64: new package, version 6.1.76-1 (Debian:12.5/stable)", false},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].title);
    EXPECT_EQ((*got)[i].Title, want[i].title);
    EXPECT_EQ((*got)[i].Description, want[i].description);
    EXPECT_EQ((*got)[i].IsSecurityUpdate, want[i].security);
    // The parser leaves this flag unset: apt's reboot state is one flag for the host, not one for
    // each package.
    EXPECT_FALSE((*got)[i].RebootRequired);
  }
}

TEST(ParseAptSimulationTest, Outputs) {
  // The count line precedes both broken "Inst" lines, so it cannot excuse them: one lacks its ']',
  // the other has an empty version. In "garbage" the bare "Inst" has no blank after it, so it is
  // not taken for a package line and the missing count is the error.
  struct Case {
    const char* name;
    std::string output;
    std::string error;  // empty: parses to no updates
  } cases[] = {
      {"nothing pending", "Calculating upgrade...\n0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n", ""},
      {"another language", "0 aktualisiert, 0 neu installiert, 0 zu entfernen und 0 nicht aktualisiert.\r\n", ""},
      {"empty", "", "no upgrade count in the output"},
      {"garbage", "\x7f" "ELF\x01\x02 binary\nInst\n", "no upgrade count in the output"},
      {"cut Inst line", std::string(kCount) + "Inst libssl3 [3.0.11\n", "unexpected line \"Inst libssl3 [3.0.11\""},
      {"Inst without version", std::string(kCount) + "Inst x ()\n", "unexpected line \"Inst x ()\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseAptSimulation(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(got->empty());
    } else {
      // The result must be known to have failed before its error is read.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace kivet
