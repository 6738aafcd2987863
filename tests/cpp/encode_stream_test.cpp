// The encoder over a sink whose appends can fail: every failure point ends the encode with the
// sink's own error, and what was accepted is a prefix of the full stream, which is the stream
// the in-memory sink gets (the in-place and the appending routes write the same bytes).
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <string>

#include "enc/encode_stream.hpp"
#include "utils/python/py_ref.hpp"
#include "utils/byte_buffer.hpp"

using namespace quillbin;

namespace {

// Accepts appends while they fit in `room` bytes, then fails every append.
struct LimitedSink {
    std::size_t room;
    std::string taken;
    int failures = 0;

    Status append(const std::uint8_t* p, std::size_t n) {
        if (n > room - taken.size()) {
            ++failures;
            return fail(Error::make(ErrorKind::OSError, "sink is full"));
        }
        taken.append(reinterpret_cast<const char*>(p), n);
        return {};
    }
};
static_assert(ByteSink<LimitedSink>);

class EncodeStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) Py_Initialize();
        if (!state.init()) PyErr_Print();
    }
    static void TearDownTestSuite() { state.clear(); }

    static inline ModuleState state;  // what the module's own state would hold

    static PyRef eval(const char* source) {
        PyRef globals = PyRef::steal(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        PyRef value = PyRef::steal(PyRun_String(source, Py_eval_input, globals.get(), globals.get()));
        if (!value) PyErr_Print();
        return value;
    }
};

TEST_F(EncodeStream, EverySinkFailureIsPassedOnUnchanged) {
    PyRef value = eval(
        "[None, True, 7, 14, 123456789, -16384, -16384, 1.5, 2.25, 1e-7, float('nan'), '', 'short', 'short',"
        " 'a' * 40, 'b' * 300, 'c' * 20, 'c' * 20, 'é' * 30, ''.join(chr(40 + i) for i in range(25)),"
        " 2 ** 62, -(2 ** 61), 70000, 70000, 3.0e300, [0] * 12, tuple(range(6)),"
        " b'', b'bytes', (), (1,), (1, 2, 3), set(), {3}, {}, {'k': [1, {'n': (2.5,)}]},"
        " __import__('datetime').datetime(2024, 1, 1),"
        " __import__('datetime').datetime(2024, 1, 1, tzinfo=__import__('datetime').timezone.utc)]");
    ASSERT_TRUE(value);

    auto full = enc::encode_stream(state, value.get(), ByteBuffer(), 0, 1e9, 20);
    ASSERT_TRUE(full.has_value());
    const std::string whole(full->view());

    for (std::size_t room = 0; room < whole.size(); ++room) {
        LimitedSink sink{room, {}};
        Status status = enc::encode_stream(state, value.get(), sink, 0, 1e9, 20);
        ASSERT_FALSE(status.has_value()) << room;
        EXPECT_EQ(status.error().kind, ErrorKind::OSError);
        EXPECT_EQ(status.error().message, "sink is full");
        EXPECT_EQ(sink.failures, 1) << "the encode must stop at the first failed append";
        EXPECT_EQ(sink.taken, whole.substr(0, sink.taken.size())) << room;
        EXPECT_FALSE(PyErr_Occurred());
    }
    LimitedSink roomy{whole.size(), {}};
    ASSERT_TRUE(enc::encode_stream(state, value.get(), roomy, 0, 1e9, 20).has_value());
    EXPECT_EQ(roomy.taken, whole);
}

TEST_F(EncodeStream, ClampsLimitsLikePack) {
    PyRef value = eval("[1.5, 'x' * 100, [[[]]]]");
    ASSERT_TRUE(value);
    auto clamped = enc::encode_stream(state, value.get(), ByteBuffer(), -5, -1.0, -20);
    auto plain = enc::encode_stream(state, value.get(), ByteBuffer(), 0, 0.0, 0);
    ASSERT_TRUE(clamped.has_value());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(clamped->view(), plain->view());
    EXPECT_EQ(static_cast<std::uint8_t>(plain->view()[1]), 0x0C);  // no scaled float, no compression

    auto shallow = enc::encode_stream(state, value.get(), ByteBuffer(), 3, 0.0, 0);
    ASSERT_FALSE(shallow.has_value());
    EXPECT_EQ(shallow.error().message, "Depth exceeded maximum");
}

}  // namespace
