// Closing-line text of failures, checked against the interpreter's own rendering.
#include <Python.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "utils/python/py_error.hpp"
#include "utils/python/py_ref.hpp"
#include "shadow/explains.hpp"
#include "shadow/failure_text.hpp"

using namespace quillbin;

namespace {

struct Interpreter : ::testing::Environment {
    void SetUp() override { Py_Initialize(); }
    void TearDown() override { Py_Finalize(); }
};
// Registered during static initialization, so the interpreter is up before the first test body
// runs; googletest owns the object and deletes it.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Gives describe_error an Error of its own, since each const case is read again by the comparisons
// that follow.
Error copy_of(const Error& e) {
    Error c = Error::make(e.kind, e.message);
    c.os_errno = e.os_errno;
    c.object = e.object;
    c.start = e.start;
    c.end = e.end;
    return c;
}

}  // namespace

TEST(DescribeFailure, CoreKindsMatchTheInterpretersRendering) {
    // The ranges follow utf8_step: E2 82 is cut off by the end of the text, so 2 to 4 covers both
    // bytes, while A0 after ED exceeds the limit 9F, so only byte 0 is marked.
    const Error cases[] = {
        Error::value("Unknown tag 79\n"),
        Error::value("a: b: c"),
        Error::make(ErrorKind::OSError, "corrupt deflate stream"),
        Error::make(ErrorKind::MemoryError, "out of memory"),
        Error::unicode_decode("A\xff", 1, 2),
        Error::unicode_decode("ab\xe2\x82", 2, 4),
        Error::unicode_decode("\xed\xa0\x80", 0, 1),
        Error::os(ENOENT),
    };
    for (const Error& e : cases) {
        const std::string by_interpreter = describe_error(copy_of(e));
        // The interpreter picks a subclass for an error number; the text after it is the same.
        if (e.os_errno == 0) {
            EXPECT_EQ(shadow::describe_core_error(e), by_interpreter);
        }
        EXPECT_EQ(shadow::closing_text(shadow::describe_core_error(e)), shadow::closing_text(by_interpreter));
        EXPECT_EQ(shadow::describe_failure(e), shadow::describe_core_error(e));
    }
}

TEST(DescribeFailure, ForeignExceptionIsRenderedAsValidUtf8) {
    const char raw[] = "write failed: \xed\xa0\x80 pipe ";
    // ED A0 80 encodes the lone surrogate U+D800, which strict decoding rejects; surrogatepass
    // lets it into the str.
    PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(raw, sizeof raw - 1, "surrogatepass"));
    ASSERT_TRUE(msg);
    PyErr_SetObject(PyExc_BrokenPipeError, msg.get());
    const Error e = capture_python_error();
    ASSERT_EQ(e.kind, ErrorKind::Foreign);
    const std::string text = shadow::describe_failure(e);
    // The surrogate becomes one U+FFFD (EF BF BD), not one per byte, and the trailing space
    // survives until closing_text drops it along with the class name.
    EXPECT_EQ(text, "BrokenPipeError: write failed: \xef\xbf\xbd pipe ");
    EXPECT_EQ(shadow::closing_text(text), "write failed: \xef\xbf\xbd pipe");
}
