#pragma once
// The browser face: the same page served to a web browser on 127.0.0.1: HTTP for the assets and
// one WebSocket per page for calls, replies and events. It never listens beyond loopback.
//
//   auto face = BrowserFace::start(core, runtime::program().executor(), {.port = 0});
//   (*face)->url();   // "http://127.0.0.1:41234/?token=…": open this in a browser
//
// Every request must present the per-run token: in the query ("?token=…", which also sets a
// cookie so that the page's own requests carry it) or in that cookie. A request without it is
// answered 403. HTML documents get the bridge script put in front of their own scripts; a page
// served from elsewhere (the development server) loads it from "/__vantrel/bridge.js?token=…".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "shell/core.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::shell {

struct BrowserFaceOptions {
  std::uint16_t port = 0;  // 0 picks a free port
  std::string token;       // empty: a random one for this run
  // Origins besides our own whose pages may connect (with the token): the development server,
  // e.g. "http://localhost:8080".
  std::vector<std::string> extra_origins;
  // The window the page stands for: its label decides the page's grants.
  std::string window_label = "main";
};

class BrowserFace {
 public:
  struct State;
  static Result<std::unique_ptr<BrowserFace>> start(std::shared_ptr<ShellCore> core,
                                                    boost::asio::any_io_executor executor,
                                                    BrowserFaceOptions options);
  ~BrowserFace();  // stops
  BrowserFace(const BrowserFace&) = delete;
  BrowserFace& operator=(const BrowserFace&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // The address that opens the page: "http://127.0.0.1:<port>/?token=<token>".
  std::string url() const;
  // The origins of the pages this face serves or lets connect: its own two names, then the
  // extra origins.
  std::vector<std::string> page_origins() const;
  // Closes the listener and every page connection.
  void stop();

 private:
  explicit BrowserFace(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_iphone_lib::shell
