#include "share/models/uploaded_file.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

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
