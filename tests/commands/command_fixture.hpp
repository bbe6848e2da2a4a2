#pragma once
// Shared by the device-command tests: a simulated helper with phones, the page's calls made
// through the dispatcher, and phones brought up and put into the device store the way the phone
// start does it.
//
//   auto phone = stored_phone();                         // agent running, record in the store
//   auto a = call("pull_pasteboard", {{"serial", phone.udid}});
//   EXPECT_EQ(a->value(), "\"text\"");                   // the JSON text of the answer

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../apple/device_link_fixture.hpp"
#include "app/dispatcher.hpp"
#include "shell/services/page_paths.hpp"
#include "store/client.hpp"
#include "support/async.hpp"
#include "support/support.hpp"

namespace command_test {

using json = nlohmann::json;
using device_link_test::DeviceLinkTest;
using namespace std::chrono_literals;

// What the page got back for one call.
class Answer {
 public:
  void deliver(bool ok, std::string text) {
    std::lock_guard lock(mutex_);
    ++count_;
    ok_ = ok;
    text_ = std::move(text);
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_ > 0; });
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return count_ > 0;
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool ok() const {
    std::lock_guard lock(mutex_);
    return ok_;
  }
  // The JSON text of the value (resolved) or of the error (rejected).
  std::string value() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  bool ok_ = false;
  std::string text_;
};

// Starts the call through the dispatcher and returns at once.
inline std::shared_ptr<Answer> start_call(std::string name, json args) {
  auto answer = std::make_shared<Answer>();
  vantrel_iphone_lib::shell::Invoke call;
  call.command = std::move(name);
  call.args = std::make_shared<const json>(std::move(args));
  call.reply = vantrel_iphone_lib::shell::Reply([answer](bool ok, std::string text) { answer->deliver(ok, std::move(text)); });
  EXPECT_TRUE(vantrel_iphone_lib::app::invoke_handler(call));
  return answer;
}

// Calls and waits for the answer.
inline std::shared_ptr<Answer> call(std::string name, json args = json::object()) {
  auto answer = start_call(std::move(name), std::move(args));
  EXPECT_TRUE(answer->wait()) << "no answer";
  return answer;
}

inline std::string quoted(const std::string& text) { return json(text).dump(); }

inline phone_sim::PhoneSpec spec(std::string udid, std::string version = "17.2",
                                 std::string product_type = "iPhone14,2", std::string name = "") {
  phone_sim::PhoneSpec s;
  s.udid = std::move(udid);
  s.version = std::move(version);
  s.product_type = std::move(product_type);
  s.name = std::move(name);
  return s;
}

inline phone_sim::LineFault line_fault(phone_sim::LineFault::Kind kind, std::string text = "", int times = 0) {
  phone_sim::LineFault f;
  f.kind = kind;
  f.text = std::move(text);
  f.times = times;
  return f;
}

// An agent answer with the status and body in place of the usual one.
inline phone_sim::AgentFault agent_status(unsigned status, std::string body = "", int times = 0) {
  phone_sim::AgentFault f;
  f.status = status;
  f.body = std::move(body);
  f.times = times;
  return f;
}

// The usual answer, after a pause.
inline phone_sim::AgentFault agent_delay(std::chrono::milliseconds delay, int times = 0) {
  phone_sim::AgentFault f;
  f.delay = delay;
  f.times = times;
  return f;
}

class CommandTest : public DeviceLinkTest {
 protected:
  // The tests' files lie in temporary folders, which stand for folders the user picked: paths
  // on the PC are checked as the page's paths are.
  void SetUp() override {
    DeviceLinkTest::SetUp();
    namespace services = vantrel_iphone_lib::shell::services;
    auto picked = std::make_shared<services::PickedPaths>();
    picked->add(std::filesystem::temp_directory_path(), true);
    picked->add(services::follow_links(std::filesystem::temp_directory_path()).value_or("/tmp"), true);
    services::set_page_paths(std::make_shared<const services::PagePaths>(
        services::Folders::of_this_user("com.vantrel.iphone"), picked));
  }
  void TearDown() override {
    vantrel_iphone_lib::shell::services::set_page_paths(nullptr);
    for (const auto& serial : stored_)
      run(vantrel_iphone_lib::store::client::remove(serial));
    stored_.clear();
    DeviceLinkTest::TearDown();
  }

  // A phone with a running agent and a session, its record in the device store.
  Phone stored_phone(phone_sim::PhoneSpec spec = {}) {
    Phone p = bring_up(std::move(spec));
    EXPECT_TRUE(run(vantrel_iphone_lib::store::client::add(p.udid, p.record)));
    stored_.push_back(p.udid);
    return p;
  }

  // The lines the helper received that start with the words.
  std::vector<std::string> lines_starting(const std::string& words) const {
    std::vector<std::string> out;
    for (const auto& r : sim->helper_lines())
      if (r.line.starts_with(words)) out.push_back(r.line);
    return out;
  }

  std::vector<phone_sim::AgentRecord> requests_to(const std::string& udid, const std::string& route) const {
    std::vector<phone_sim::AgentRecord> out;
    for (auto& r : sim->agent_requests(udid))
      if (r.route == route) out.push_back(r);
    return out;
  }

 private:
  std::vector<std::string> stored_;
};

// The working directory holds a sys_config.toml and the application-data folder is a fresh
// one, so that the data directory (and its screenshot folder) belongs to the test.
class DataDirScope {
 public:
  DataDirScope() : data_home_("XDG_DATA_HOME", data_.path().string()) {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
    std::ofstream(work_.path() / "sys_config.toml") << "[brand]\nbrand_code = \"QBRTN4K2PX\"\n";
  }
  ~DataDirScope() { std::filesystem::current_path(old_cwd_); }
  const std::filesystem::path& data_home() const { return data_.path(); }

 private:
  vantrel_test::TempDir work_;
  vantrel_test::TempDir data_;
  vantrel_test::ScopedEnv data_home_;
  std::filesystem::path old_cwd_;
};

}  // namespace command_test
