#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quennick::core {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, ReceiveNeverWaits) {
  BoundedQueue<int> q(3);
  EXPECT_FALSE(q.TryReceive().has_value());
  q.Send(1);
  q.Send(2);
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.TryReceive(), 2);
  EXPECT_FALSE(q.TryReceive().has_value());
}

// A full queue holds the sender back until the receiver takes something; nothing is lost and the
// order is kept across two threads.
TEST(BoundedQueue, FullQueueHoldsSenderBackAndKeepsOrder) {
  constexpr int Count = 5000;
  BoundedQueue<int> q(100);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < Count; ++i) {
      q.Send(i);
      sent.store(i + 1);
    }
  });

  // The sender fills the queue and then waits.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (q.Size() < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(q.Size(), 100u);
  // Give it every chance to overrun: it must stay at 100 until something is taken.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(q.Size(), 100u);
  EXPECT_LE(sent.load(), 101);

  std::vector<int> got;
  deadline = std::chrono::steady_clock::now() + 30s;
  while (static_cast<int>(got.size()) < Count && std::chrono::steady_clock::now() < deadline) {
    if (auto v = q.TryReceive())
      got.push_back(*v);
    else
      std::this_thread::yield();
  }
  sender.join();
  ASSERT_EQ(static_cast<int>(got.size()), Count);
  for (int i = 0; i < Count; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace quennick::core
