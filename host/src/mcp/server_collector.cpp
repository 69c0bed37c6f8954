#include "server_collector.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tallowfen {
namespace {

struct Held {
  std::mutex mutex;
  std::vector<platform::Child> servers;
};

Held& held() {
  // Never destroyed: clients may be released while the process ends.
  static auto* instance = new Held;
  return *instance;
}

// True once the server's exit has been collected, or it cannot be: either
// way there is nothing left to hold it for.
bool ended(platform::Child& server) {
  auto exit = server.try_wait();
  return !exit || exit->completion == platform::Completion::done;
}

}  // namespace

void collect_later(platform::Child server) {
  if (server.id() < 0) return;
  // It may have ended already; then there is nothing to keep.
  if (ended(server)) return;
  auto& h = held();
  std::lock_guard lock(h.mutex);
  h.servers.push_back(std::move(server));
}

std::size_t collect_ended_servers() {
  auto& h = held();
  std::lock_guard lock(h.mutex);
  std::erase_if(h.servers, [](platform::Child& server) { return ended(server); });
  return h.servers.size();
}

void end_released_servers(std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds k_look_again{10};
  const auto deadline = Clock::now() + grace;
  while (collect_ended_servers() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(k_look_again);
  auto& h = held();
  std::lock_guard lock(h.mutex);
  for (auto& server : h.servers) (void)server.end_tree();
  platform::end_bound_trees();
  // Ended at once; collected as they go.
  for (auto& server : h.servers) (void)server.wait_until(Clock::now() + grace);
  std::erase_if(h.servers, [](platform::Child& server) { return ended(server); });
}

}  // namespace tallowfen
