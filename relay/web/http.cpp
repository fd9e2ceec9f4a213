// HTTP server of the status page (libmicrohttpd, one thread per connection,
// connections and request sizes limited). Every answer is rendered from the
// latest snapshot; the event stream polls the event ring. Event streams have
// limits of their own below the connection limits, so streams that are held
// open and never read still leave room for the page and /api/status.
#include "web/http.h"

#include "web/admin.h"
#include "cluster/cluster.h"
#include "core/loop.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "record/record.h"
#include "web/reply.h"
#include "web/status.h"
#include "web/websocket.h"

namespace {

constexpr unsigned kConnections = 64;       // at once, over all clients
constexpr unsigned kPerAddress = 16;        // at once from one address: a few browser tabs
constexpr unsigned kIdleSeconds = 10;       // an idle or slow connection is closed
constexpr int kEventStreams = 32;           // at once, over all clients: half the connections
constexpr int kEventStreamsPerAddress = 4;  // at once from one address
constexpr unsigned kSendMs = 10000;         // [ms] sent data not acknowledged or taken: closed
constexpr size_t kRequestBytes = 16384;     // request line and headers; more: refused
constexpr size_t kStackBytes = 256 * 1024;  // of each connection's thread
constexpr int kEventPollMs = 20;            // [ms] the event stream looks at the ring
constexpr int kKeepAliveMs = 5000;          // [ms] a comment on a quiet stream, within kIdleSeconds
constexpr int kEventsPerRead = 64;

MHD_Daemon* gDaemon = nullptr;
std::string gTlsCert, gTlsKey;  // PEM; empty: plain HTTP
std::atomic<bool> gStopping{false};

// The open event streams by client address.
struct StreamCount {
  uint32_t address;  // network order
  int streams;
};
std::mutex gStreamsLock;
StreamCount gStreams[kEventStreams];
int gStreamTotal = 0;

// Counts a new stream from `address`; false when a limit is reached.
bool TakeStream(uint32_t address) {
  std::lock_guard<std::mutex> hold(gStreamsLock);
  if (gStreamTotal >= kEventStreams) return false;
  StreamCount* free = nullptr;
  for (StreamCount& c : gStreams) {
    if (c.streams > 0 && c.address == address) {
      if (c.streams >= kEventStreamsPerAddress) return false;
      ++c.streams;
      ++gStreamTotal;
      return true;
    }
    if (c.streams == 0 && free == nullptr) free = &c;
  }
  *free = StreamCount{address, 1};  // fewer streams than entries: one is free
  ++gStreamTotal;
  return true;
}

void GiveStream(uint32_t address) {
  std::lock_guard<std::mutex> hold(gStreamsLock);
  for (StreamCount& c : gStreams)
    if (c.streams > 0 && c.address == address) {
      --c.streams;
      --gStreamTotal;
      return;
    }
}

struct EventStream {
  uint32_t address = 0;
  uint64_t cursor = 0;
  uint64_t lost = 0;
  std::string pending;
  size_t sent = 0;
};

// Fills `stream.pending` with the next events or, after a quiet while, a
// comment that keeps proxies and the browser from closing the stream.
bool NextEvents(EventStream& stream) {
  RelayEvent events[kEventsPerRead];
  for (int waited = 0; !gStopping.load(); waited += kEventPollMs) {
    const int n = RelayStatusEvents(&stream.cursor, events, kEventsPerRead, &stream.lost);
    for (int i = 0; i < n; ++i) RelayRenderEvent(events[i], stream.pending);
    if (n > 0) return true;
    if (waited >= kKeepAliveMs) {
      stream.pending = ": quiet\n\n";
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kEventPollMs));
  }
  return false;
}

ssize_t ReadEvents(void* context, uint64_t, char* buffer, size_t max) {
  EventStream& stream = *static_cast<EventStream*>(context);
  if (stream.sent == stream.pending.size()) {
    stream.pending.clear();
    stream.sent = 0;
    if (!NextEvents(stream)) return MHD_CONTENT_READER_END_OF_STREAM;
  }
  const size_t n = std::min(max, stream.pending.size() - stream.sent);
  memcpy(buffer, stream.pending.data() + stream.sent, n);
  stream.sent += n;
  return static_cast<ssize_t>(n);
}

void FreeEvents(void* context) {
  auto* stream = static_cast<EventStream*>(context);
  GiveStream(stream->address);
  delete stream;
}

constexpr RelayReplyHeaders kPageHeaders{
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self'; media-src 'self'",
    true};

MHD_Result Send(MHD_Connection* connection, unsigned code, MHD_Response* response,
                const char* type) {
  return RelayQueue(connection, code, response, type, kPageHeaders);
}

MHD_Result SendText(MHD_Connection* connection, unsigned code, const std::string& text,
                    const char* type) {
  return RelayQueueCopy(connection, code, text.data(), text.size(), type, kPageHeaders);
}

MHD_Result SendSnapshot(MHD_Connection* connection, bool metrics) {
  static thread_local RelaySnapshot snapshot;
  if (!RelayStatusRead(snapshot))
    return SendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "not ready\n", "text/plain");
  std::string body;
  if (metrics) {
    RelayRenderMetrics(snapshot, body);
    RecordRenderMetrics(body);
    RelayClusterMetrics(body, RelayNowMs());
    return SendText(connection, MHD_HTTP_OK, body, "text/plain; version=0.0.4; charset=utf-8");
  }
  RelayRenderJson(snapshot, body);
  if (RelayClusterOn()) {  // one more member of the object
    body.resize(body.size() - 2);
    body += ',';
    RelayClusterJson(body, RelayNowMs());
    body += "}\n";
  }
  return SendText(connection, MHD_HTTP_OK, body, "application/json");
}

