// The relay's status page over HTTP: read-only, served by its own threads from
// what the loop publishes (status.h); the loop never waits on a web client.
#pragma once
#include <cstdint>
#include <string>

// "ADDRESS:PORT" with an IPv4 address and a port 0-65535 (0: a free one).
bool RelayParseHttpAddress(const char* text, uint32_t* address, uint16_t* port);

// Listens on address:port (network order, host order) and serves GET /,
// /api/status, /api/events and /metrics. Stores the port bound; false (errno
// set) when the address cannot be bound.
bool RelayHttpStart(uint32_t address, uint16_t port, uint16_t* boundPort);
void RelayHttpStop();
// Serves HTTPS with this certificate chain and key (PEM) from the next
// RelayHttpStart on; empty: plain HTTP.
void RelayHttpTls(const std::string& certPem, const std::string& keyPem);

// The page at "/": one document with its style and script.
extern const char kRelayPage[];
