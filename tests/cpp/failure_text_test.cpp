#include <gtest/gtest.h>

#include <string>

#include "shadow/failure_text.hpp"

using namespace quillbin;
using shadow::closing_text;
using shadow::describe_core_error;

TEST(FailureText, CoreKindsRenderLikeTheirExceptions) {
    EXPECT_EQ(describe_core_error(Error::value("Unknown tag 79\n")), "ValueError: Unknown tag 79\n");
    EXPECT_EQ(describe_core_error(Error::make(ErrorKind::OSError, "corrupt deflate stream")),
              "OSError: corrupt deflate stream");
    EXPECT_EQ(describe_core_error(Error::unicode_decode("A\xff", 1, 2)),
              "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 1: invalid utf-8");
    EXPECT_EQ(describe_core_error(Error::unicode_decode("ab\xe2\x82", 2, 4)),
              "UnicodeDecodeError: 'utf-8' codec can't decode bytes in position 2-3: invalid utf-8");
}

TEST(FailureText, ClosingTextDropsTheTypeAndTrimsWhiteSpace) {
    EXPECT_EQ(closing_text("ValueError: Unknown tag 79\n"), "Unknown tag 79");
    EXPECT_EQ(closing_text("ValueError: a: b: c"), "a: b: c");
    EXPECT_EQ(closing_text("ValueError: "), "");
    // NBSP, ideographic space and NEL are Unicode White_Space; the zero width space is not.
    EXPECT_EQ(closing_text("E:\xc2\xa0 x y\xe3\x80\x80\xc2\x85\t\r\n"), "x y");
    EXPECT_EQ(closing_text("E: \xe2\x80\x8bx"), "\xe2\x80\x8bx");
}

TEST(FailureText, ClosingTextIsValidUtf8) {
    EXPECT_EQ(closing_text("E: a\xff" "b"), "a\xef\xbf\xbd" "b");
    // A truncated three-byte sequence is one maximal subpart: one replacement character.
    EXPECT_EQ(closing_text("E: a\xe2\x82"), "a\xef\xbf\xbd");
    // An encoded surrogate is three ill-formed bytes.
    EXPECT_EQ(shadow::to_valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}
