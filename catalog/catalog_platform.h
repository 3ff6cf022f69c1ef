/*
 * catalog_platform.h - the operating system calls of the catalog, behind small portable
 * functions: the rest of catalog/ is standard C++ and the storage engine.
 */
#ifndef KESTRO_CATALOG_PLATFORM_H
#define KESTRO_CATALOG_PLATFORM_H

#include <cstddef>
#include <string>
#include <vector>

namespace kestro::catalog::platform {

// Memory for one of the index's large arrays. Blocks of huge_page_size and more are aligned
// to and backed by huge pages where the system offers them (advice only: without them the
// block works the same), so that a lookup's reads across hundreds of megabytes of postings
// miss the address translation cache far less often. Throws std::bad_alloc.
constexpr size_t huge_page_size = size_t{1} << 21;
void* allocate_large(size_t bytes);
// Frees a block of allocate_large; bytes as given to it.
void free_large(void* block, size_t bytes);
// Turns the huge pages of a block of allocate_large (bytes as given to it) off or on again. A
// block filled piece by piece, a few kilobytes here and there, is kept on small pages while it
// fills, so that a piece costs the system the clearing of its own pages and not of the 2 MB
// around it; once full it goes to huge pages (moved at once where the system can, else when
// it has time).
void advise_huge_pages(void* block, size_t bytes, bool huge);

// True when the calling process may create files in the directory dir.
bool directory_writable(const std::string& dir);

// Waits until one of the sockets has something to read, or timeout_ms have passed; false when
// the time ran out (an interrupted wait returns true early: the caller looks again).
bool wait_readable(const std::vector<int>& sockets, int timeout_ms);

} // namespace kestro::catalog::platform

#endif
