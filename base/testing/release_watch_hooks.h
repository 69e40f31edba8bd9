// Replacement global operator new and delete that let ReleaseWatch see every freed block.
//
// Test binaries only, and in exactly one source file of each: these are definitions, and the
// language allows one replacement per program. Scalar allocation goes straight to malloc and
// free (which the sanitizers still intercept); the array and aligned forms are left to the
// runtime, which pairs them with its own deletes.
#pragma once

#include <cstdlib>
#include <new>

#include "base/testing/release_watch.h"

namespace norvanta::testing::hooks {
static const bool installed = (markReleaseHooksInstalled(), true);
}  // namespace norvanta::testing::hooks

void* operator new(std::size_t size) {
    if (size == 0) size = 1;
    if (void* block = std::malloc(size)) return block;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (size == 0) size = 1;
    return std::malloc(size);
}

void operator delete(void* block) noexcept {
    norvanta::testing::noteRelease(block);
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    norvanta::testing::noteRelease(block);
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept {
    norvanta::testing::noteRelease(block);
    std::free(block);
}
