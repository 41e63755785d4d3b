// The process's own thread and handle counts follow what it opens and closes.
#include "corvane/platform/process_resources.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "test_environment.h"

namespace corvane::platform {
namespace {

TEST(ProcessResourcesTest, TheThreadCountFollowsAThread) {
  // A runtime may start threads of its own with the first thread (a sanitizer's does); they are
  // in the baseline once one thread has come and gone.
  std::thread([] {}).join();
  const ProcessResources before = CurrentProcessResources();
  ASSERT_GE(before.threads, 1u);

  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::thread held([&] {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
  });
  EXPECT_TRUE(
      testing::Eventually([&] { return CurrentProcessResources().threads == before.threads + 1; }));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  held.join();
  EXPECT_TRUE(
      testing::Eventually([&] { return CurrentProcessResources().threads == before.threads; }));
}

TEST(ProcessResourcesTest, TheHandleCountFollowsAnOpenFile) {
  testing::TempDirectory folder("corvane-resources");
  const ProcessResources unopened = CurrentProcessResources();
  if (!unopened.handles) GTEST_SKIP() << "this system keeps no handle count (Wine)";
  std::FILE* file = std::fopen(folder.Utf8("counted").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(CurrentProcessResources().handles, *unopened.handles + 1);
  std::fclose(file);
  EXPECT_EQ(CurrentProcessResources().handles, unopened.handles);
}

}  // namespace
}  // namespace corvane::platform
