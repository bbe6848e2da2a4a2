// The page calls a command for many phones at once, one call per phone: fifty simulated phones
// driven in parallel through the dispatcher, with one slow phone and one slow helper exchange
// that must hold up no other call.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

using namespace command_test;
using Kind = phone_sim::LineFault::Kind;

class ManyPhones : public CommandTest {
 protected:
  phone_sim::SimOptions sim_options() override {
    phone_sim::SimOptions o;
    o.threads = 4;
    return o;
  }
};

TEST_F(ManyPhones, FiftyPhonesAtOnceAndASlowOneHoldsUpNoOther) {
  constexpr std::size_t kPhones = 50;
  std::vector<Phone> phones;
  for (std::size_t i = 0; i < kPhones; ++i) phones.push_back(stored_phone(spec(fmt::format("p{:02}", i))));
  auto text_of = [](std::size_t i) { return fmt::format("text of phone {}", i); };

  // A batch: every phone gets its own text at the same time.
  std::vector<std::shared_ptr<Answer>> pushes;
  for (std::size_t i = 0; i < kPhones; ++i)
    pushes.push_back(start_call("push_pasteboard", {{"serial", phones[i].udid}, {"text", text_of(i)}}));
  for (auto& a : pushes) ASSERT_TRUE(a->wait());
  for (std::size_t i = 0; i < kPhones; ++i) EXPECT_EQ(sim->phone(phones[i].udid)->pasteboard, text_of(i));

  // Phone 0's agent holds its pull, and the helper holds one directory listing.
  sim->set_agent_fault(phones[0].udid, "/session/{sid}/wda/pullPasteboard", agent_delay(8s, 1));
  auto slow_line = line_fault(Kind::delay, "", 1);
  slow_line.delay = 8s;
  sim->set_line_fault("FILE, VIEW", slow_line);

  struct Batch {
    const char* command;
    std::vector<std::shared_ptr<Answer>> answers;
  };
  std::vector<Batch> batches = {{"pull_pasteboard", {}}, {"file_view", {}}, {"screen_locked", {}},
                                {"get_size", {}},        {"launch_app", {}}, {"get_apk_list", {}}};
  for (std::size_t i = 0; i < kPhones; ++i)
    for (auto& b : batches)
      b.answers.push_back(start_call(b.command, {{"serial", phones[i].udid}, {"path", "/"}, {"package", "com.none"}}));

  auto open = [&] {
    std::size_t n = 0;
    for (auto& b : batches)
      for (auto& a : b.answers) n += a->answered() ? 0 : 1;
    return n;
  };
  // Everything but the two held calls is answered while those two still wait.
  ASSERT_TRUE(vantrel_test::eventually([&] { return open() == 2; }, 30s)) << open() << " calls open";
  EXPECT_FALSE(batches[0].answers[0]->answered());

  for (std::size_t i = 1; i < kPhones; ++i) {
    auto pulled = json::parse(json::parse(batches[0].answers[i]->value()).get<std::string>());
    EXPECT_EQ(pulled["value"], text_of(i));
  }
  for (std::size_t i = 0; i < kPhones; ++i) {
    EXPECT_EQ(batches[2].answers[i]->value(), "false");
    EXPECT_EQ(batches[3].answers[i]->value(), quoted("1170x2532"));
    EXPECT_EQ(batches[4].answers[i]->value(), "null");
    EXPECT_TRUE(json::parse(json::parse(batches[5].answers[i]->value()).get<std::string>()).is_array());
  }
  // The held ones end too.
  for (auto& b : batches)
    for (auto& a : b.answers) EXPECT_TRUE(a->wait());
  EXPECT_EQ(lines_starting("APP, LAUNCH_TUNNEL").size(), kPhones);
}
