#pragma once
// Shared by the tests of the service requests: service-sim on free ports with the program's
// settings pointing at it, and a pool on which the program's coroutines run.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "config/services.hpp"
#include "service_sim/simulator.hpp"
#include "support/async.hpp"
#include "utils/runtime.hpp"

namespace service_test {

using namespace std::chrono_literals;
using service_sim::Service;
namespace services = vantrel_iphone_lib::config::services;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool.start(4);
    auto started = service_sim::Simulator::start({});
    ASSERT_TRUE(started) << started.error().message;
    sim = std::move(*started);
    settings = sim->program_settings();
    services::use_settings(settings);
  }
  void TearDown() override {
    services::use_settings({});
    sim.reset();
    pool.stop();
  }

  // Puts changed settings in force.
  void use(const services::Settings& changed) {
    settings = changed;
    services::use_settings(settings);
  }

  std::string url(Service service, const std::string& path) const { return sim->base_url(service) + path; }

  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = 30s) {
    return vantrel_test::run_blocking(pool.executor(), std::move(task), limit);
  }

  // The records of one path.
  std::vector<service_sim::RequestRecord> records(Service service, const std::string& path) const {
    std::vector<service_sim::RequestRecord> out;
    for (auto& r : sim->requests(service))
      if (r.request.path == path) out.push_back(r);
    return out;
  }

  vantrel_iphone_lib::runtime::ThreadPoolContext pool;
  std::unique_ptr<service_sim::Simulator> sim;
  services::Settings settings;
};

}  // namespace service_test
