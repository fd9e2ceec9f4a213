// Web members over WebSocket: libmicrohttpd's HTTP upgrade hands over the
// connection (its TLS included), wslay does the framing, and a thread per web
// member carries messages between the browser and a UDP socket of its own that
// talks to the relay's channel socket like any member's.
#include "web/websocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <nettle/base64.h>
#include <nettle/sha1.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "net/packet.h"
#include "web/reply.h"

namespace {

// Answers the talk page and its WebSocket upgrades, and runs the sessions that follow.
// RelayWebAnswer leads to AnswerUpgrade, which refuses with an HTTP status while it still can;
// Upgraded then claims a slot, opens the UDP socket and starts a detached thread in RunSession.
// There Serve passes browser messages through OnMessage to the relay, and FromRelay queues the
// answers. Other threads see sessions only through the atomic slots and counters, which
// RelayWebEndpoint and its neighbours read without a lock. RelayWebInit must come before the first
// request, and RelayWebResume after a RelayWebStop before sessions can start again.
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr int kPollMs = 200;            // [ms] the thread looks at its admission deadline
constexpr int kDatagramsPerWake = 16;   // from the relay per wake-up
constexpr int kLinesPerSecond = 10;     // web lines in the log
constexpr uint16_t kClosePolicy = 1008;

// Both the address the member sockets bind to and the one they send to, so the relay sees web
// members coming from here.
uint32_t gTarget = 0;  // network order
uint16_t gBasePort = 0;
int gChannels = 0;
// Indexed by channel; a keyed channel makes a session wait for a valid text message before it may
// send or receive.
bool gKeyed[256] = {};

// A web member's socket as the loop sees it: port 0 is a free slot.
struct Slot {
  std::atomic<uint32_t> port{0};  // host order
  std::atomic<int32_t> channel{-1};
  std::atomic<uint32_t> client{0};  // network order: the browser's address
};
// A slot belongs to one session from TakeSlot until RunSession stores port 0 again. The port is
// written last when a slot is filled, so a reader that finds it also finds the matching channel
// and client.
Slot gSlots[kWebMembers];
// Sessions whose thread has not finished; RelayWebStop waits for this to reach zero.
std::atomic<int> gLive{0};
// Lets the fan-out skip the search through the slots on channels without web members.
std::atomic<int> gOnChannel[256];  // web members by channel
std::atomic<bool> gStopping{false};
int gStopFd = -1;  // an eventfd: readable while stopping
std::atomic<int64_t> gLineSecond{0};
std::atomic<int> gLinesInSecond{0};

// Monotonic, so a change of the system clock neither ends an admission early nor gives out message
// credit.
int64_t NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A line about web members, at most kLinesPerSecond a second.
__attribute__((format(printf, 1, 2))) void WebLine(const char* format, ...) {
  const int64_t second = NowMs() / 1000;
  // The exchange lets just one thread see the second change, and that one resets the count; the
  // others go on adding to it.
  if (gLineSecond.exchange(second) != second) gLinesInSecond.store(0);
  if (gLinesInSecond.fetch_add(1) >= kLinesPerSecond) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

struct Session {
  // Not closed directly: the connection belongs to libmicrohttpd and is given back through the
  // upgrade handle.
  int socket = -1;  // the browser's connection (a socketpair end under TLS)
  MHD_UpgradeResponseHandle* upgrade = nullptr;
  int udp = -1;     // connected to the channel's socket
  int slot = -1;
  int channel = 0;
  uint32_t client = 0;
  char clientText[INET_ADDRSTRLEN] = "";
  char name[kWebNameMax] = "";
  // True from the start on an unkeyed channel, otherwise set by OnText once the credential is
  // accepted.
  bool admitted = false;
  bool joined = false;  // has sent a datagram to the relay
  int64_t openedMs = 0;
  // Credit is kept in milliseconds: time passed adds to it and each message takes its cost away.
  int64_t creditMs = 0, lastMs = 0;  // rate limit: a message costs 1000 / kWebMessagesPerSecond
  uint64_t dropped = 0;
  wslay_event_context_ptr ws = nullptr;
};

// Claims a free slot for the calling thread, or returns -1 when all are taken. The
// compare-and-swap keeps two upgrades from getting the same one.
int TakeSlot() {
  for (int i = 0; i < kWebMembers; ++i) {
    uint32_t free = 0;
    if (gSlots[i].port.compare_exchange_strong(free, 1)) return i;  // 1: taken, not yet bound
  }
  return -1;
}

// A UDP socket on the relay's address, connected to the channel's socket.
int OpenMemberSocket(int channel, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = gTarget;
  socklen_t length = sizeof a;
  // Copied before the bind, while the port is still 0: the socket gets a port chosen by the
  // system, and only the destination gets the channel's port.
  sockaddr_in to = a;
  to.sin_port = htons(static_cast<uint16_t>(gBasePort + channel));
  // getsockname must follow the bind, since only then is the chosen port known. The connect makes
  // the kernel drop datagrams from any other sender, and lets plain send and recv be used.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Whether a message may pass: kWebMessagesPerSecond, bursts of kWebMessageBurst.
bool TakeCredit(Session& s, int64_t nowMs) {
  constexpr int64_t kCost = 1000 / kWebMessagesPerSecond;
  // Unused time adds up only to a full burst. At 100 messages a second, for example, one costs 10
  // ms, so with a burst of 20 the credit stops at 200 ms however long the browser was silent.
  s.creditMs = std::min(s.creditMs + (nowMs - s.lastMs), kCost * kWebMessageBurst);
  s.lastMs = nowMs;
  if (s.creditMs < kCost) return false;
  s.creditMs -= kCost;
  return true;
}

// Whether a browser may send this datagram: its own channel, a type a member sends.
bool Acceptable(const uint8_t* data, size_t length, int channel) {
  // The length is tested first, so data[1] is read only when the header is there.
  if (length < static_cast<size_t>(kControlLength) || data[1] != channel) return false;
  const int type = data[0];
  if (type == PKT_KEEPALIVE || type == PKT_LEAVE) return length == kControlLength;
  return type == PKT_OPUS_16000 && VoiceLengthFits(type, static_cast<int>(length));
}

// Treats a text message as the member's credential. Once admitted, further text is ignored; the
// page sends its token on unkeyed channels too, where this makes it harmless.
void OnText(Session& s, const uint8_t* text, size_t length) {
  if (s.admitted) return;
  const char* name = RelayWebCredential(reinterpret_cast<const char*>(text),
                                        static_cast<int>(length), s.channel);
  if (name == nullptr) {
    ++s.dropped;
    static const char kWhy[] = "not a member of this channel";
    // Only queues the close frame; Serve sends it and goes on until wslay wants neither to read
    // nor to write. The length leaves out the terminating zero.
    wslay_event_queue_close(s.ws, kClosePolicy, reinterpret_cast<const uint8_t*>(kWhy),
                            sizeof kWhy - 1);
    return;
  }
  snprintf(s.name, sizeof s.name, "%s", name);
  s.admitted = true;
  WebLine("web member %s admitted to channel %d from %s\n", s.name, s.channel, s.clientText);
}

// wslay calls this from within wslay_event_recv, on the session's own thread, so the session needs
// no lock.
void OnMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user) {
  Session& s = *static_cast<Session*>(user);
  if (arg->opcode == WSLAY_TEXT_FRAME) return OnText(s, arg->msg, arg->msg_length);
  if (arg->opcode != WSLAY_BINARY_FRAME) return;
  // The order matters: a message before admission costs no credit, while an unacceptable one after
  // it does. Each refusal is counted in dropped and the connection stays open.
  if (!s.admitted || !TakeCredit(s, NowMs()) || !Acceptable(arg->msg, arg->msg_length, s.channel)) {
    ++s.dropped;
    return;
  }
  // The datagram goes to the relay unchanged. A send that would block loses the message, as UDP
  // might, rather than holding up the session.
  if (send(s.udp, arg->msg, arg->msg_length, MSG_DONTWAIT) < 0)
    ++s.dropped;
  else
    s.joined = true;
}

// Feeds wslay from the non-blocking socket. "Would block" ends the reading for this round without
// an error; any other failure makes wslay_event_recv fail and so ends Serve.
ssize_t ReadBrowser(wslay_event_context_ptr ws, uint8_t* buffer, size_t length, int, void* user) {
  const ssize_t n = recv(static_cast<Session*>(user)->socket, buffer, length, 0);
  if (n > 0) return n;
  // A closed connection gives n == 0, where errno says nothing; the n < 0 test sends it to the
  // failure branch.
  wslay_event_set_error(
      ws, n < 0 && (errno == EAGAIN || errno == EINTR) ? WSLAY_ERR_WOULDBLOCK
                                                        : WSLAY_ERR_CALLBACK_FAILURE);
  return -1;
}

ssize_t WriteBrowser(wslay_event_context_ptr ws, const uint8_t* data, size_t length, int,
                     void* user) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // could end the whole process.
  const ssize_t n = send(static_cast<Session*>(user)->socket, data, length, MSG_NOSIGNAL);
  if (n >= 0) return n;
  wslay_event_set_error(ws, errno == EAGAIN || errno == EINTR ? WSLAY_ERR_WOULDBLOCK
                                                               : WSLAY_ERR_CALLBACK_FAILURE);
  return -1;
}

// The relay's datagrams, each one binary message; a browser that does not
// take them loses the ones beyond kWebQueuedToBrowser. Voice of the older
// formats stays here: the page plays Opus, and the transcoder sends it that.
void FromRelay(Session& s) {
  uint8_t datagram[kMaxPacketLength];
  // The limit gives the browser's side its turn under heavy traffic. What is left stays in the
  // socket, and the next poll returns at once for it.
  for (int i = 0; i < kDatagramsPerWake; ++i) {
    const ssize_t n = recv(s.udp, datagram, sizeof datagram, MSG_DONTWAIT);
    if (n <= 0) return;
    if (IsVoiceType(datagram[0]) && datagram[0] != PKT_OPUS_16000) continue;
    // Before admission nothing of the channel is passed on, though the datagrams are still read
    // and so do not pile up in the socket.
    if (!s.admitted || wslay_event_get_queued_msg_count(s.ws) >= kWebQueuedToBrowser) {
      ++s.dropped;
      continue;
    }
    const wslay_event_msg message{WSLAY_BINARY_FRAME, datagram, static_cast<size_t>(n)};
    // wslay copies the message into its queue, so the buffer can be used again for the next
    // datagram.
    wslay_event_queue_msg(s.ws, &message);
  }
}

// Until the browser or the relay closes: poll, read, write.
void Serve(Session& s) {
  for (;;) {
    // Neither wanting to read nor to write is wslay's sign that the closing handshake is over.
    if (gStopping.load() || (!wslay_event_want_read(s.ws) && !wslay_event_want_write(s.ws)))
      return;
    if (!s.admitted && NowMs() - s.openedMs > kWebAdmitMs) return;
    // POLLOUT is asked for only with something to send: a socket is nearly always writable, and
    // poll would otherwise return at once each time. Should gStopFd be -1, poll skips it and a
    // stop is noticed within kPollMs.
    pollfd p[3] = {{s.socket, static_cast<short>(POLLIN | (wslay_event_want_write(s.ws) ? POLLOUT : 0)), 0},
                   {s.udp, POLLIN, 0},
                   {gStopFd, POLLIN, 0}};
    if (poll(p, 3, kPollMs) < 0 && errno != EINTR) return;
    // Hang-ups and errors are read as well, so that recv reports them and the loop ends instead of
    // waking for them again and again.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && wslay_event_recv(s.ws) != 0) return;
    if ((p[1].revents & POLLIN) != 0) FromRelay(s);
    // Comes last, so that messages queued by FromRelay and replies queued while reading go out in
    // the same round.
    if (wslay_event_want_write(s.ws) && wslay_event_send(s.ws) != 0) return;
  }
}

// Tells the relay that the member is gone, also when the browser vanished without sending its own
// leave. A session that never got a datagram through has nothing to take back.
void Leave(Session& s) {
  if (!s.joined) return;
  uint8_t leave[kControlLength] = {PKT_LEAVE, static_cast<uint8_t>(s.channel), 0, 0};
  send(s.udp, leave, sizeof leave, MSG_DONTWAIT);
}

// The thread of one session, which owns the Session and deletes it. If wslay cannot be set up,
// serving is skipped but the whole cleanup still runs.
void RunSession(Session* s) {
  wslay_event_callbacks callbacks{ReadBrowser, WriteBrowser, nullptr, nullptr, nullptr, nullptr,
                                  OnMessage};
  if (wslay_event_context_server_init(&s->ws, &callbacks, s) == 0) {
    // A longer message makes wslay close the connection instead of buffering it.
    wslay_event_config_set_max_recv_msg_length(s->ws, kMaxPacketLength);
    Serve(*s);
    wslay_event_context_free(s->ws);
  }
  // Must go out before the UDP socket is closed, as the leave has to come from the member's own
  // port.
  Leave(*s);
  if (s->admitted)
    WebLine("web member %s left channel %d from %s, %llu messages dropped\n",
            s->name[0] ? s->name : "-", s->channel, s->clientText,
            static_cast<unsigned long long>(s->dropped));
  gOnChannel[s->channel].fetch_sub(1);
  gSlots[s->slot].channel.store(-1);
  // The slot is cleared before the socket is closed: once closed, the system may give the port to
  // another socket, which would then be taken for this web member.
  gSlots[s->slot].port.store(0, std::memory_order_release);
  close(s->udp);
  MHD_upgrade_action(s->upgrade, MHD_UPGRADE_ACTION_CLOSE);
  delete s;
  // The very last step, because RelayWebStop returns when the count is zero and nothing of the
  // session may be in use by then.
  gLive.fetch_sub(1);
}

// The browser's IPv4 address in network order, or 0 when it is unknown or not IPv4.
uint32_t ClientOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr->sa_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr.s_addr;
}