uint32_t ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr->sa_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr.s_addr;
}

// A stream stays open for as long as its client wants, and its few bytes a
// minute never fill the socket's buffers, so every write succeeds and the idle
// time-out never comes: streams are counted, and data that stays
// unacknowledged (a client gone without a word) or untaken (a full receive
// window) closes the connection in kSendMs.
MHD_Result SendEvents(MHD_Connection* connection) {
  const uint32_t address = ClientAddress(connection);
  if (!TakeStream(address)) {  // closed after the answer: a refused client keeps no connection
    static const char kRefused[] = "too many event streams\n";
    MHD_Response* refused = MHD_create_response_from_buffer(
        sizeof kRefused - 1, const_cast<char*>(kRefused), MHD_RESPMEM_PERSISTENT);
    if (refused == nullptr) return MHD_NO;
    MHD_add_response_header(refused, MHD_HTTP_HEADER_CONNECTION, "close");
    return Send(connection, MHD_HTTP_SERVICE_UNAVAILABLE, refused, "text/plain");
  }
  const MHD_ConnectionInfo* socket =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (socket != nullptr)
    setsockopt(socket->connect_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kSendMs, sizeof kSendMs);
  auto* stream = new EventStream;
  stream->address = address;
  stream->cursor = RelayStatusEventHead();
  stream->pending = "retry: 2000\n: events of pttrelay\n\n";
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, ReadEvents, stream, FreeEvents);
  if (response == nullptr) {
    FreeEvents(stream);
    return MHD_NO;
  }
  return Send(connection, MHD_HTTP_OK, response, "text/event-stream");
}

MHD_Result Answer(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void** request) {
  if (RelayAdminOn() && strncmp(url, "/api/admin/", 11) == 0)
    return RelayAdminAnswer(connection, url, method, uploadSize, request);
  // Nothing can be written: any other method is answered before its body is read.
  if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return SendText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "read-only\n", "text/plain");
  if (*request == nullptr) {  // headers only so far
    *request = connection;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;  // a body on a GET is read and ignored
  }
  int web = MHD_NO;
  if (RelayWebAnswer(connection, url, &web)) return static_cast<MHD_Result>(web);
  if (strcmp(url, "/") == 0)
    return SendText(connection, MHD_HTTP_OK, kRelayPage, "text/html; charset=utf-8");
  if (strcmp(url, "/api/status") == 0) return SendSnapshot(connection, false);
  if (strcmp(url, "/metrics") == 0) return SendSnapshot(connection, true);
  if (strcmp(url, "/api/events") == 0) return SendEvents(connection);
  int recorded = MHD_NO;
  if (RecordAnswer(connection, url, &recorded)) return static_cast<MHD_Result>(recorded);
  return SendText(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
}

int Listen(uint32_t address, uint16_t port, uint16_t* boundPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  *boundPort = ntohs(a.sin_port);
  return fd;
}

}  // namespace

bool RelayParseHttpAddress(const char* text, uint32_t* address, uint16_t* port) {
  const char* colon = text ? strrchr(text, ':') : nullptr;
  if (colon == nullptr || colon - text >= INET_ADDRSTRLEN || colon[1] == '\0') return false;
  char host[INET_ADDRSTRLEN];
  memcpy(host, text, static_cast<size_t>(colon - text));
  host[colon - text] = '\0';
  in_addr a{};
  char* end = nullptr;
  errno = 0;
  const long p = strtol(colon + 1, &end, 10);
  if (inet_pton(AF_INET, host, &a) != 1 || errno != 0 || *end != '\0' || p < 0 || p > 65535)
    return false;
  *address = a.s_addr;
  *port = static_cast<uint16_t>(p);
  return true;
}

void RelayHttpTls(const std::string& certPem, const std::string& keyPem) {
  gTlsCert = certPem;
  gTlsKey = keyPem;
}

bool RelayHttpStart(uint32_t address, uint16_t port, uint16_t* boundPort) {
  const bool tls = !gTlsCert.empty();
  if ((tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) ||
      MHD_is_feature_supported(MHD_FEATURE_UPGRADE) != MHD_YES) {
    errno = ENOTSUP;
    return false;
  }
  const int fd = Listen(address, port, boundPort);
  if (fd < 0) return false;
  gStopping.store(false);
  RelayWebResume();
  MHD_OptionItem tlsOptions[] = {
      {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char*>(gTlsCert.c_str())},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(gTlsKey.c_str())},
      {MHD_OPTION_END, 0, nullptr}};
  gDaemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
          MHD_ALLOW_UPGRADE | (tls ? MHD_USE_TLS : 0),
      0, nullptr,
      nullptr, Answer, nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      kConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kRequestBytes, MHD_OPTION_THREAD_STACK_SIZE, kStackBytes, MHD_OPTION_ARRAY, tlsOptions,
      MHD_OPTION_END);
  if (gDaemon == nullptr) {
    close(fd);
    errno = EINVAL;
    return false;
  }
  return true;
}

void RelayHttpStop() {
  if (gDaemon == nullptr) return;
  gStopping.store(true);
  RelayWebStop();
  MHD_stop_daemon(gDaemon);
  gDaemon = nullptr;
}
