// Threads that can be stopped from outside without forcible termination: a move-only owner of
// one thread, and the stop signal that the thread's body polls. A stop posts a request, wakes
// the body from its sleep and joins; anything else the body blocks on (a socket) is the
// owner's to interrupt between RequestStop and Join.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/error.h"

namespace bramblewick {

// The stop request of one thread and the sleep it interrupts. Thread-safe.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // True once RequestStop has been called.
  bool StopRequested() const;
  // Sleeps for `milliseconds`, or less when a stop is requested meanwhile. Returns false when
  // a stop has been requested (before or during the sleep), true after a full sleep.
  bool SleepFor(int milliseconds);
  // Marks the stop and wakes a sleeping SleepFor at once.
  void RequestStop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A thread body: runs until it returns or until its signal asks it to stop. Whatever it
// captures must outlive the thread.
using ThreadBody = std::function<void(StopSignal& stop)>;

// The running thread's handle, body and signal; defined in thread.cc.
struct ThreadState;

// Owns at most one thread. Move-only; never detaches: the destructor stops and joins. Start,
// Stop and the destructor are meant for one controlling thread; only the body's StopSignal is
// shared with the thread.
class StoppableThread {
 public:
  StoppableThread();
  ~StoppableThread();
  StoppableThread(StoppableThread&& other) noexcept;
  StoppableThread& operator=(StoppableThread&& other) noexcept;
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Starts a thread running body(signal) with the default stack size. Returns false, owning
  // nothing, when body is empty, the thread cannot be created or this already owns one; then
  // *cause (when given) says why, e.g. "pthread_create: Resource temporarily unavailable".
  bool Start(ThreadBody body, ErrorText* cause = nullptr);
  // True while a thread is owned (started and not yet joined), even if its body has returned.
  bool Owned() const;
  // True once the body has returned; false when none is owned or it still runs.
  bool Finished() const;
  // Posts the stop request and wakes the body's sleep; does not wait. No effect when none is
  // owned.
  void RequestStop();
  // Waits for the body to return, then owns nothing. No effect when none is owned.
  void Join();
  // RequestStop, then Join.
  void Stop();

 private:
  std::unique_ptr<ThreadState> state_;  // null when no thread is owned
};

// The connection a stoppable thread is blocked on, published so that a stop from another thread
// can cut its send or receive short. Keeps its own duplicate of the descriptor, so that an
// interrupt always reaches the published connection even after the thread's own code has closed
// its descriptor and the number has been reused. Thread-safe.
class InterruptibleSocket {
 public:
  InterruptibleSocket() = default;
  ~InterruptibleSocket();
  InterruptibleSocket(const InterruptibleSocket&) = delete;
  InterruptibleSocket& operator=(const InterruptibleSocket&) = delete;

  // Publishes `socket` (ignored when negative). Returns false, publishing nothing, when `stop`
  // has already been requested: the caller must not start blocking on it. When no duplicate can
  // be made, nothing is published and the result is true: the exchange then runs to its own
  // time-outs.
  bool Publish(int socket, const StopSignal& stop);
  // Withdraws and closes the duplicate, if any.
  void Withdraw();
  // Shuts down both directions of the published connection, if any; its blocked send or
  // receive returns at once. Call after the stop request.
  void Interrupt();

 private:
  std::mutex mutex_;    // guards duplicate_; held only for dup, shutdown and close
  int duplicate_ = -1;  // our own descriptor of the published connection, or -1
};

// Test seam: lets only the next `starts` calls of StoppableThread::Start create a thread and
// makes the later ones fail; a negative count removes the limit (the default). Thread-safe.
void LimitThreadStartsForTesting(int starts);

}  // namespace bramblewick