// Called once the 101 answer went out: the connection is the member's now.
void Upgraded(void* cls, MHD_Connection* connection, void*, const char*, size_t, MHD_socket sock,
              MHD_UpgradeResponseHandle* upgrade) {
  // The channel travels inside the pointer value itself, so there is nothing to free.
  const int channel = static_cast<int>(reinterpret_cast<intptr_t>(cls));
  // Decides for good whether there is room: several requests can pass the count in AnswerUpgrade
  // before any of them gets here. The 101 answer is already out, so a refusal can only close the
  // connection.
  const int slot = gStopping.load() ? -1 : TakeSlot();
  uint16_t port = 0;
  const int udp = slot < 0 ? -1 : OpenMemberSocket(channel, &port);
  if (udp < 0) {
    if (slot >= 0) gSlots[slot].port.store(0);
    MHD_upgrade_action(upgrade, MHD_UPGRADE_ACTION_CLOSE);
    return;
  }
  auto* s = new Session;
  s->socket = sock;
  s->upgrade = upgrade;
  s->udp = udp;
  s->slot = slot;
  s->channel = channel;
  s->client = ClientOf(connection);
  in_addr a{};
  a.s_addr = s->client;
  inet_ntop(AF_INET, &a, s->clientText, sizeof s->clientText);
  s->admitted = !gKeyed[channel];
  s->openedMs = s->lastMs = NowMs();
  // Starts with a full burst, the same amount at which TakeCredit stops adding.
  s->creditMs = 1000 / kWebMessagesPerSecond * kWebMessageBurst;
  // ReadBrowser relies on this: wslay reads until the socket would block, and a blocking one would
  // hold the thread there.
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  gSlots[slot].client.store(s->client);
  gSlots[slot].channel.store(channel);
  // Replaces the placeholder 1 and publishes the slot; the release order makes the client and
  // channel stored above visible to whoever reads this port with acquire.
  gSlots[slot].port.store(port, std::memory_order_release);
  // Both counts are raised before the thread starts, so its decrements at the end can never come
  // first.
  gLive.fetch_add(1);
  gOnChannel[channel].fetch_add(1);
  std::thread(RunSession, s).detach();
}

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string AcceptKey(const char* key) {
  sha1_ctx sha;
  sha1_init(&sha);
  sha1_update(&sha, strlen(key), reinterpret_cast<const uint8_t*>(key));
  // The protocol hashes the key text followed directly by this constant; the - 1 keeps the
  // terminating zero out of the digest.
  sha1_update(&sha, sizeof kWebSocketGuid - 1, reinterpret_cast<const uint8_t*>(kWebSocketGuid));
  uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_digest(&sha, sizeof digest, digest);
  // The 20 digest bytes become 28 characters. base64_encode_raw writes no terminating zero, so the
  // zeroed extra byte ends the string.
  char text[BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE) + 1] = {};
  base64_encode_raw(text, sizeof digest, digest);
  return text;
}

