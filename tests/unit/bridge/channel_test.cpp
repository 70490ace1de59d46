/*
 * Tests a channel that carries JSON messages to a page which asks for them by fetching. A fetch
 * takes what is queued as one batch, or waits until a message, the close or another fetch answers
 * it. The tests drive send, fetch and close by hand and read the parsed replies from Answers,
 * where the number of values shows when a reply was made. The later tests let the reader fall
 * behind, to check how progress is merged and how the queue stays bounded.
 */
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
  // The callback keeps a pointer to this object, so Answers must stay in place until the channel
  // has called it. A failed assertion leaves only the lambda, so an error reply adds no value.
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

  // A message sent after close is dropped, and a later fetch is answered at once with closed set
  // instead of waiting.
  channel.send("late");
  channel.fetch(answers.reply());
  ASSERT_EQ(answers.values.size(), 3u);
  EXPECT_EQ(answers.values[2], json({{"messages", json::array()}, {"closed", true}}));
}

// Only one fetch waits at a time. The first is answered with an empty batch that is not closed, so
// its caller is not left hanging, and the next message goes to the second.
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

json progress(std::uint64_t length) {
  return {{"event", "Progress"}, {"data", {{"chunkLength", length}}}};
}

TEST(Channel, SlowReaderGetsEveryByteCountedAndTheFinishedMessage) {
  Channel channel;
  channel.send({{"event", "Started"}}, Channel::Delivery::Final);
  // A download far longer than the queue, while the page reads nothing.
  std::uint64_t total = 0;
  for (std::uint64_t i = 1; i <= 3 * Channel::kMaxQueued; ++i) {
    channel.send(progress(i), Channel::Delivery::Progress);
    // Merging must lose no bytes, so the one Progress message left has to carry the sum of all
    // chunk lengths.
    total += i;
  }
  channel.send({{"event", "Finished"}}, Channel::Delivery::Final);
  Answers answers;
  channel.fetch(answers.reply());
  ASSERT_EQ(answers.values.size(), 1u);
  const json& messages = answers.values[0]["messages"];
  // Started and Finished are not merged, and the whole run of progress between them takes one
  // place.
  ASSERT_EQ(messages.size(), 3u) << messages;
  EXPECT_EQ(messages[0], json({{"event", "Started"}}));
  EXPECT_EQ(messages[1], progress(total));
  EXPECT_EQ(messages[2], json({{"event", "Finished"}}));
  EXPECT_FALSE(answers.values[0]["closed"]);
}

TEST(Channel, ProgressIsOnlySummedWhileThePageIsBehind) {
  Channel channel;
  Answers answers;
  channel.fetch(answers.reply());
  channel.send(progress(5), Channel::Delivery::Progress);  // answers the waiting fetch
  // No fetch waits now, so 7 stays queued. The other message ends that run, and 1 and 2 then merge
  // into 3 behind it, which keeps the order.
  channel.send(progress(7), Channel::Delivery::Progress);
  channel.send({{"event", "other"}});
  channel.send(progress(1), Channel::Delivery::Progress);
  channel.send(progress(2), Channel::Delivery::Progress);
  channel.fetch(answers.reply());
  ASSERT_EQ(answers.values.size(), 2u);
  EXPECT_EQ(answers.values[0]["messages"], json::array({progress(5)}));
  EXPECT_EQ(answers.values[1]["messages"],
            json::array({progress(7), {{"event", "other"}}, progress(3)}));
}

TEST(Channel, PageThatStopsReadingKeepsBoundedMemoryAndStillGetsTheEnd) {
  Channel channel;
  // The queue takes 0 to kMaxQueued - 1 and drops the second half of the numbers. A Final message
  // is accepted even when the queue is full, hence kMaxQueued + 1 messages below.
  for (std::size_t i = 0; i < 2 * Channel::kMaxQueued; ++i) channel.send(i);
  channel.send("final", Channel::Delivery::Final);
  channel.close();
  EXPECT_TRUE(channel.closed());
  Answers answers;
  channel.fetch(answers.reply());
  ASSERT_EQ(answers.values.size(), 1u);
  const json& messages = answers.values[0]["messages"];
  ASSERT_EQ(messages.size(), Channel::kMaxQueued + 1);
  EXPECT_EQ(messages[0], 0);
  EXPECT_EQ(messages[Channel::kMaxQueued - 1], Channel::kMaxQueued - 1);
  EXPECT_EQ(messages.back(), "final");
  EXPECT_TRUE(answers.values[0]["closed"]);
}

}  // namespace
}  // namespace corvanta::bridge
