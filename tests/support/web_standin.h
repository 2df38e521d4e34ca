// Launcher of tests/standins/web_standin.py, a loopback HTTP or HTTPS server
// that answers from a route table the test sets and records every request.
//
//   standin::WebStandin web(dir, {.cert = c, .key = k});
//   web.set_route("GET /api/v0/controllers/random/", {{"body", {{"host", "127.0.0.1"}, {"port", 7}}}});
//   ... client calls web.base_url() + "/api/..." ...
//   auto reqs = web.requests();   // one JSON object per request
//
// An answer holds "status", "body" (text, or JSON sent compact), "body_base64",
// "headers", "etag" (If-None-Match then gets 304), "stall_seconds" and
// "drip_seconds" (the body one byte at a time, this far apart). A key
// "METHOD /prefix*" matches every path that starts with the prefix; HEAD falls
// back to the GET route. The server is stopped by the destructor.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace standin {

class WebStandin {
 public:
  struct Options {
    std::string cert;  // both set: serve HTTPS with this certificate and key
    std::string key;
  };

  // `dir` is the test's own directory; the route table, the request record,
  // the port file and the server's log go there. Throws std::runtime_error
  // when the server does not come up.
  explicit WebStandin(std::string dir, Options opts = {});
  ~WebStandin();
  WebStandin(const WebStandin&) = delete;
  WebStandin& operator=(const WebStandin&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT", without a closing "/".
  std::string base_url() const;

  // Replaces the whole route table; the server reads it for every request.
  void set_routes(const nlohmann::json& routes);
  // Adds or replaces one route ("METHOD PATH").
  void set_route(const std::string& method_path, const nlohmann::json& answer);
  // Removes one route: its requests get 404 again.
  void remove_route(const std::string& method_path);

  // Every request so far, in arrival order: method, path, query, headers
  // (lower-case names), body (text or null) and body_base64.
  std::vector<nlohmann::json> requests() const;
  // Only those with this method and path (path without its query).
  std::vector<nlohmann::json> requests(const std::string& method, const std::string& path) const;
  void clear_requests();

 private:
  void stop_();

  std::string dir_;
  bool tls_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
  nlohmann::json routes_ = nlohmann::json::object();
};

}  // namespace standin
