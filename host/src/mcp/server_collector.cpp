#include "server_collector.h"

#include <algorithm>
#include <mutex>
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

}  // namespace tallowfen
