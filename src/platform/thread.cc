// StoppableThread on POSIX threads. There is no forcible stop: a stop request is a flag that
// the body polls, its sleep waits on a condition variable so that the request cuts it short,
// and the owner then joins. Nothing is ever detached.
#include "platform/thread.h"

#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/net.h"

namespace bramblewick {

namespace {

// Starts still allowed, or negative for no limit.
std::atomic<int> startBudget{-1};

// Takes one start from the budget; false when the budget is used up.
bool TakeStartFromBudget() {
  int budget = startBudget.load();
  while (budget != 0) {
    if (budget < 0) return true;
    if (startBudget.compare_exchange_weak(budget, budget - 1)) return true;
  }
  return false;
}

// "pthread_create: <strerror(code)>". Not SetSystemError: EAGAIN here means no resources for
// another thread, not a time-out.
void PthreadCreateFailed(ErrorText* cause, int code) {
  char buffer[128];
  SetErrorText(cause, "pthread_create: %s", strerror_r(code, buffer, sizeof buffer));
}

}  // namespace

struct StopSignal::State {
  std::atomic<bool> stopRequested{false};
  std::mutex mutex;  // pairs with `wake`; held only around the flag change and the wait
  std::condition_variable wake;
};

StopSignal::StopSignal() : state_(std::make_unique<State>()) {}
StopSignal::~StopSignal() = default;

bool StopSignal::StopRequested() const { return state_->stopRequested.load(); }

bool StopSignal::SleepFor(int milliseconds) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->wake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                        [this] { return state_->stopRequested.load(); });
  return !state_->stopRequested.load();
}

void StopSignal::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopRequested.store(true);
  }
  state_->wake.notify_all();
}

struct ThreadState {
  pthread_t handle{};
  ThreadBody body;
  StopSignal signal;
  std::atomic<bool> finished{false};
};

namespace {

void* RunBody(void* argument) {
  auto* state = static_cast<ThreadState*>(argument);
  state->body(state->signal);
  state->finished.store(true);
  return nullptr;
}

}  // namespace

StoppableThread::StoppableThread() = default;

StoppableThread::~StoppableThread() { Stop(); }

StoppableThread::StoppableThread(StoppableThread&& other) noexcept
    : state_(std::move(other.state_)) {}

StoppableThread& StoppableThread::operator=(StoppableThread&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool StoppableThread::Start(ThreadBody body, ErrorText* cause) {
  if (state_ != nullptr || body == nullptr) {
    SetErrorText(cause, "thread: %s", state_ != nullptr ? "already started" : "no body");
    return false;
  }
  if (!TakeStartFromBudget()) {
    PthreadCreateFailed(cause, EAGAIN);
    return false;
  }
  auto state = std::make_unique<ThreadState>();
  state->body = std::move(body);
  // The state's address is what the thread sees; it stays put when the owner moves.
  int created = pthread_create(&state->handle, nullptr, RunBody, state.get());
  if (created != 0) {
    // pthread_create returns its error rather than setting errno.
    PthreadCreateFailed(cause, created);
    return false;
  }
  state_ = std::move(state);
  return true;
}

bool StoppableThread::Owned() const { return state_ != nullptr; }

bool StoppableThread::Finished() const { return state_ != nullptr && state_->finished.load(); }

void StoppableThread::RequestStop() {
  if (state_ != nullptr) state_->signal.RequestStop();
}

void StoppableThread::Join() {
  if (state_ == nullptr) return;
  pthread_join(state_->handle, nullptr);
  state_.reset();
}

void StoppableThread::Stop() {
  RequestStop();
  Join();
}

InterruptibleSocket::~InterruptibleSocket() { Withdraw(); }

bool InterruptibleSocket::Publish(int socket, const StopSignal& stop) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the lock that Interrupt takes: a stop either sees this connection or is seen
  // here, never neither.
  if (stop.StopRequested()) return false;
  if (duplicate_ >= 0) CloseSocket(duplicate_);
  duplicate_ = socket >= 0 ? fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
  return true;
}

void InterruptibleSocket::Withdraw() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseSocket(duplicate_);
  duplicate_ = -1;
}

void InterruptibleSocket::Interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  ShutdownSocket(duplicate_);
}

void LimitThreadStartsForTesting(int starts) { startBudget.store(starts); }

}  // namespace bramblewick
