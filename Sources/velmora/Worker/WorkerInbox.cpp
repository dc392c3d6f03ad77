/*
 * Passes messages from the input thread to the main thread under one mutex, which also guards the
 * running job's id. A cancel with an id skips the queue and acts at once, either on the flag or on
 * the queued jobs.
 */
#include "velmora/Worker/WorkerInbox.hpp"

#include <algorithm>

namespace velmora {

void WorkerInbox::post(WorkerMessage message) {
  std::lock_guard<std::mutex> hold(lock_);
  auto type = messageText(message, "type");
  auto id = messageText(message, "id");
  // A cancel without a text id is queued like other messages, and Worker::handle() answers it as
  // an unknown type.
  if (type == "cancel" && id) {
    if (running_ == id) {
      flag_.cancel();
      return;
    }
    messages_.erase(std::remove_if(messages_.begin(), messages_.end(),
                                   [&](const WorkerMessage& queued) {
                                     return messageText(queued, "type") == "job" &&
                                            messageText(queued, "id") == id;
                                   }),
                    messages_.end());
    // One event answers the cancel, however many queued jobs shared the id, even none.
    events_.emit({{"event", "cancelled"}, {"id", *id}, {"queued", true}});
    return;
  }
  messages_.push_back(std::move(message));
  cond_.notify_all();
}

void WorkerInbox::close() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  cond_.notify_all();
}

void WorkerInbox::stop() {
  std::lock_guard<std::mutex> hold(lock_);
  stopped_ = true;
  messages_.clear();
  if (running_) flag_.cancel();
  cond_.notify_all();
}

std::optional<WorkerMessage> WorkerInbox::next() {
  std::unique_lock<std::mutex> hold(lock_);
  cond_.wait(hold, [&] { return !messages_.empty() || closed_ || stopped_; });
  // After close() the remaining messages are still handed out; after stop() none are.
  if (messages_.empty() || stopped_) return std::nullopt;
  WorkerMessage message = std::move(messages_.front());
  messages_.pop_front();
  if (messageText(message, "type") == "job") {
    if (auto id = messageText(message, "id")) {
      // Reset and mark happen under the lock that took the job from the queue, so a cancel finds
      // it either queued or running and is not wiped by this reset.
      flag_.reset();
      running_ = std::move(id);
    }
  }
  return message;
}

void WorkerInbox::clearRunning() {
  std::lock_guard<std::mutex> hold(lock_);
  running_.reset();
}

std::optional<std::string> WorkerInbox::running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return running_;
}

std::size_t WorkerInbox::queued() const {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_.size();
}

}  // namespace velmora
