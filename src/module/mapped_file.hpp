// Read-only view of the whole file behind a descriptor the caller keeps. The descriptor is
// only queried (fstat) and mapped; it is never closed, read or repositioned. Its number is
// kept to query it again in check_intact. The mapping is released when the MappedFile goes
// away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "module/truncation_guard.hpp"
#include "utils/error.hpp"

namespace quillbin {

class MappedFile {
public:
    MappedFile(MappedFile&& o) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    ~MappedFile();

    // Bytes 0 .. length of the file, whatever the descriptor's position.
    std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(addr_), static_cast<std::size_t>(length_)};
    }
    std::uint64_t length() const noexcept { return length_; }

    // Fails when part of the file could not be read through the mapping (it was shortened
    // meanwhile), so that part of what was read is made-up zeros rather than file content.
    // Cut inside its last page, a file gives no fault (the rest of that page reads as zeros):
    // that is caught by asking the descriptor again, as long as it still names the same file.
    Status check_intact() const;

private:
    friend Result<MappedFile> map_descriptor(int fd);
    MappedFile(void* addr, std::size_t mapped, std::uint64_t length, int fd, std::uint64_t device,
               std::uint64_t inode) noexcept;

    void* addr_;
    std::size_t mapped_;  // at least 1: an empty file still maps one byte of address space
    std::uint64_t length_;
    int fd_;                // the caller's descriptor and the file it named when mapped
    std::uint64_t device_;
    std::uint64_t inode_;
    TruncationGuard guard_;
};

// Maps the file behind `fd` (fstat, then mmap of max(size, 1) bytes, PROT_READ, MAP_SHARED,
// offset 0). Failures carry the OS error number.
Result<MappedFile> map_descriptor(int fd);

// The message of the failure that check_intact reports.
inline constexpr const char* file_shortened_message = "the file was shortened or could not be read while it was mapped";

}  // namespace quillbin
