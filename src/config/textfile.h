// Reading a configuration file whole, when it is a regular file of bounded size.
#pragma once
#include <cstddef>
#include <cstdio>

// Opens `path` for reading without blocking (a FIFO or a device would hold
// the start-up) and, when it is a regular file, reads at most `limit` bytes of
// it into `buffer` and returns a stream over them; the caller fcloses it.
// nullptr when the file cannot be opened (silently) or is not a regular file
// (with a line). A longer file is cut at `limit` bytes with a line.
FILE* OpenTextFile(const char* path, char* buffer, size_t limit);
