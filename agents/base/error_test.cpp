/*
 * Checks errors from the caller's side: the composed text, the search with Is and As, and the
 * skipping of empty errors. The last test covers Result, which holds either a value or an Error.
 */
#include "agents/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "agents/base/result.h"

namespace agent::base {
namespace {

TEST(Error, WrapKeepsCauseFindable) {
  const Error sentinel = NewError("lock held");
  const Error wrapped = Wrap(Wrap(sentinel, "freeze failed"), "backup failed");
  EXPECT_EQ(wrapped.Message(), "backup failed: freeze failed: lock held");
  EXPECT_TRUE(Is(wrapped, sentinel));
  // Equal text is not enough: this second error has its own node, so Is must not match it.
  EXPECT_FALSE(Is(wrapped, NewError("lock held")));
  EXPECT_FALSE(Wrap(Error(), "nothing"));
}

TEST(Error, JoinSkipsEmptyAndKeepsOrder) {
  const Error a = NewError("a");
  const Error joined = Join({Error(), a, NewError("b"), Error()});
  EXPECT_EQ(joined.Message(), "a\nb");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, SystemErrorMatchesSentinelsByErrno) {
  const Error err = Wrap(SystemError("open", "/x", ENOENT), "read config failed");
  EXPECT_EQ(err.Message(), "read config failed: open /x: no such file or directory");
  EXPECT_TRUE(Is(err, kNotExist));
  EXPECT_FALSE(Is(err, kPermission));
  ASSERT_NE(As<Errno>(err), nullptr);
  EXPECT_EQ(As<Errno>(err)->code, ENOENT);
}

struct ExitCode {
  int code;
};

TEST(Error, AsFindsPayloadInJoinedTree) {
  // The first branch has no payload, so As has to go on to the second and look beneath its Wrap
  // record.
  const Error err = Join({NewError("x"), Wrap(WithPayload("exit 3", ExitCode{3}), "run")});
  ASSERT_NE(As<ExitCode>(err), nullptr);
  EXPECT_EQ(As<ExitCode>(err)->code, 3);
  EXPECT_EQ(As<Errno>(err), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  Result<int> bad = NewError("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "bad");
}

}  // namespace
}  // namespace agent::base
