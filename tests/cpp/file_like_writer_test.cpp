// The buffering and sending rules of FileLikeWriter, against scripted Python objects in an
// embedded interpreter.
#include <gtest/gtest.h>

#include <Python.h>

#include <string>
#include <vector>

#include "module/file_like_writer.hpp"
#include "utils/python/py_error.hpp"

using namespace quillbin;

namespace {

// SetUp runs this source into globals, so every test can create these classes by name. write()
// records its chunk before it looks at the script, so a call that raises or returns 0 still shows
// up in calls. TextRecorder rebinds write and flush because io.TextIOBase comes first in its bases
// and would otherwise supply its own.
const char* helpers = R"(
import io

class Recorder:
    """write() records each chunk and returns what `replies` scripts (len(chunk) when empty)."""
    def __init__(self, replies=()):
        self.calls = []
        self.replies = list(replies)
    def write(self, chunk):
        self.calls.append(chunk)
        if self.replies:
            reply = self.replies.pop(0)
            if isinstance(reply, BaseException):
                raise reply
            return reply
        return len(chunk)
    def flush(self):
        self.calls.append('flush')

class TextRecorder(io.TextIOBase, Recorder):
    def __init__(self, replies=()):
        Recorder.__init__(self, replies)
    write = Recorder.write
    flush = Recorder.flush
)";

// Namespace of every evaluated expression, owned from SetUp to TearDown. Each test relies on
// helpers having run in it.
PyObject* globals = nullptr;
WriterState state;  // what the module's own state would hold

struct Interpreter : testing::Environment {
    // The interpreter has to exist before the dictionary and the state, since both hold Python
    // objects.
    void SetUp() override {
        Py_InitializeEx(0);
        globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        if (!state.init()) PyErr_Print();
        PyObject* r = PyRun_String(helpers, Py_file_input, globals, globals);
        if (!r) PyErr_Print();
        Py_XDECREF(r);
    }
    void TearDown() override {
        // All Python references go before Py_FinalizeEx, because releasing one afterwards would
        // touch a dead interpreter.
        Py_CLEAR(globals);
        state.clear();
        Py_FinalizeEx();
    }
};
// Registered during static initialization, ahead of the test run. GoogleTest takes ownership and
// deletes the object, so nothing here frees it.
[[maybe_unused]] auto* const environment = testing::AddGlobalTestEnvironment(new Interpreter);

// Returns an owned reference. On a Python error it prints the traceback, which also clears the
// pending exception, and the result is empty.
PyRef eval(const std::string& expr) {
    PyRef r = PyRef::steal(PyRun_String(expr.c_str(), Py_eval_input, globals, globals));
    if (!r) PyErr_Print();
    return r;
}

// The repr() of a Python value, for comparisons with the expected text.
std::string repr(PyObject* o) {
    // PyUnicode_AsUTF8 returns memory that belongs to r, so the text is copied into the returned
    // string before r is released.
    PyRef r = PyRef::steal(PyObject_Repr(o));
    return r ? PyUnicode_AsUTF8(r.get()) : "<error>";
}

std::string calls(const PyRef& recorder) { return repr(PyRef::steal(PyObject_GetAttrString(recorder.get(), "calls")).get()); }

// `expr` evaluated with `calls` bound to the recorder's list of calls.
std::string summary(const PyRef& recorder, const std::string& expr) {
    PyRef list = PyRef::steal(PyObject_GetAttrString(recorder.get(), "calls"));
    // The dictionary takes its own reference, so `calls` stays bound to this list until the next
    // summary() replaces it.
    PyDict_SetItemString(globals, "calls", list.get());
    return repr(eval(expr).get());
}

std::vector<std::uint8_t> bytes_of(std::size_t n, char c) { return std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(c)); }

Status put(FileLikeWriter& w, const std::vector<std::uint8_t>& v) { return w.append(v.data(), v.size()); }

// Goes through the real conversion to a Python exception, so one comparison checks both the
// exception type and its arguments.
std::string message_of(Error&& err) {
    PyRef exc = error_to_exception(std::move(err));
    return repr(exc.get());
}