// Finds the word anywhere in the header and in any case, so "WebSocket" matches "websocket"; a
// missing header gives false.
bool HeaderHas(MHD_Connection* connection, const char* header, const char* word) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, header);
  return value != nullptr && strcasestr(value, word) != nullptr;
}

// A page of another site may not open a socket here with the browser's address.
bool SameOrigin(MHD_Connection* connection) {
  const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
  if (origin == nullptr) return true;  // not a browser
  if (host == nullptr) return false;
  const char* rest = strstr(origin, "://");
  return rest != nullptr && strcmp(rest + 3, host) == 0;
}

MHD_Result Reply(MHD_Connection* connection, unsigned code, const char* text, const char* type,
                 bool page) {
  // PERSISTENT means the text is neither copied nor freed, so callers may pass only text that
  // lives as long as the program, as the literals and the page here do.
  MHD_Response* response = MHD_create_response_from_buffer(
      strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  // The page carries its style and script inline and loads its audio worklets from a blob: URL, so
  // each of these must stay allowed or the page stops working.
  const char* policy = page ? "default-src 'none'; style-src 'unsafe-inline'; "
                              "script-src 'unsafe-inline' blob:; connect-src 'self'; img-src 'self'"
                            : nullptr;
  return RelayQueue(connection, code, response, type, {policy, true});
}

int ChannelArgument(MHD_Connection* connection) {
  const char* text = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "channel");
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  const long channel = strtol(text, &end, 10);
  // The whole text must be a number in range: with 8 channels "7" gives 7, while "8", "-1" and
  // "7x" give -1. A number too large for long is cut to its limits and fails the range test too.
  return *end == '\0' && channel >= 0 && channel < gChannels ? static_cast<int>(channel) : -1;
}

