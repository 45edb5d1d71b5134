// The dispatcher's status page at "/": one self-contained HTML page (its style and script
// inline, nothing fetched from elsewhere) that shows the slots, the queue and the last
// routing decisions, reading /slots, /queue and /decisions every few seconds. Values from
// outside are placed as text nodes only, and the page's script runs under a fresh nonce
// per answer, so an intent such as <script> shows as text and runs nothing. Opened as
// /?key=..., it sends that service key as a Bearer header on its own requests.
#pragma once

#include <string>

#include "net/http_server.h"

namespace kolta {

// The page with the given nonce on its script and style elements.
std::string statusPageHtml(const std::string& nonce);

// Answers GET with the page and its Content-Security-Policy; 405 for other methods.
void serveStatusPage(const net::ServerRequest& req, net::ServerResponse& resp);

}  // namespace kolta
