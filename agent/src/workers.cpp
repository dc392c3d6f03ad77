/*
 * Runs coroutines as tasks whose end can be awaited, and keeps a list of workers that can be
 * started again. The coroutine's completion handler records the outcome in a state shared with the
 * Task handles, then wakes the waiters; the list looks at that state to find and replace ended
 * workers.
 */
#include "workers.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include "logging.hpp"

namespace agent {
namespace {
const Log kWorkersLog("main");
}

Task Task::spawn(asio::any_io_executor ex, std::function<awaitable<void>()> body) {
  Task t;
  t.state_ = std::make_shared<State>();
  auto state = t.state_;
  // The handler holds the state, so the cancellation signal outlives the coroutine even if every
  // Task handle is dropped.
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                   state->done = true;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       // An abort surfaces as operation_aborted: its text is kept in failure, but
                       // it does not count as a panic.
                       if (se.code() != asio::error::operation_aborted) state->panicked = true;
                       state->failure = se.what();
                     } catch (const std::exception& ex) {
                       state->panicked = true;
                       state->failure = ex.what();
                     } catch (...) {
                       state->panicked = true;
                     }
                   }
                   // Comes last, so that a woken waiter sees done and the outcome already set.
                   state->ended.notify_all();
                 }));
  return t;
}

awaitable<void> Task::wait() const {
  // Keeps the state alive through the wait, even if restart_dead replaces the Task meanwhile.
  auto state = state_;
  while (!state->done) co_await state->ended.wait();
}

// Only asks for cancellation; done turns true later, when the coroutine has unwound.
void Task::abort() const {
  if (state_ && !state_->done) state_->cancel.emit(asio::cancellation_type::all);
}

Workers::Workers(std::vector<std::pair<std::string, std::function<Task()>>> list) {
  for (auto& [name, factory] : list) workers_.push_back({name, factory, factory()});
}

void Workers::restart_dead() {
  for (auto& w : workers_) {
    if (!w.task.done()) continue;
    kWorkersLog.warn("restarting worker", {{"worker", w.name}});
    w.task = w.factory();
  }
}

// Returns the first in list order, not the first to end. The pointer leads into workers_, and
// restart_dead replaces the task behind it, so read its outcome before restarting.
const Workers::Worker* Workers::ended() const {
  for (auto& w : workers_)
    if (w.task.done()) return &w;
  return nullptr;
}

awaitable<const Workers::Worker*> Workers::any_ended() const {
  for (;;) {
    if (auto* w = ended()) co_return w;
    // Any one ending wakes this wait; the loop then finds which.
    using namespace asio::experimental::awaitable_operators;
    if (workers_.size() == 1) co_await workers_[0].task.wait();
    else if (workers_.size() >= 2) co_await (workers_[0].task.wait() || workers_[1].task.wait());
    else co_await never();
  }
}

void Workers::abort_all() {
  for (auto& w : workers_) w.task.abort();
}

}  // namespace agent