MHD_Result AnswerUpgrade(MHD_Connection* connection) {
  const int channel = ChannelArgument(connection);
  const char* key = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Sec-WebSocket-Key");
  const char* version =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Sec-WebSocket-Version");
  if (!HeaderHas(connection, "Upgrade", "websocket") || key == nullptr || strlen(key) > 64 ||
      version == nullptr || strcmp(version, "13") != 0)
    return Reply(connection, MHD_HTTP_BAD_REQUEST, "a WebSocket upgrade is expected\n",
                 "text/plain", false);
  // Has to precede the keyed test below, which uses the channel as an index.
  if (channel < 0)
    return Reply(connection, MHD_HTTP_NOT_FOUND, "no such channel\n", "text/plain", false);
  if (!SameOrigin(connection))
    return Reply(connection, MHD_HTTP_FORBIDDEN, "another origin\n", "text/plain", false);
  if (gKeyed[channel] && !RelayWebHasMembers())
    return Reply(connection, MHD_HTTP_FORBIDDEN, "keyed channel: no web members\n", "text/plain",
                 false);
  // Gives a full relay a proper HTTP answer; the slot taken in Upgraded is what really enforces
  // the limit.
  if (gLive.load() >= kWebMembers || gStopping.load())
    return Reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many web members\n", "text/plain",
                 false);
  MHD_Response* response = MHD_create_response_for_upgrade(
      Upgraded, reinterpret_cast<void*>(static_cast<intptr_t>(channel)));
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_UPGRADE, "websocket");
  MHD_add_response_header(response, "Sec-WebSocket-Accept", AcceptKey(key).c_str());
  const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_SWITCHING_PROTOCOLS, response);
  // Drops only this function's reference; a queued response keeps its own until it is sent.
  MHD_destroy_response(response);
  return result;
}

}  // namespace

