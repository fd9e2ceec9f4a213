// The relay's HTTP answers: the headers every one of them carries, in one place.
#pragma once
#include <microhttpd.h>

#include <cstddef>

// What an answer's headers say besides its type: its Content-Security-Policy
// (nullptr: none) and whether it must not be kept by a cache.
struct RelayReplyHeaders {
  const char* policy;
  bool noStore;
};

// The policy of an answer that is not a page: it may load nothing.
inline constexpr char kRelayNoContentPolicy[] = "default-src 'none'";

// Queues `response` with its type, nosniff and `headers`, and lets it go.
MHD_Result RelayQueue(MHD_Connection* connection, unsigned code, MHD_Response* response,
                      const char* type, RelayReplyHeaders headers);
// The same with a copy of `length` bytes of `text` as the body.
MHD_Result RelayQueueCopy(MHD_Connection* connection, unsigned code, const char* text,
                          size_t length, const char* type, RelayReplyHeaders headers);
