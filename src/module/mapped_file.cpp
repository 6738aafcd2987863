/*
 * Maps a whole file for reading and can tell afterwards whether it shrank in the meantime.
 * map_descriptor takes the size, device and inode from one fstat and gives them, with the mapping,
 * to a MappedFile, whose guard watches the range until it is unmapped. Code that reads bytes() has
 * to call check_intact after reading, before it relies on the result.
 */
#include "module/mapped_file.hpp"

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utility>

namespace quillbin {

MappedFile::MappedFile(void* addr, std::size_t mapped, std::uint64_t length, int fd, std::uint64_t device,
                       std::uint64_t inode) noexcept
    : addr_(addr), mapped_(mapped), length_(length), fd_(fd), device_(device), inode_(inode),
      guard_(TruncationGuard::watch(addr, mapped)) {}

// The null `addr_` left behind makes the old object's destructor skip munmap, so the range is
// released once.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)), mapped_(std::exchange(o.mapped_, 0)),
      length_(std::exchange(o.length_, 0)), fd_(o.fd_), device_(o.device_), inode_(o.inode_),
      guard_(std::move(o.guard_)) {}

MappedFile::~MappedFile() {
    if (addr_ == nullptr) return;
    guard_.stop();  // stop watching before the range is given back
    munmap(addr_, mapped_);
}

Status MappedFile::check_intact() const {
    if (guard_.tripped()) return fail(Error::make(ErrorKind::OSError, file_shortened_message));
    // A descriptor closed or reused for another file meanwhile tells nothing; the guard above
    // still covers every page wholly lost.
    struct stat st;
    // Only a smaller size counts; growth is harmless to the mapped range. With 4096-byte pages, a
    // 5000-byte file cut to 4500 keeps both pages and is noticed only here.
    if (fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device_ &&
        static_cast<std::uint64_t>(st.st_ino) == inode_ && st.st_size >= 0 &&
        static_cast<std::uint64_t>(st.st_size) < length_)
        return fail(Error::make(ErrorKind::OSError, file_shortened_message));
    return {};
}

Result<MappedFile> map_descriptor(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(Error::os(errno));
    auto length = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    if (length > SIZE_MAX) return fail(Error::os(ENOMEM));
    // mmap refuses a length of 0. The real length is kept apart, so bytes() is still empty for an
    // empty file.
    std::size_t mapped = length == 0 ? 1 : static_cast<std::size_t>(length);
    void* addr = mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return fail(Error::os(errno));
    return MappedFile(addr, mapped, length, fd, static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace quillbin
