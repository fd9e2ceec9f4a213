// The recorder on the status page's server: the recent transmissions as JSON,
// and the files, read-only, by names that match the recorder's own pattern.
#include <microhttpd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "record/record.h"
#include "web/reply.h"

namespace {

constexpr int kRecentPerChannel = 20;
// An array rather than a pointer, so that sizeof kFiles - 1 is the prefix length, 12.
constexpr char kFiles[] = "/recordings/";

// The files may be kept by a cache; the lists may not.
MHD_Result Queue(MHD_Connection* connection, unsigned code, MHD_Response* response,
                 const char* type) {
  return RelayQueue(connection, code, response, type, {kRelayNoContentPolicy, false});
}

MHD_Result Text(MHD_Connection* connection, unsigned code, const std::string& text,
                const char* type) {
  return RelayQueueCopy(connection, code, text.data(), text.size(), type,
                        {kRelayNoContentPolicy, true});
}

MHD_Result File(MHD_Connection* connection, const char* name) {
  int64_t size = 0;
  // The descriptor belongs to this function until a response is created from it; from then on
  // libmicrohttpd closes it with the response. A return before that point has to close it here.
  const int fd = RecordOpenFile(name, &size);
  if (fd < 0) return Text(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
  int64_t first = 0, last = size - 1;
  const char* range =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
  const int ranged = RecordParseRange(range, size, &first, &last);
  char text[64];
  if (ranged < 0) {
    close(fd);
    MHD_Response* response =
        MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    snprintf(text, sizeof text, "bytes */%" PRId64, size);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, text);
    return Queue(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, response, "text/plain");
  }
  // Takes a length, then an offset: bytes 100 to 199 are 100 bytes from offset 100. An empty file
  // has `last` at -1 and so a length of 0.
  MHD_Response* response = MHD_create_response_from_fd_at_offset64(
      static_cast<uint64_t>(last - first + 1), fd, static_cast<uint64_t>(first));
  if (response == nullptr) {
    close(fd);
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  if (ranged > 0) {
    snprintf(text, sizeof text, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, first, last, size);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, text);
  }
  // A name that RecordOpenFile accepted contains ".jsonl" only if it is an index, since a talker's
  // name holds no dots.
  const bool index = strstr(name, ".jsonl") != nullptr;
  return Queue(connection, ranged > 0 ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, response,
               index ? "text/plain; charset=utf-8" : "audio/ogg");
}

bool Position(const char* text, const char** end, int64_t* value) {
  // strtoll would accept leading spaces and a sign, so the first character has to be a digit.
  if (*text < '0' || *text > '9') return false;
  char* stop = nullptr;
  errno = 0;
  const long long v = strtoll(text, &stop, 10);
  if (errno != 0) return false;
  *value = v;
  *end = stop;
  return true;
}

}  // namespace

int RecordParseRange(const char* header, int64_t size, int64_t* first, int64_t* last) {
  *first = 0;
  *last = size - 1;
  if (header == nullptr || strncmp(header, "bytes=", 6) != 0) return 0;
  const char* p = header + 6;
  int64_t a = -1, b = -1;
  const char* end = p;
  if (*p == '-') {  // the last N bytes
    if (!Position(p + 1, &end, &b) || *end != '\0') return 0;
    // With 1000 bytes, "bytes=-200" gives 800 to 999 and "bytes=-5000" gives 0 to 999, still
    // answered as a range. Zero bytes asked for, or an empty file, leave nothing to send.
    if (b == 0 || size == 0) return -1;
    *first = b >= size ? 0 : size - b;
    return 1;
  }
  if (!Position(p, &end, &a) || *end != '-') return 0;
  // `b` stays -1 for "bytes=A-". A list such as "bytes=0-99,200-299" stops at the comma and is
  // answered with the whole file.
  if (end[1] != '\0' && (!Position(end + 1, &end, &b) || *end != '\0' || b < a)) return 0;
  if (a >= size) return -1;
  *first = a;
  // An end past the file is cut: "bytes=900-5000" of 1000 bytes gives 900 to 999.
  if (b >= 0 && b < size) *last = b;
  return 1;
}

bool RecordAnswer(MHD_Connection* connection, const char* url, int* result) {
  if (strcmp(url, "/api/recordings") == 0) {
    std::string body;
    // Without a running recorder the page still gets JSON of the same shape, with both lists
    // empty.
    if (RecordOn())
      RecordRenderRecent(body, kRecentPerChannel);
    else
      body = "{\"recorded\":[],\"transmissions\":[]}\n";
    *result = Text(connection, MHD_HTTP_OK, body, "application/json");
    return true;
  }
  // Only the prefix is tested here; what follows it goes to RecordOpenFile, which refuses names
  // outside the recorder's patterns, and the answer is then 404.
  if (strncmp(url, kFiles, sizeof kFiles - 1) != 0) return false;
  *result = File(connection, url + sizeof kFiles - 1);
  return true;
}
