/*
 * Runs map_descriptor against real temporary files and descriptors. One group of tests checks the
 * view's content, the untouched descriptor and the error numbers of failed calls. The other
 * shortens a file under a live mapping, where touching a page past the new end raises SIGBUS, and
 * checks that only faults inside watched mappings are absorbed. There the bytes are read first and
 * check_intact is asked afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "module/mapped_file.hpp"

using namespace quillbin;

namespace {

// A temporary file that is removed at the end of the test.
struct TempFile {
    std::string path;
    explicit TempFile(const std::vector<std::uint8_t>& content) {
        // mkstemp replaces the X characters in place, so this must be a writable array, and path
        // is copied only after the call.
        char name[] = "/tmp/quillbin-mapped-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
    int open_with(int flags) const { return ::open(path.c_str(), flags); }
};

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // Since 7 is odd, any 256 consecutive bytes all differ, so a view shifted by less than 256
    // bytes would not match.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
}

}  // namespace

TEST(MappedFile, SeesTheWholeFileAndLeavesThePositionAlone) {
    // 10000 is no multiple of the usual page sizes, so a length rounded up to whole pages would be
    // noticed.
    auto content = pattern(10000);
    TempFile f(content);
    int fd = f.open_with(O_RDONLY);
    ASSERT_GE(lseek(fd, 1234, SEEK_SET), 0);
    {
        auto m = map_descriptor(fd);
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->length(), content.size());
        EXPECT_EQ(std::vector<std::uint8_t>(m->bytes().begin(), m->bytes().end()), content);
        EXPECT_TRUE(m->check_intact().has_value());
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1234);
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);  // still open
    close(fd);
}

TEST(MappedFile, EmptyFileGivesAnEmptyView) {
    // mmap refuses a length of zero, so an empty file has to succeed by another route.
    TempFile f({});
    int fd = f.open_with(O_RDONLY);
    auto m = map_descriptor(fd);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->length(), 0u);
    EXPECT_TRUE(m->bytes().empty());
    close(fd);
}

TEST(MappedFile, FailuresCarryTheErrorNumber) {
    TempFile f(pattern(10));
    int write_only = f.open_with(O_WRONLY);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Opened and closed after the other descriptors, so that none of them can reuse its number.
    int closed = f.open_with(O_RDONLY);
    close(closed);

    struct Case {
        int fd;
        // A write-only descriptor lacks the read access a mapping needs (EACCES), and a pipe
        // cannot be mapped at all (ENODEV).
        int err;
    } cases[] = {{closed, EBADF}, {-1, EBADF}, {-77, EBADF}, {write_only, EACCES}, {pipe_fds[0], ENODEV}};
    for (const auto& c : cases) {
        auto m = map_descriptor(c.fd);
        ASSERT_FALSE(m.has_value()) << c.fd;
        EXPECT_EQ(m.error().kind, ErrorKind::OSError);
        EXPECT_EQ(m.error().os_errno, c.err) << c.fd;
    }
    close(write_only);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// Another descriptor shortens the file while it is mapped: reading the lost pages gives zeros
// instead of killing the process, and the mapping reports that it is no longer intact.
TEST(MappedFile, ShortenedFileIsReportedNotFatal) {
    long page = sysconf(_SC_PAGESIZE);
    auto content = pattern(static_cast<std::size_t>(page) * 4);
    TempFile f(content);
    int fd = f.open_with(O_RDONLY);
    for (int round = 0; round < 2; ++round) {
        auto m = map_descriptor(fd);
        ASSERT_TRUE(m.has_value());
        int writer = f.open_with(O_WRONLY);
        // Leaves one page and 10 bytes. The rest of the second page reads as zeros without a
        // fault, while the third and fourth pages lie wholly past the end and raise SIGBUS.
        ASSERT_EQ(ftruncate(writer, page + 10), 0);
        close(writer);
        auto bytes = m->bytes();
        ASSERT_EQ(bytes.size(), content.size());
        // With 4096-byte pages kept is 4106: content is expected below that index and zeros from
        // there on.
        std::size_t kept = static_cast<std::size_t>(page) + 10, wrong = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) wrong += bytes[i] != (i < kept ? content[i] : 0);
        EXPECT_EQ(wrong, 0u);
        auto intact = m->check_intact();
        ASSERT_FALSE(intact.has_value());
        EXPECT_EQ(intact.error().kind, ErrorKind::OSError);
        EXPECT_EQ(intact.error().message, file_shortened_message);
        // Restore the length for the next round, which checks that the slot is reusable.
        writer = f.open_with(O_WRONLY);
        ASSERT_EQ(write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(writer);
    }
    // A fresh mapping of the restored file must not inherit the damage reported in the earlier
    // rounds.
    auto m = map_descriptor(fd);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->check_intact().has_value());
    close(fd);
}

// A bus error outside every watched mapping still ends the process as before.
TEST(MappedFileDeathTest, ForeignBusErrorIsNotSwallowed) {
    // This style runs the test again from its start in a new process, so the child also makes the
    // warm mapping before it faults.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    long page = sysconf(_SC_PAGESIZE);
    TempFile f(pattern(static_cast<std::size_t>(page) * 2));
    int fd = f.open_with(O_RDWR);
    { auto warm = map_descriptor(fd); }  // installs the handler
    // The child maps the file directly, so the mapping is not a watched one, and reads its second
    // page after truncating to 0. Exit codes 1 to 3 would mean that it survived or that ftruncate
    // failed. The volatile pointer keeps the read from being dropped.
    EXPECT_EXIT(
        {
            void* p = mmap(nullptr, static_cast<std::size_t>(page) * 2, PROT_READ, MAP_SHARED, fd, 0);
            if (ftruncate(fd, 0) != 0) std::exit(3);
            volatile const std::uint8_t* bytes = static_cast<const std::uint8_t*>(p);
            std::exit(bytes[page] == 42 ? 1 : 2);
        },
        testing::KilledBySignal(SIGBUS), "");
    close(fd);
}
