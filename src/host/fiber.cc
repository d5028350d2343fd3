/*
 * Runs a function on a stack of its own, so that it can stop midway and be continued later. Two
 * saved contexts make this work: context_ is where the fiber goes on, caller_ where the code that
 * switched it in does. Start and Resume jump in and come back once the function suspends or
 * returns. Each jump delivers the context just left, which is stored for the next jump the other
 * way.
 */
#include "host/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define BRAMBLEWICK_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define BRAMBLEWICK_TSAN_FIBERS 1
#endif

namespace bramblewick {

namespace {

namespace fcontext = boost::context::detail;

thread_local Fiber* current = nullptr;

}  // namespace

Fiber::Fiber(size_t stackBytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages and adds one for the guard: with 4096-byte pages, 10000 gives 12288 +
  // 4096 = 16384.
  mapped_ = (stackBytes + page - 1) / page * page + page;
  void* mapping = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return;
  // The lowest page stays unmapped for access, so an overflow faults instead of writing on.
  mprotect(mapping, page, PROT_NONE);
  stack_ = mapping;
  // The stack grows downwards, so the context takes its top end, and its size leaves out the guard
  // page.
  context_ = fcontext::make_fcontext(static_cast<char*>(stack_) + mapped_, mapped_ - page,
                                     [](fcontext::transfer_t t) { Entry(&t); });
#if BRAMBLEWICK_TSAN_FIBERS
  tsanFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#if BRAMBLEWICK_TSAN_FIBERS
  if (tsanFiber_ != nullptr) __tsan_destroy_fiber(tsanFiber_);
#endif
  // Unmapping does not unwind: locals of a function still suspended here are never destroyed.
  if (stack_ != nullptr) munmap(stack_, mapped_);
}

Fiber* Fiber::Current() { return current; }

void Fiber::Start(std::function<void()> fn) {
  fn_ = std::move(fn);
  running_ = true;
  SwitchIn();
}

void Fiber::Resume() { SwitchIn(); }

void Fiber::Suspend() { SwitchOut(); }

void Fiber::Entry(void* transfer) {
  auto* t = static_cast<fcontext::transfer_t*>(transfer);
  Fiber* self = static_cast<Fiber*>(t->data);
  self->caller_ = t->fctx;
#if BRAMBLEWICK_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &self->callerBottom_, &self->callerSize_);
#endif
  // Entry has no caller to return to, so it loops: the next Start continues after SwitchOut and
  // runs the new fn_ on the same stack.
  for (;;) {
    self->fn_();
    // Destroys what the function captured before Start or Resume returns to the caller.
    self->fn_ = nullptr;
    self->running_ = false;
    self->SwitchOut();
  }
}

void Fiber::SwitchIn() {
  current = this;
#if BRAMBLEWICK_ASAN_FIBERS
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  __sanitizer_start_switch_fiber(&callerFakeStack_, static_cast<char*>(stack_) + page,
                                 mapped_ - page);
#endif
#if BRAMBLEWICK_TSAN_FIBERS
  tsanCaller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
  // On the first jump, this reaches Entry as t->data.
  fcontext::transfer_t back = fcontext::jump_fcontext(context_, this);
  // Back on the caller's stack: the fiber suspended or its function returned.
#if BRAMBLEWICK_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(callerFakeStack_, nullptr, nullptr);
#endif
  context_ = back.fctx;
  current = nullptr;
}

void Fiber::SwitchOut() {
#if BRAMBLEWICK_ASAN_FIBERS
  __sanitizer_start_switch_fiber(&fiberFakeStack_, callerBottom_, callerSize_);
#endif
#if BRAMBLEWICK_TSAN_FIBERS
  __tsan_switch_to_fiber(tsanCaller_, 0);
#endif
  fcontext::transfer_t back = fcontext::jump_fcontext(caller_, nullptr);
  // Resumed, possibly from another place on the same thread.
  caller_ = back.fctx;
#if BRAMBLEWICK_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fiberFakeStack_, &callerBottom_, &callerSize_);
#endif
}

}  // namespace bramblewick
