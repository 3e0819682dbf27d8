/*
 * Finds threads that outlived some piece of work by comparing the ids in /proc/self/task with an
 * earlier snapshot. A caller takes the snapshot with ProcessThreadIds before the work and hands it
 * to ThreadsStartedSince afterwards, which polls until no new id is left or the time limit has
 * passed.
 */
#include "tests/host/process_threads.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace host {
namespace {

std::set<std::string> ListThreadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

std::string ThreadName(const std::string& id) {
  // If the thread ends before this read, the open fails and the name stays empty.
  std::ifstream comm("/proc/self/task/" + id + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::set<std::string> NewIds(const std::set<std::string>& before) {
  std::set<std::string> started;
  for (const std::string& id : ListThreadIds()) {
    if (before.count(id) == 0) started.insert(id);
  }
  return started;
}

std::set<std::string> WaitForReapedThreads(const std::set<std::string>& before) {
  constexpr auto kLimit = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Looks once before sleeping, so nothing is waited for when no new thread is listed.
  std::set<std::string> started = NewIds(before);
  while (!started.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    started = NewIds(before);
  }
  return started;
}

}  // namespace

std::set<std::string> ProcessThreadIds() {
  static const bool first_thread_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)first_thread_started;
  return ListThreadIds();
}

std::string ThreadsStartedSince(const std::set<std::string>& before) {
  std::string named;
  for (const std::string& id : WaitForReapedThreads(before)) {
    named += (named.empty() ? "" : ", ") + id + " " + ThreadName(id);
  }
  return named;
}

}  // namespace host
