// Admin requests: the token checked in constant time, the action done as the console's
// line would do it, and logged with the address that asked.
#include "web/admin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "keyed/operator.h"
#include "web/reply.h"

namespace {

// Keeps one secret read from a file and lets HTTP requests that present it run operator commands.
// A token length of zero means admin requests are off, which the HTTP server tests before routing
// a request here. An authorized request is rebuilt as one command line for RelayOperatorLine,
// whose reply text picks the HTTP status. The token is read without a lock, so loading has to
// finish before requests arrive.
constexpr size_t kTokenBytes = 128;
// The read asks for 129 bytes, so a file over the limit shows itself instead of passing as a
// cut-off token; the last byte otherwise holds the terminator.
char token[kTokenBytes + 1];
size_t tokenLength = 0;

MHD_Result Reply(MHD_Connection* connection, unsigned code, const std::string& text) {
  // The body must be copied: callers pass temporaries that are gone before the daemon sends it.
  MHD_Response* response = MHD_create_response_from_buffer(
      text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (code == MHD_HTTP_UNAUTHORIZED)
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
  return RelayQueue(connection, code, response, "text/plain", {kRelayNoContentPolicy, true});
}

bool Authorized(MHD_Connection* connection) {
  const char* header =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  constexpr char kBearer[] = "Bearer ";
  if (header == nullptr || strncmp(header, kBearer, sizeof kBearer - 1) != 0) return false;
  const char* given = header + sizeof kBearer - 1;
  // Comparing lengths first keeps sodium_memcmp from reading past the end of a shorter given
  // token.
  return strlen(given) == tokenLength && sodium_memcmp(given, token, tokenLength) == 0;
}

std::string Who(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char address[INET_ADDRSTRLEN] = "?";
  if (info != nullptr && info->client_addr != nullptr && info->client_addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, address,
              sizeof address);
  return std::string("http ") + address;
}

}  // namespace

bool RelayAdminLoadToken(const char* path, FILE* err) {
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; fstat then examines the very file
  // that will be read.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  const char* problem = nullptr;
  ssize_t n = -1;
  if (fd < 0)
    problem = "cannot be opened";
  else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    problem = "is no regular file";
  else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    problem = "may be read or written by others than its owner (chmod 600 it)";
  else if ((n = read(fd, token, kTokenBytes + 1)) < 1 || n > static_cast<ssize_t>(kTokenBytes))
    problem = "does not hold 1-128 bytes";
  if (fd >= 0) close(fd);
  if (problem == nullptr) {
    tokenLength = static_cast<size_t>(n);
    // "abc" followed by "\r\n" is read as 5 bytes and ends with length 3; a file of line ends
    // alone reaches 0 and is refused.
    while (tokenLength > 0 && (token[tokenLength - 1] == '\n' || token[tokenLength - 1] == '\r'))
      --tokenLength;
    token[tokenLength] = '\0';
    if (tokenLength == 0) problem = "does not hold 1-128 bytes";
  }
  if (problem == nullptr) return true;
  sodium_memzero(token, sizeof token);
  tokenLength = 0;
  fprintf(err, "pttrelay: admin token file %s %s\n", path, problem);
  return false;
}

bool RelayAdminOn() { return tokenLength > 0; }

MHD_Result RelayAdminAnswer(MHD_Connection* connection, const char* url, const char* method,
                            size_t* uploadSize, void** request) {
  if (strcmp(method, MHD_HTTP_METHOD_POST) != 0)
    return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "POST only\n");
  // libmicrohttpd calls again for the body and once more with size 0; the connection pointer
  // serves only as a non-null mark that the first call has happened.
  if (*request == nullptr) {  // headers only so far
    *request = connection;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;  // a body is read and ignored: the query names the action
  }
  if (!Authorized(connection)) return Reply(connection, MHD_HTTP_UNAUTHORIZED, "unauthorized\n");
  // Relies on the caller having matched this prefix.
  const char* verb = url + strlen("/api/admin/");
  const char* target = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "target");
  const char* minutes = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "minutes");
  if (target == nullptr || strlen(target) > 64 || (minutes != nullptr && strlen(minutes) > 16) ||
      strpbrk(target, " \t\r\n") != nullptr)
    return Reply(connection, MHD_HTTP_BAD_REQUEST, "needs ?target=NAME|ADDRESS\n");
  // /api/admin/block?target=ann&minutes=10 becomes "block ann 10". Spaces separate the words,
  // which is why a target containing one was refused above.
  const std::string line = std::string(verb) + " " + target + (minutes ? " " : "") +
                           (minutes ? minutes : "");
  char reply[160];
  if (strchr(verb, '/') != nullptr ||
      !RelayOperatorLine(line.c_str(), Who(connection).c_str(), reply, sizeof reply))
    return Reply(connection, MHD_HTTP_NOT_FOUND, "not found\n");
  const bool ok = strncmp(reply, "ok", 2) == 0;
  return Reply(connection, ok ? MHD_HTTP_OK : MHD_HTTP_BAD_REQUEST, std::string(reply) + "\n");
}
