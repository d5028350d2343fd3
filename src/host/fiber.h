// A stackful fiber: a function that runs on a stack of its own and can give its thread back
// (Suspend) to the code that resumed it, to go on from there when resumed again. A fiber runs
// on the thread that created it, one call after another: when its function returns it waits for
// the next Start, keeping its stack. Switches are told to AddressSanitizer and ThreadSanitizer
// when the build has them, so they follow the stacks.
#pragma once

#include <cstddef>
#include <functional>

namespace bramblewick {

class Fiber {
 public:
  explicit Fiber(size_t stackBytes);
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  // The fiber must not be suspended in the middle of a function.
  ~Fiber();

  // False when the stack could not be mapped: the fiber cannot run.
  bool Usable() const { return stack_ != nullptr; }

  // Runs fn on the fiber until it suspends or returns. The fiber must be idle (new, or its last
  // function returned). Never called from inside a fiber.
  void Start(std::function<void()> fn);
  // Goes on with a suspended fiber until it suspends again or its function returns.
  void Resume();
  // From inside the fiber: back to the code that started or resumed it.
  void Suspend();
  // The function has returned (or none was started): the fiber may Start again.
  bool Idle() const { return !running_; }

  // The fiber running on the calling thread, or null outside any fiber.
  static Fiber* Current();

 private:
  static void Entry(void* transfer);
  void SwitchIn();
  void SwitchOut();

  void* stack_ = nullptr;  // the mapping, its lowest page a guard
  size_t mapped_ = 0;
  void* context_ = nullptr;  // where the fiber goes on when switched to
  void* caller_ = nullptr;   // where Suspend returns to
  std::function<void()> fn_;
  bool running_ = false;
  // Sanitizer state, used only in those builds: the fake stack of the side switched away from,
  // the caller's stack bounds and each side's ThreadSanitizer fiber.
  [[maybe_unused]] void* callerFakeStack_ = nullptr;
  [[maybe_unused]] void* fiberFakeStack_ = nullptr;
  [[maybe_unused]] const void* callerBottom_ = nullptr;
  [[maybe_unused]] size_t callerSize_ = 0;
  [[maybe_unused]] void* tsanFiber_ = nullptr;
  [[maybe_unused]] void* tsanCaller_ = nullptr;
};

}  // namespace bramblewick
