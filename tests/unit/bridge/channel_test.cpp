#include "bridge/channel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvanta::bridge {
namespace {

using nlohmann::json;

// Collects the answers a channel gives to its fetches.
struct Answers {
  std::vector<json> values;
  platform::BridgeReply reply() {
    return [this](Result<std::string> value) {
      ASSERT_TRUE(value.has_value());
      values.push_back(json::parse(*value));
    };
  }
};

TEST(Channel, QueuedMessagesArriveInOrderInOneBatch) {
  Channel channel;
  for (int i = 0; i < 5; ++i) channel.send(i);
  Answers answers;
  channel.fetch(answers.reply());
  ASSERT_EQ(answers.values.size(), 1u);
  EXPECT_EQ(answers.values[0], json({{"messages", {0, 1, 2, 3, 4}}, {"closed", false}}));
}

TEST(Channel, WaitingFetchIsAnsweredByTheNextMessageAndTheEnd) {
  Channel channel;
  Answers answers;
  channel.fetch(answers.reply());
  EXPECT_TRUE(answers.values.empty());
  channel.send("first");
  ASSERT_EQ(answers.values.size(), 1u);
  EXPECT_EQ(answers.values[0]["messages"], json::array({"first"}));

  channel.fetch(answers.reply());
  channel.close();
  ASSERT_EQ(answers.values.size(), 2u);
  EXPECT_EQ(answers.values[1], json({{"messages", json::array()}, {"closed", true}}));

  channel.send("late");
  channel.fetch(answers.reply());
  ASSERT_EQ(answers.values.size(), 3u);
  EXPECT_EQ(answers.values[2], json({{"messages", json::array()}, {"closed", true}}));
}

TEST(Channel, SecondFetchReleasesTheFirstEmpty) {
  Channel channel;
  Answers answers;
  channel.fetch(answers.reply());
  channel.fetch(answers.reply());
  ASSERT_EQ(answers.values.size(), 1u);
  EXPECT_EQ(answers.values[0], json({{"messages", json::array()}, {"closed", false}}));
  channel.send(1);
  EXPECT_EQ(answers.values.size(), 2u);
}

TEST(Channel, PageThatStopsReadingLosesItsChannel) {
  Channel channel;
  for (std::size_t i = 0; i <= Channel::kMaxQueued; ++i) channel.send(i);
  EXPECT_TRUE(channel.closed());
  Answers answers;
  channel.fetch(answers.reply());
  ASSERT_EQ(answers.values.size(), 1u);
  EXPECT_EQ(answers.values[0], json({{"messages", json::array()}, {"closed", true}}));
}

}  // namespace
}  // namespace corvanta::bridge
