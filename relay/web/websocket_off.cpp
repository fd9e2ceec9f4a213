// A relay built without wslay (Debian's libwslay-dev is not installable beside
// another architecture's, so the cross builds go without it): no web members;
// /talk and /ws answer 501.
#include <microhttpd.h>

#include <cstring>

#include "web/websocket.h"

void RelayWebInit(uint32_t, uint16_t, int, const bool*) {}

bool RelayWebEndpoint(int, uint32_t, uint16_t) { return false; }

uint32_t RelayWebCountedAddress(uint32_t address, uint16_t) { return address; }

bool RelayWebAnswer(MHD_Connection* connection, const char* url, int* result) {
  if (strcmp(url, "/talk") != 0 && strcmp(url, "/ws") != 0) return false;
  static const char kText[] = "this relay was built without web members\n";
  MHD_Response* response = MHD_create_response_from_buffer(
      sizeof kText - 1, const_cast<char*>(kText), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) {
    *result = MHD_NO;
    return true;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  *result = MHD_queue_response(connection, MHD_HTTP_NOT_IMPLEMENTED, response);
  MHD_destroy_response(response);
  return true;
}

void RelayWebStop() {}
void RelayWebResume() {}
int RelayWebCount() { return 0; }
int RelayWebListeners(int) { return 0; }