void RelayWebInit(uint32_t address, uint16_t basePort, int channels, const bool* keyed) {
  // A relay bound to all addresses has no single one to send to, so the member sockets use
  // loopback and the relay sees them under that address.
  gTarget = address == htonl(INADDR_ANY) ? htonl(INADDR_LOOPBACK) : address;
  gBasePort = basePort;
  gChannels = channels;
  for (int c = 0; c < channels && c < 256; ++c) gKeyed[c] = keyed[c];
  // Made once and kept, so calling this again does not leak a descriptor.
  if (gStopFd < 0) gStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  RelayWebResume();
}

void RelayWebResume() {
  uint64_t stale;
  // Reading resets the eventfd to zero, and the next read fails because it is non-blocking, which
  // ends the loop. Left readable, it would make each session's poll return at once.
  while (gStopFd >= 0 && read(gStopFd, &stale, sizeof stale) > 0) {
  }
  gStopping.store(false);
}

// Asked for every member of a fan-out: without a web member on the channel, at once.
bool RelayWebEndpoint(int channel, uint32_t address, uint16_t port) {
  if (address != gTarget || gOnChannel[channel].load(std::memory_order_relaxed) == 0) return false;
  for (const Slot& s : gSlots)
    if (s.port.load(std::memory_order_acquire) == port && s.channel.load() == channel) return true;
  return false;
}

