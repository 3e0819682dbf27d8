/*
 * Holds an activity open between construction and End, reaching the consumer through a raw pointer
 * or a weak reference.
 */
#include "plugin/async/internal/activity_scope.h"

namespace AppBackup::Concurrency {

ActivityScope::ActivityScope(TaskConsumer* consumer, bool passive)
    : consumer_(consumer), passive_(passive) {
  if (consumer_ != nullptr) open_ = consumer_->BeginActivity(passive_);
}

ActivityScope::ActivityScope(std::weak_ptr<TaskConsumer> consumer, bool passive)
    : consumer_(nullptr), weak_consumer_(std::move(consumer)), passive_(passive) {
  // An expired reference leaves the scope not open, so End does nothing.
  if (auto strong = weak_consumer_.lock()) open_ = strong->BeginActivity(passive_);
}

void ActivityScope::End() {
  if (!open_) return;
  // Cleared before the call so that the destructor, after an early End, does not end the activity
  // twice.
  open_ = false;
  if (consumer_ != nullptr) {
    result_ = consumer_->EndActivity(passive_);
  } else if (auto strong = weak_consumer_.lock()) {
    result_ = strong->EndActivity(passive_);
  }
}

}  // namespace AppBackup::Concurrency
