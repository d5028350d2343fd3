// Fiber in-process: several fibers on one thread interleave at their suspensions, each keeping
// its own stack (locals survive the switches), Current names the running one, and a fiber whose
// function returned runs the next one on the same stack.
#include "host/fiber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bramblewick {
namespace {

TEST(Fiber, InterleavesAtSuspensionsKeepingEachStackAndRunsAgainOnceIdle) {
  std::vector<std::string> steps;
  Fiber a(256 * 1024);
  Fiber b(256 * 1024);
  ASSERT_TRUE(a.Usable());
  ASSERT_TRUE(b.Usable());
  EXPECT_EQ(Fiber::Current(), nullptr);

  auto body = [&steps](Fiber* self, const std::string& name) {
    return [&steps, self, name] {
      EXPECT_EQ(Fiber::Current(), self);
      char local[4096];  // on this fiber's stack: must survive the other fiber's run
      for (char& c : local) c = name[0];
      for (int i = 0; i < 3; ++i) {
        steps.push_back(name + std::to_string(i));
        self->Suspend();
        EXPECT_EQ(Fiber::Current(), self);
      }
      EXPECT_EQ(std::string(local, sizeof local), std::string(sizeof local, name[0]));
      steps.push_back(name + " done");
    };
  };
  a.Start(body(&a, "a"));
  b.Start(body(&b, "b"));
  EXPECT_EQ(Fiber::Current(), nullptr);
  while (!a.Idle() || !b.Idle()) {
    if (!a.Idle()) a.Resume();
    if (!b.Idle()) b.Resume();
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2", "a done", "b done"}));

  // The same fiber takes another function once idle.
  int ran = 0;
  a.Start([&ran] { ++ran; });
  EXPECT_TRUE(a.Idle());
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace bramblewick
