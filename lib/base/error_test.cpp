// Callers decide by an error's kind, which must survive every way of adding context.
#include "lib/base/error.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/base/format.h"

namespace kv {
namespace {

TEST(ErrorTest, KindsSurviveWrappingThroughSeveralLayers) {
  const Error timeout("conn.SendRequest(ping), timeout 30s exceeded", ErrorKind::kTimeout);
  struct Case {
    const char* name;
    std::function<Error(const Error&)> layer;
    bool keepsCause;
  } cases[] = {
      {"wrap", [](const Error& e) { return e.wrap("registration"); }, true},
      {"Errorf %w", [](const Error& e) { return Errorf("connection error: %w", e); }, true},
      {"Errorf %w after other verbs", [](const Error& e) { return Errorf("%s %d%%: %w", "try", 3, e); }, true},
      {"rewrap", [](const Error& e) { return e.rewrap("invalid config: " + e.text() + ". Check"); }, true},
      {"Errorf %v keeps the text only", [](const Error& e) { return Errorf("connection error: %v", e); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three layers of the same kind of context.
    Error e = c.layer(c.layer(c.layer(timeout)));
    EXPECT_NE(e.text().find(timeout.text()), std::string::npos) << e.text();
    EXPECT_EQ(e.is(ErrorKind::kTimeout), c.keepsCause);
    EXPECT_EQ(e.kind() == ErrorKind::kTimeout, c.keepsCause);
    EXPECT_FALSE(e.is(ErrorKind::kCanceled));
  }
  // The outermost kind wins kind(), but is() finds every kind in the chain.
  Error both = Error("context canceled", ErrorKind::kCanceled).wrap("ssh: handshake").rewrap("x", ErrorKind::kDeadline);
  EXPECT_EQ(both.kind(), ErrorKind::kDeadline);
  EXPECT_TRUE(both.is(ErrorKind::kCanceled));
  EXPECT_EQ(both.cause().text(), "ssh: handshake: context canceled");
  EXPECT_TRUE(Error().is(ErrorKind::kNone));
  EXPECT_FALSE(Error().is(ErrorKind::kGeneric));
}

TEST(ErrorTest, FormattedTextIsTheSameWithOrWithoutACause) {
  Error inner("EOF", ErrorKind::kEOF);
  EXPECT_EQ(Errorf("read: %w", inner).text(), "read: EOF");
  EXPECT_EQ(Errorf("read: %v", inner).text(), "read: EOF");
  // An empty error in the %w place leaves no cause behind.
  EXPECT_EQ(Errorf("read: %w", Error()).kind(), ErrorKind::kGeneric);
}

TEST(ResultTest, AFailureWithoutAnErrorStillFails) {
  Result<int> r{Error()};
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().text().empty());
  Result<int> v{7};
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 7);
}

}  // namespace
}  // namespace kv
