#pragma once
// Calls into a shell core as a page would, and waits for the answer.
//
//   vantrel_test::ShellCalls shell;                  // a core with the page's permission table
//   shell.core->add_module(std::make_shared<services::SqlModule>(...));
//   auto a = shell.call("plugin:sql|select", {{"db", "sqlite:x.db"}, {"query", "SELECT 1"}});
//   EXPECT_TRUE(a.ok) << a.value;

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "shell/core.hpp"
#include "utils/runtime.hpp"

namespace vantrel_test {

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the resolved value, or the error (a text)
  std::string raw;       // the answer's JSON text as the page receives it
  std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class ShellCalls {
 public:
  ShellCalls() {
    vantrel_iphone_lib::runtime::shell().start(4);
    core = vantrel_iphone_lib::shell::ShellCore::create(
        std::make_shared<vantrel_iphone_lib::context::AppContext>(
            vantrel_iphone_lib::context::build_app_context()));
  }
  ~ShellCalls() { vantrel_iphone_lib::runtime::shell().stop(); }

  // Starts a call; the future gives its answer.
  std::future<Answer> start(std::string name, nlohmann::json args = nlohmann::json::object(),
                            vantrel_iphone_lib::shell::Caller caller = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    vantrel_iphone_lib::shell::Invoke call;
    call.command = std::move(name);
    call.args = std::make_shared<const nlohmann::json>(std::move(args));
    call.reply = vantrel_iphone_lib::shell::Reply([promise](bool ok, std::string json) {
      promise->set_value({ok, nlohmann::json::parse(json), json});
    });
    auto future = promise->get_future();
    core->invoke(caller, std::move(call));
    return future;
  }

  Answer call(std::string name, nlohmann::json args = nlohmann::json::object(),
              vantrel_iphone_lib::shell::Caller caller = {}) {
    auto f = start(std::move(name), std::move(args), std::move(caller));
    return wait(f);
  }

  static Answer wait(std::future<Answer>& f) {
    using namespace std::chrono_literals;
    if (f.wait_for(20s) != std::future_status::ready) return {false, "no answer in time", ""};
    return f.get();
  }

  std::shared_ptr<vantrel_iphone_lib::shell::ShellCore> core;
};

}  // namespace vantrel_test
