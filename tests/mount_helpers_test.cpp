// kvpak mount's helper threads (cli/mount_helpers.h): every task queued runs once, from any
// number of posting threads; the queue refuses what passes its bound; and once the helpers are
// gone nothing runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "cli/mount_helpers.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::function<void()>> tasks(std::size_t n, const std::function<void()>& task) {
  return std::vector<std::function<void()>>(n, task);
}

// Waits up to a few seconds for `done` to hold.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(mount_helpers_test, every_task_posted_from_many_threads_runs_once) {
  constexpr std::size_t posters = 4, per_post = 50, posts = 20;
  std::atomic<std::size_t> ran{0}, queued{0};
  cli::mount_helpers helpers(3, posters * per_post * posts);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < posters; ++t)
      threads.emplace_back([&] {
        for (std::size_t p = 0; p < posts; ++p) {
          auto batch = tasks(per_post, [&] { ++ran; });
          queued += helpers.post(batch);
        }
      });
  }
  EXPECT_EQ(queued, posters * per_post * posts);
  EXPECT_TRUE(eventually([&] { return ran == queued; })) << ran << " of " << queued << " ran";
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran, queued);  // and none twice
}

TEST(mount_helpers_test, the_queue_takes_up_to_its_bound_and_drops_the_rest_when_the_helpers_go) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false};
  std::atomic<std::size_t> ran{0};
  auto helpers = std::make_unique<cli::mount_helpers>(1, 3);
  auto blocker = tasks(1, [&] {
    blocking = true;
    released.wait();
  });
  ASSERT_EQ(helpers->post(blocker), 1u);
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  // The one helper is held: three wait, the other two are refused.
  auto five = tasks(5, [&] { ++ran; });
  EXPECT_EQ(helpers->post(five), 3u);
  // Going while the helper is held: it finishes its task and goes, taking what waits with it
  // (when the helpers are told to go before the task ends, as they mostly are here), and
  // nothing runs once they are gone.
  std::jthread go([&] { helpers.reset(); });
  std::this_thread::sleep_for(20ms);
  release.set_value();
  go.join();
  const std::size_t after = ran;
  EXPECT_LE(after, 3u);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran, after);
}

}  // namespace
