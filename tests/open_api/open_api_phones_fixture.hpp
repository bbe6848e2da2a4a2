#pragma once
// An Open API server of the test's own with simulated phones behind the helper client and, where
// a test asks, in the process-wide device store (as the phone start puts them there).

#include <memory>
#include <string>
#include <vector>

#include "apple/api.hpp"
#include "apple/tethra.hpp"
#include "open_api_fixture.hpp"
#include "phone_sim/simulator.hpp"
#include "store/client.hpp"
#include "store/emits.hpp"

namespace vantrel_test {

class OpenApiPhonesFixture : public OpenApiFixture {
 protected:
  void SetUp() override {
    OpenApiFixture::SetUp();
    // The process-wide stores keep their receivers on the program's runtime between tests.
    auto& program = vantrel_iphone_lib::runtime::program();
    if (!program.running()) program.start(4);
    run_blocking(program.executor(), vantrel_iphone_lib::store::client::sender());
    run_blocking(program.executor(), vantrel_iphone_lib::store::emits::sender());
    auto started = phone_sim::Simulator::start({});
    ASSERT_TRUE(started) << started.error().message;
    sim = std::move(*started);
    vantrel_iphone_lib::apple::tethra::Settings s;
    s.port = sim->helper_port();
    vantrel_iphone_lib::apple::tethra::set_settings(s);
  }
  void TearDown() override {
    for (const auto& serial : stored)
      run_blocking(pool.executor(), vantrel_iphone_lib::store::client::remove(serial));
    OpenApiFixture::TearDown();
    sim.reset();
    vantrel_iphone_lib::apple::tethra::set_settings({});
  }

  // A phone at the helper, and in the device store unless `stored_too` is false. Its agent port
  // in the store is `agent_port` (0: none forwarded).
  std::string add_phone(phone_sim::PhoneSpec spec, bool stored_too = true, std::uint16_t agent_port = 0) {
    auto udid = sim->add_phone(std::move(spec));
    if (stored_too) store_phone(udid, agent_port);
    return udid;
  }
  void store_phone(const std::string& serial, std::uint16_t agent_port = 0) {
    auto record = std::make_shared<vantrel_iphone_lib::store::DeviceRecord>(pool.executor(), serial, "iPhone14,2",
                                                                            "Phone");
    record->wda_port = agent_port;
    EXPECT_TRUE(run_blocking(pool.executor(), vantrel_iphone_lib::store::client::add(serial, record)));
    stored.push_back(serial);
  }

  std::unique_ptr<phone_sim::Simulator> sim;
  std::vector<std::string> stored;
};

}  // namespace vantrel_test