FileLikeWriter make(const PyRef& target) {
    auto w = FileLikeWriter::create(state, target.get());
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
}

}  // namespace

TEST(FileLikeWriter, SmallPiecesWaitInTheBuffer) {
    PyRef rec = eval("Recorder()");
    {
        // The inner scope ends the writer's life before the last check, which then sees whatever
        // its destructor sent.
        FileLikeWriter w = make(rec);
        ASSERT_TRUE(put(w, bytes_of(3, 'a')).has_value());
        ASSERT_TRUE(put(w, bytes_of(2, 'b')).has_value());
        EXPECT_EQ(calls(rec), "[]");
        ASSERT_TRUE(w.drain_buffer().has_value());
        ASSERT_TRUE(w.flush_target().has_value());
        EXPECT_EQ(calls(rec), "[b'aaabb', 'flush']");
    }
    EXPECT_EQ(calls(rec), "[b'aaabb', 'flush']");  // nothing left for the release
}

TEST(FileLikeWriter, PieceOfExactlyTheFreeSpaceFillsTheBuffer) {
    PyRef rec = eval("Recorder()");
    FileLikeWriter w = make(rec);
    ASSERT_TRUE(put(w, bytes_of(100, 'a')).has_value());
    // 100 + 8092 = 8192 bytes fills the buffer to the last byte, and a full buffer alone does not
    // cause a write.
    ASSERT_TRUE(put(w, bytes_of(8092, 'b')).has_value());
    EXPECT_EQ(w.buffered(), 8192u);
    EXPECT_EQ(calls(rec), "[]");
    ASSERT_TRUE(put(w, bytes_of(1, 'c')).has_value());  // no room: drain, then buffer
    EXPECT_EQ(w.buffered(), 1u);
    EXPECT_EQ(summary(rec, "[len(c) for c in calls]"), "[8192]");
}

TEST(FileLikeWriter, PieceLargerThanTheFreeSpaceDrainsFirst) {
    PyRef rec = eval("Recorder()");
    FileLikeWriter w = make(rec);
    ASSERT_TRUE(put(w, bytes_of(8000, 'a')).has_value());
    // Only 192 bytes are free after 8000, so the 500 do not fit. They are not split to top up the
    // buffer: the chunk sent is 8000 long and still ends in 'a'.
    ASSERT_TRUE(put(w, bytes_of(500, 'b')).has_value());
    EXPECT_EQ(w.buffered(), 500u);
    EXPECT_EQ(summary(rec, "[(len(c), c[-1:]) for c in calls]"), "[(8000, b'a')]");
}

TEST(FileLikeWriter, LargePieceBypassesTheBuffer) {
    PyRef rec = eval("Recorder()");
    FileLikeWriter w = make(rec);
    ASSERT_TRUE(put(w, bytes_of(8192, 'x')).has_value());  // empty buffer: straight through
    ASSERT_TRUE(put(w, bytes_of(10, 'a')).has_value());
    // The 10 waiting bytes must go out before the 20000, or the target would receive the data out
    // of order.
    ASSERT_TRUE(put(w, bytes_of(20000, 'b')).has_value());
    EXPECT_EQ(w.buffered(), 0u);
    EXPECT_EQ(summary(rec, "[(len(c), c[:1]) for c in calls]"),
              "[(8192, b'x'), (10, b'a'), (20000, b'b')]");
}

TEST(FileLikeWriter, ShortCountsLeadToFurtherCalls) {
    // The first reply accepts 3 of 6 bytes and leaves 'def', the second accepts 1 and leaves 'ef'.
    // With the script used up, write() returns the full length 2 and the drain ends.
    PyRef rec = eval("Recorder([3, 1])");
    FileLikeWriter w = make(rec);
    ASSERT_TRUE(put(w, {'a', 'b', 'c', 'd', 'e', 'f'}).has_value());
    ASSERT_TRUE(w.drain_buffer().has_value());
    EXPECT_EQ(calls(rec), "[b'abcdef', b'def', b'ef']");
}

