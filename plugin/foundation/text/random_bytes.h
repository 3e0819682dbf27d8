#pragma once
// Random bytes from the kernel (getrandom(2)); the strong source asks for the blocking pool.
// There is no fallback: when the kernel cannot give the bytes the caller gets false, never bytes
// from a guessable generator. Safe from any thread.

#include <sys/types.h>

#include <cstdint>

// True when size bytes have been written to buffer.
bool GetRandomBytes(void* buffer, std::uint32_t size, bool strong);

// Replaces the system call for tests; returns the previous one.
using GetrandomFunction = ssize_t (*)(void* buffer, size_t length, unsigned int flags);
GetrandomFunction TEST_SetGetrandom(GetrandomFunction function);
