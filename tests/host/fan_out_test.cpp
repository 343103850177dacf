// The reader's fan-out: every consumer gets every item in order or sees a
// gap; a consumer that does not keep up never holds up the others.
#include "fan_out.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(FanOut, EveryConsumerGetsEveryItemInOrder) {
  fan_out<int> out;
  auto a = out.subscribe(100), b = out.subscribe(100);
  for (int i = 0; i < 50; ++i) out.publish(i);
  for (auto& queue : {a, b})
    for (int i = 0; i < 50; ++i) EXPECT_EQ(queue->try_next(), i);
  EXPECT_EQ(a->try_next(), std::nullopt);
}

TEST(FanOut, AFullConsumerDropsNewItemsAndTheOthersGoOn) {
  fan_out<int> out;
  auto slow = out.subscribe(3), fast = out.subscribe(1000);
  std::thread producer([&] {
    for (int i = 0; i < 500; ++i) out.publish(i);
  });
  producer.join();  // never waited for the slow consumer
  EXPECT_EQ(slow->dropped(), 497u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(slow->try_next(), i);  // what it kept, in order
  for (int i = 0; i < 500; ++i) EXPECT_EQ(fast->try_next(), i);
  EXPECT_EQ(fast->dropped(), 0u);
}

TEST(FanOut, DroppingTheQueueUnsubscribes) {
  fan_out<int> out;
  std::weak_ptr<bounded_queue<int>> watch;
  {
    auto queue = out.subscribe(4);
    watch = queue;
    out.publish(1);
  }
  out.publish(2);
  EXPECT_TRUE(watch.expired());
}

TEST(FanOut, CloseWakesAWaitingConsumerAfterWhatItHolds) {
  fan_out<int> out;
  auto queue = out.subscribe(4);
  out.publish(7);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    out.close_all();
  });
  EXPECT_EQ(queue->next(10s), 7);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue->next(10s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(queue->closed());
  closer.join();
  EXPECT_TRUE(out.subscribe(1)->closed());  // a late subscriber ends at once
}

}  // namespace
