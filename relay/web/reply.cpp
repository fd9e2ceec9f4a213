/*
 * Finishes the relay's HTTP replies: a body is copied into a response, which then gets its
 * headers, is queued and released.
 */
#include "web/reply.h"

MHD_Result RelayQueue(MHD_Connection* connection, unsigned code, MHD_Response* response,
                      const char* type, RelayReplyHeaders headers) {
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (headers.noStore) MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (headers.policy != nullptr)
    MHD_add_response_header(response, "Content-Security-Policy", headers.policy);
  const MHD_Result result = MHD_queue_response(connection, code, response);
  // Gives up the caller's reference whether or not queueing worked; a queued response is kept
  // alive by libmicrohttpd's own reference. Callers must not use it afterwards.
  MHD_destroy_response(response);
  return result;
}

MHD_Result RelayQueueCopy(MHD_Connection* connection, unsigned code, const char* text,
                          size_t length, const char* type, RelayReplyHeaders headers) {
  MHD_Response* response =
      MHD_create_response_from_buffer(length, const_cast<char*>(text), MHD_RESPMEM_MUST_COPY);
  return response != nullptr ? RelayQueue(connection, code, response, type, headers) : MHD_NO;
}
