// libquillon_redadediz.so.1 as the tools load it: its dynamic exports and
// the stack floor of the Lodestar client's threads inside it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>

#include <set>
#include <string>

#include "mod_lib/Threads.h"

namespace {

TEST(RedadedizLibrary, ExportsTheFiveEntryPoints) {
  const std::string command = std::string("nm -D --defined-only ") + REDADEDIZ_LIBRARY;
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (fgets(line, sizeof line, nm)) {
    char type = 0;
    char name[900];
    if (sscanf(line, "%*s %c %899s", &type, name) == 2 && type == 'T') exported.insert(name);
  }
  ASSERT_EQ(0, pclose(nm));
  for (const char* name : {"ar_io_open_redadediz_dir", "ar_io_redadediz_enable_page_copy",
                           "ar_io_redadediz_set_immutability", "ar_io_redadediz_update_retention",
                           "ar_io_redadediz_unlock_volumes"})
    EXPECT_TRUE(exported.count(name)) << name;
}

void* stackSize(void* out) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  *static_cast<size_t*>(out) = size;
  return nullptr;
}

// The client inside the library sets every thread's stack through the
// link-time wrapper: small requests are raised to 256 KiB, larger pass.
TEST(RedadedizLibrary, ClientThreadsGetAtLeast256KiBOfStack) {
  struct Row {
    uint64_t asked, least, most;
  };
  for (const Row& row : {Row{64 << 10, 256 << 10, (256 << 10) + 65536}, Row{1 << 20, 1 << 20, (1 << 20) + 65536}}) {
    size_t got = 0;
    uint64_t thread = 0;
    ASSERT_EQ(0, osCltThr_CreateThread(nullptr, &thread, row.asked, stackSize, &got));
    ASSERT_EQ(0, osCltThr_JoinThread(nullptr, thread));
    EXPECT_GE(got, row.least) << row.asked;
    EXPECT_LT(got, row.most) << row.asked;
  }
}

}  // namespace
