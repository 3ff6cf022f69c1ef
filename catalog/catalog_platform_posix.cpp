/*
 * catalog_platform_posix.cpp - the catalog's operating system calls on POSIX systems.
 */
#include "catalog_platform.h"

#include <cstdlib>
#include <new>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kestro::catalog::platform {

void* allocate_large(size_t bytes) {
    if (bytes < huge_page_size) return ::operator new(bytes);
    const size_t rounded = (bytes + huge_page_size - 1) & ~(huge_page_size - 1);
    void* block = std::aligned_alloc(huge_page_size, rounded);
    if (!block) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(block, rounded, MADV_HUGEPAGE);
#endif
    return block;
}

void free_large(void* block, size_t bytes) {
    if (bytes < huge_page_size)
        ::operator delete(block);
    else
        std::free(block);
}

void advise_huge_pages(void* block, size_t bytes, bool huge) {
    if (bytes < huge_page_size) return;
    const size_t rounded = (bytes + huge_page_size - 1) & ~(huge_page_size - 1);
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    madvise(block, rounded, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#if defined(__linux__)
    // Moves the block's small pages to huge ones now rather than when the system's
    // background scan comes by (minutes for hundreds of megabytes). Linux 6.1 and later;
    // older systems refuse the advice and leave it to the scan.
    constexpr int collapse = 25; // MADV_COLLAPSE, not named by every C library yet
    if (huge) madvise(block, rounded, collapse);
#endif
#else
    (void)block;
    (void)rounded;
    (void)huge;
#endif
}

bool directory_writable(const std::string& dir) {
    return ::access(dir.c_str(), W_OK) == 0;
}

bool wait_readable(const std::vector<int>& sockets, int timeout_ms) {
    std::vector<pollfd> fds;
    for (int s : sockets)
        fds.push_back({s, POLLIN, 0});
    return poll(fds.data(), fds.size(), timeout_ms) != 0;
}

} // namespace kestro::catalog::platform
