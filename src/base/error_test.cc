/*
 * Checks that wrapping keeps an error's kinds and typed detail while its message grows, and that
 * kinds match by object identity rather than by their text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

inline constexpr ErrorKind ErrSample{"sample failure"};
inline constexpr ErrorKind ErrOther{"other failure"};

struct Payload {
  int code;
};

// The Error converts into the failing state of Result<int> and carries a Payload detail.
Result<int> Fails() { return Error(ErrSample).WithDetail(Payload{42}); }

TEST(ErrorTest, KindAndDetailSurviveWrapping) {
  Result<int> r = Fails();
  ASSERT_FALSE(r);
  Error e = r.error().Wrap("inner").Wrapf("outer (%w) done").Wrap("top");
  // Wraps apply from the inside out: Wrapf puts "inner: sample failure" in place of %w, then Wrap
  // adds the "top: " prefix.
  EXPECT_EQ(e.message(), "top: outer (inner: sample failure) done");
  EXPECT_TRUE(e.Is(ErrSample));
  EXPECT_FALSE(e.Is(ErrOther));
  ASSERT_NE(e.As<Payload>(), nullptr);
  EXPECT_EQ(e.As<Payload>()->code, 42);
  EXPECT_EQ(e.As<int>(), nullptr);
}

TEST(ErrorTest, KindsWithOwnMessagesAndAddedKinds) {
  Error e = Error(ErrSample, "sample failure: details").Also(ErrOther);
  EXPECT_EQ(e.message(), "sample failure: details");
  EXPECT_TRUE(e.Is(ErrSample));
  EXPECT_TRUE(e.Is(ErrOther));
  // Two kinds with the same text are still different kinds.
  static constexpr ErrorKind kTwin{"sample failure"};
  EXPECT_FALSE(Error(kTwin).Is(ErrSample));
  // A plain Msg error has no kinds, so matching text is not enough.
  EXPECT_FALSE(Error::Msg("sample failure").Is(ErrSample));
}

}  // namespace
}  // namespace base