// Gives the browser's address for a web member's socket and any other address unchanged. Without
// it all web members would look like one host, since they share gTarget.
uint32_t RelayWebCountedAddress(uint32_t address, uint16_t port) {
  if (address != gTarget || gLive.load(std::memory_order_relaxed) == 0) return address;
  for (const Slot& s : gSlots)
    if (s.port.load(std::memory_order_acquire) == port) return s.client.load();
  return address;
}

// Returns false for a URL that is not handled here and leaves *result untouched; otherwise *result
// holds libmicrohttpd's verdict on the queued answer.
bool RelayWebAnswer(MHD_Connection* connection, const char* url, int* result) {
  if (strcmp(url, "/talk") == 0)
    *result = Reply(connection, MHD_HTTP_OK, kRelayTalkPage, "text/html; charset=utf-8", true);
  else if (strcmp(url, "/ws") == 0)
    *result = AnswerUpgrade(connection);
  else
    return false;
  return true;
}

void RelayWebStop() {
  // Set before the wake-up, so that a thread woken by the eventfd finds the flag and leaves Serve.
  gStopping.store(true);
  if (gStopFd >= 0) {
    const uint64_t one = 1;
    // One write wakes all sessions: none of them reads the eventfd, so it stays readable until
    // RelayWebResume empties it.
    const ssize_t written = write(gStopFd, &one, sizeof one);
    (void)written;
  }
  while (gLive.load() > 0) usleep(10000);
}

int RelayWebCount() { return gLive.load(); }

int RelayWebListeners(int channel) {
  // A channel outside the table counts as having no listeners.
  return channel >= 0 && channel < 256 ? gOnChannel[channel].load(std::memory_order_relaxed) : 0;
}
