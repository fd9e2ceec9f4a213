// The operator's actions over HTTP: POST /api/admin/block, /unblock and /kick, each
// only with the token of --admin-token in an "Authorization: Bearer TOKEN" header.
#pragma once
#include <microhttpd.h>

#include <cstddef>
#include <cstdio>

// Reads the token (1-128 bytes, a trailing line end dropped) from a file only its
// owner may read; false after a line on `err`.
bool RelayAdminLoadToken(const char* path, FILE* err);
// Whether admin requests are served (a token was loaded).
bool RelayAdminOn();
// Answers a request under /api/admin/; `url` is the whole path.
MHD_Result RelayAdminAnswer(MHD_Connection* connection, const char* url, const char* method,
                            size_t* uploadSize, void** request);
