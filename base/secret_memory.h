// Memory for secrets: pages that are left out of core dumps and, where the process may lock
// memory, kept out of swap.
//
// Every heap block of a SecretBytes or a SecretString comes from here. A page can only be marked
// as a whole (the kernel's "do not dump" and "locked" are properties of mappings), so secrets
// never share a page with ordinary heap data: they come from mappings of their own. To keep a
// 32-byte key from costing a page and three system calls, small blocks (up to 2 KiB) are slots of
// a power-of-two size carved from shared 64 KiB mappings and reused once given back; those
// mappings stay for the life of the process, so the memory held is the most secrets ever alive
// at once. Larger blocks get a mapping of their own, unmapped when given back. A block is zeroed
// before it is reused or unmapped. Locking is best effort: when RLIMIT_MEMLOCK refuses it the
// pages are still left out of dumps.
//
// Thread-safe; a process that forks keeps a usable pool in the child.
#pragma once

#include <cstddef>

namespace norvanta {

// `size` bytes (at least one), aligned for any fundamental type. Throws std::bad_alloc when no
// memory can be mapped.
void* allocateSecretMemory(std::size_t size);
// Gives back a block from allocateSecretMemory with the same `size`; zeroes it first.
void releaseSecretMemory(void* block, std::size_t size) noexcept;

// Test seam: called with each block once it is zeroed, just before it is taken back, so a test
// can see that a secret was let go of. Null (the default) calls nothing.
using SecretReleaseObserver = void (*)(const void* block, std::size_t size) noexcept;
void setSecretReleaseObserver(SecretReleaseObserver observer) noexcept;

}  // namespace norvanta