TEST(FileLikeWriter, ZeroCountMessagesNameTheSendingPath) {
    // The drain uses up the replies 2 and 0. The second 0 is for the destructor's attempt.
    PyRef buffered = eval("Recorder([2, 0, 0])");
    {
        FileLikeWriter w = make(buffered);
        ASSERT_TRUE(put(w, {'a', 'b', 'c', 'd'}).has_value());
        auto s = w.drain_buffer();
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(message_of(std::move(s.error())), "OSError('failed to write the buffered data')");
        EXPECT_EQ(w.buffered(), 2u);  // the accepted prefix left the buffer
    }
    // The release offered the rest once more and dropped its failure.
    EXPECT_EQ(calls(buffered), "[b'abcd', b'cd', b'cd']");
    // A pending exception left by the destructor would surface in some later, unrelated Python
    // call.
    EXPECT_FALSE(PyErr_Occurred());

    PyRef rec = eval("Recorder([0])");
    FileLikeWriter w = make(rec);
    // 9000 bytes exceed the 8192-byte buffer, so append itself sends them and reports the failure,
    // with the wording of the direct path.
    auto s = put(w, bytes_of(9000, 'z'));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(message_of(std::move(s.error())), "OSError('failed to write whole buffer')");
}

TEST(FileLikeWriter, ReleaseHandsOverTheRestAndSwallowsFailures) {
    PyRef ok = eval("Recorder()");
    { FileLikeWriter w = make(ok); ASSERT_TRUE(put(w, {'q'}).has_value()); }
    EXPECT_EQ(calls(ok), "[b'q']");

    // The recorder raises exception instances found in its script, so here write() itself fails
    // during the release.
    PyRef failing = eval("Recorder([ValueError('boom')])");
    { FileLikeWriter w = make(failing); ASSERT_TRUE(put(w, {'q'}).has_value()); }
    EXPECT_EQ(calls(failing), "[b'q']");
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(FileLikeWriter, CountBeyondWhatWasOfferedFails) {
    PyRef rec = eval("Recorder([7])");
    FileLikeWriter w = make(rec);
    ASSERT_TRUE(put(w, {'a', 'b', 'c'}).has_value());
    // Taking 7 at face value would advance past the end of the 3 buffered bytes, so the count is
    // refused.
    auto s = w.drain_buffer();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(message_of(std::move(s.error())), "OSError('write() returned 7, more than the 3 bytes it was given')");
}

TEST(FileLikeWriter, TextModeCountsCharacters) {
    // Replies count characters, but the buffer holds UTF-8 bytes. The reply 2 covers 'é€' and must
    // remove 2 + 3 = 5 bytes, and the reply 1 covers the emoji's 4. The last reply, 8, exceeds the
    // single character left.
    PyRef rec = eval("TextRecorder([2, 1, 8])");
    FileLikeWriter w = make(rec);
    EXPECT_TRUE(w.text_mode());
    const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x";  // é € 😀 x: 2+3+4+1 bytes
    ASSERT_TRUE(w.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()).has_value());
    auto s = w.drain_buffer();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(calls(rec), "['é€😀x', '😀x', 'x']");
    EXPECT_EQ(message_of(std::move(s.error())), "OSError('write() returned 8, more than the 1 characters it was given')");
}

TEST(FileLikeWriter, TextModeRefusesInvalidUtf8) {
    PyRef rec = eval("TextRecorder()");
    FileLikeWriter w = make(rec);
    // append accepts the bytes unchecked, and decoding happens only when they are sent. It fails
    // before write() is called, so even the valid prefix 'ok' does not reach the target.
    ASSERT_TRUE(put(w, {'o', 'k', 0xFF}).has_value());
    auto s = w.drain_buffer();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(message_of(std::move(s.error())),
              "UnicodeDecodeError('utf-8', b'ok\\xff', 2, 3, 'invalid start byte')");
    EXPECT_EQ(calls(rec), "[]");
}
