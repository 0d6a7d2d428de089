/*
 * Tests the error value. An empty Error means success. Wrap joins context and cause with ": " and
 * keeps the cause reachable through Cause. Is and Detail search every link of the chain. Result
 * carries either a value or an Error. Each test builds errors only through the static constructors
 * and checks text, kind and chain together.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace ironwharf::base {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_EQ(ok.Cause(), nullptr);
  EXPECT_FALSE(ok.Is(Kind::Plain));
  // Wrap of an empty cause returns an empty error, so code can wrap whatever a call returned
  // without first checking it.
  EXPECT_FALSE(Error::Wrap("context", ok));  // wrapping success stays success
}

TEST(Error, WrapPutsContextInFrontAndKeepsTheCause) {
  Error eof = Error::EndOfData();
  Error read = Error::Wrap("read frame", eof);
  Error session = Error::Wrap("connection lost", read, Kind::Fatal);

  EXPECT_EQ(session.Text(), "connection lost: read frame: EOF");
  EXPECT_EQ(session.GetKind(), Kind::Fatal);
  ASSERT_NE(session.Cause(), nullptr);
  EXPECT_EQ(session.Cause()->Text(), "read frame: EOF");
  ASSERT_NE(session.Cause()->Cause(), nullptr);
  EXPECT_EQ(session.Cause()->Cause()->Text(), "EOF");

  // Is searches the whole chain, and only the chain.
  EXPECT_TRUE(session.Is(Kind::Fatal));
  // EndOfData sits only on the innermost link, two causes down, so this holds only because Is
  // walks the whole chain rather than the outer kind alone.
  EXPECT_TRUE(session.Is(Kind::EndOfData));
  EXPECT_TRUE(session.Is(Kind::Plain));  // the middle link
  EXPECT_FALSE(session.Is(Kind::Timeout));
  EXPECT_FALSE(eof.Is(Kind::Fatal));
}

TEST(Error, WithCauseKeepsItsOwnText) {
  Error cause = Error::New("i/o timeout", Kind::Timeout);
  Error e = Error::WithCause("the server did not answer in time", cause);
  EXPECT_EQ(e.Text(), "the server did not answer in time");
  EXPECT_TRUE(e.Is(Kind::Timeout));
  // WithCause with an empty cause still gives a non-empty error, but one with no cause attached.
  EXPECT_EQ(Error::WithCause("alone", Error()).Cause(), nullptr);
}

TEST(Error, StreamEndTexts) {
  EXPECT_EQ(Error::EndOfData().Text(), "EOF");
  EXPECT_EQ(Error::EndOfData().GetKind(), Kind::EndOfData);
  EXPECT_EQ(Error::UnexpectedEnd().Text(), "unexpected EOF");
  EXPECT_EQ(Error::UnexpectedEnd().GetKind(), Kind::UnexpectedEnd);
  EXPECT_FALSE(Error::UnexpectedEnd().Is(Kind::EndOfData));
}

struct Refusal {
  int status;
};

TEST(Error, DetailIsFoundThroughWrappingAndLeavesTheOriginalAlone) {
  Error base = Error::New("refused");
  Error with = base.WithDetail(Refusal{403});
  Error wrapped = Error::Wrap("dial", with);
  ASSERT_NE(wrapped.Detail<Refusal>(), nullptr);
  EXPECT_EQ(wrapped.Detail<Refusal>()->status, 403);
  EXPECT_EQ(wrapped.Detail<int>(), nullptr);
  // WithDetail returns a new error and leaves the one it was called on untouched, so base still
  // has no detail to find.
  EXPECT_EQ(base.Detail<Refusal>(), nullptr);
  EXPECT_EQ(with.Text(), "refused");
}

TEST(Error, CopiesShareTheValue) {
  Error a = Error::New("x", Kind::Closed);
  Error b = a;
  // A copy shares the same underlying representation, so both Text references point at one string.
  EXPECT_EQ(&a.Text(), &b.Text());
  EXPECT_TRUE(b.Is(Kind::Closed));
}

TEST(Error, ResultCarriesEitherSide) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Error::New("odd"));
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Text(), "odd");
}

}  // namespace
}  // namespace ironwharf::base
