// Immutability and retention: a volume synced with flag 1 is stamped
// "Immutable N" after its data session closes; retention stamps every used
// volume of an archive that vaultctl wrote, as vaultioctl then lists; the
// unlock closes the writing data sessions of an archive's volumes.
#include "ArchiveFixture.h"

namespace redadediz_test {
namespace {

using RetentionTest = ArchiveFixture;

// Every volume but the last one (which may still grow) is stamped; a
// read-only archive has its last volume stamped too, and its open read-only
// volume goes through the same stamp as a synced one.
TEST_F(RetentionTest, EveryUsedVolumeIsStampedAndListed) {
  writeArchive();
  struct Row {
    const char* what;
    int32_t mode;
    bool lastStamped;
  } rows[] = {{"append", AR_MODE_APPEND, false}, {"read only", AR_MODE_READONLY, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Window w{};
    withArchive(row.mode, kPeriod, [&](archive* a) {
      w.from = now() + kPeriod;
      ar_error err{};
      EXPECT_EQ(0, ar_io_redadediz_update_retention(a, &err));
      EXPECT_EQ(0, err.code) << (err.text ? err.text : "");
      ar_error_fini(&err);
      w.to = now() + kPeriod;
    });
    const auto rows = listed();
    ASSERT_GE(rows.size(), 3u) << "several volumes";
    for (size_t i = 0; i < rows.size(); i++) {
      const bool last = i + 1 == rows.size();
      if (last && !row.lastStamped) {
        EXPECT_EQ(rows[i].second, "-------------------") << rows[i].first;
      } else {
        EXPECT_TRUE(inWindow(rows[i].second, w)) << rows[i].first << " " << rows[i].second;
      }
    }
  }
}

TEST_F(RetentionTest, APeriodOfZeroChangesNothing) {
  writeArchive();
  const size_t before = modifyMetaFrames();
  withArchive(AR_MODE_APPEND, 0, [&](archive* a) { EXPECT_EQ(0, ar_io_redadediz_update_retention(a, nullptr)); });
  EXPECT_EQ(modifyMetaFrames(), before);
  for (const auto& [name, until] : listed()) EXPECT_EQ(until, "-------------------") << name;
}

// The second volume's tag change fails: "not supported" leaves it untagged
// without failing; any other status is logged and returned, and the volumes
// after it are still stamped.  With the third failing too, the first
// failure is the one returned.
TEST_F(RetentionTest, AVolumeTheServerRefusesLeavesTheOthersStamped) {
  writeArchive();
  struct Row {
    uint16_t status;
    uint16_t thirdStatus;  // of the third volume's change; 0: none
    int result;
    int32_t errCode;  // the first failure's
  } rows[] = {{kStatusNotSupported, 0, 0, 0},
              {kStatusObjectLockFailed, 0, ar_vrx_error(-VRX_ELOCK), -1909},
              {kStatusObjectLockFailed, kStatusObjectNotFound, ar_vrx_error(-VRX_ELOCK), -1909}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.status << " " << row.thirdStatus);
    server_->clearFaults();
    server_->addFault(Fault{kOpModifyObjectMeta, 2, FaultKind::Status, row.status});
    if (row.thirdStatus) server_->addFault(Fault{kOpModifyObjectMeta, 3, FaultKind::Status, row.thirdStatus});
    Window w{};
    std::string said;
    withArchive(AR_MODE_READONLY, kPeriod, [&](archive* a) {
      w.from = now() + kPeriod;
      ar_error err{};
      testing::internal::CaptureStderr();
      EXPECT_EQ(row.result, ar_io_redadediz_update_retention(a, &err));
      said = testing::internal::GetCapturedStderr();
      EXPECT_EQ(row.errCode, err.code);
      ar_error_fini(&err);
      w.to = now() + kPeriod;
    });
    if (row.status == kStatusObjectLockFailed) {
      EXPECT_NE(said.find("failed to update retention for volume 1: vrx_err=-22 "), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("failed to update retention"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("failed to update retention for volume 2: ") != std::string::npos, row.thirdStatus != 0)
        << said;
    const auto rows = listed();
    ASSERT_GE(rows.size(), 4u);
    // A refused volume keeps the date of the round before (none in the first).
    for (size_t i = 0; i < rows.size(); i++)
      if (i != 1 && !(i == 2 && row.thirdStatus)) {
        EXPECT_TRUE(inWindow(rows[i].second, w)) << rows[i].first << " " << rows[i].second;
      }
    if (row.status == kStatusNotSupported) {
      EXPECT_EQ(rows[1].second, "-------------------");
    }
  }
}

// Sync with flag 1 on an open, written volume: the data session closes
// ("make immutable"), the tag is set, stat reports the date and the next
// append reopens.  With a period of 0 it is a plain flush.
TEST_F(RetentionTest, SyncWithFlagOneStampsAnOpenVolume) {
  inLoop([&] {
    ar_io_dir* d = openDir();
    ASSERT_NE(d, nullptr);
    ar_io_redadediz_set_immutability(d, kPeriod);
    ar_io_file* f = writtenVolume(d, "vol");
    ASSERT_NE(f, nullptr);
    redadediz_file* rf = to_redadediz_file(f);
    const std::vector<uint8_t> page(kPage, 0x5a);
    const size_t logouts = dataFrames(kOpLogout);
    const uint64_t from = now() + kPeriod;
    testing::internal::CaptureStderr();
    const int synced = f->sync(f, 1, nullptr);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, synced) << said;
    const uint64_t to = now() + kPeriod;
    EXPECT_EQ(rf->state, REDADEDIZ_FILE_CLOSED);
    EXPECT_EQ(dataFrames(kOpLogout), logouts + 1);
    EXPECT_NE(said.find("io: closed data session \"vol\" (make immutable)"), std::string::npos) << said;
    auto stored = server_->model().object(store_, "vol");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->DataSize, kPage) << "flushed before the close";
    ASSERT_EQ(stored->Tags.rfind("Immutable ", 0), 0u) << stored->Tags;
    const uint64_t until = std::stoull(stored->Tags.substr(10));
    EXPECT_TRUE(from <= until && until <= to) << until;
    ar_io_stat st{};
    ASSERT_EQ(0, f->stat(f, &st, nullptr));
    EXPECT_EQ(st.retained_until_ns, until * kNsPerSecond);
    // The next append opens a data session again: while the stamp holds
    // the store refuses the write as read-only, and the object keeps its
    // bytes; once its clock passes the stamp the append goes through.
    const size_t opens = connections();
    EXPECT_EQ(-VRX_EROFS, f->pwrite(f, 0, page.data(), kPage, kPage, nullptr));
    EXPECT_EQ(connections(), opens + 1);
    EXPECT_EQ(server_->model().object(store_, "vol")->DataSize, kPage);
    server_->configure([](lodestar_test::ServerConfig& c) { c.ClockOffsetSeconds = kPeriod + 1; });
    ASSERT_EQ(static_cast<int>(kPage), f->pwrite(f, 0, page.data(), kPage, kPage, nullptr));
    EXPECT_EQ(rf->state, REDADEDIZ_FILE_WRITING);
    EXPECT_EQ(0, f->close(f, nullptr));
    server_->configure([](lodestar_test::ServerConfig& c) { c.ClockOffsetSeconds = 0; });

    // Period 0: the same sync only flushes, the session stays.
    ar_io_redadediz_set_immutability(d, 0);
    const size_t changes = modifyMetaFrames();
    f = writtenVolume(d, "plain");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(0, f->sync(f, 1, nullptr));
    EXPECT_EQ(to_redadediz_file(f)->state, REDADEDIZ_FILE_WRITING);
    EXPECT_EQ(modifyMetaFrames(), changes);
    EXPECT_EQ(server_->model().object(store_, "plain")->DataSize, kPage);
    EXPECT_EQ(tagsOf("plain"), "Mutable");
    EXPECT_EQ(0, f->close(f, nullptr));
    ar_io_dir_put(d);
  });
}

// The tag change refused: "not supported" succeeds but reports no date, any
// other status fails the sync with the Lodestar code in the record.
TEST_F(RetentionTest, SyncWithFlagOneWhenTheServerRefusesTheTag) {
  struct Row {
    uint16_t status;
    int result;
    int32_t errCode;
  } rows[] = {{kStatusNotSupported, 0, 0}, {kStatusObjectLockFailed, -VRX_ELOCK, -1909}};
  inLoop([&] {
    ar_io_dir* d = openDir();
    ASSERT_NE(d, nullptr);
    ar_io_redadediz_set_immutability(d, kPeriod);
    int n = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.status);
      const std::string name = "vol" + std::to_string(n++);
      server_->clearFaults();
      server_->addFault(Fault{kOpModifyObjectMeta, 0, FaultKind::Status, row.status});
      ar_io_file* f = nullptr;
      ASSERT_EQ(0, d->open_file(d, name.c_str(), O_RDWR | O_CREAT, &f, nullptr));
      ar_error err{};
      EXPECT_EQ(row.result, f->sync(f, 1, &err));
      EXPECT_EQ(row.errCode, err.code);
      ar_error_fini(&err);
      ar_io_stat st{};
      ASSERT_EQ(0, f->stat(f, &st, nullptr));
      EXPECT_EQ(st.retained_until_ns, 0u) << "the object was not stamped";
      EXPECT_EQ(tagsOf(name), "Mutable");
      EXPECT_EQ(0, f->close(f, nullptr));
    }
    ar_io_dir_put(d);
  });
}

// A flush that fails while the data session closes fails the sync, and the
// object, which lacks the bytes, is not locked.
TEST_F(RetentionTest, SyncWithFlagOneDoesNotLockAnObjectWhoseFlushFailed) {
  inLoop([&] {
    ar_io_dir* d = openDir();
    ASSERT_NE(d, nullptr);
    ar_io_redadediz_set_immutability(d, kPeriod);
    ar_io_file* f = writtenVolume(d, "vol");
    ASSERT_NE(f, nullptr);
    server_->addFault(Fault{kOpObjectFlush, 1, FaultKind::ShortFlush, kPage});
    EXPECT_EQ(-VRX_EFAILED, f->sync(f, 1, nullptr));
    EXPECT_EQ(modifyMetaFrames(), 0u);
    EXPECT_EQ(tagsOf("vol"), "Mutable");
    ar_io_stat st{};
    ASSERT_EQ(0, f->stat(f, &st, nullptr));
    EXPECT_EQ(st.retained_until_ns, 0u);
    EXPECT_NE(0, f->close(f, nullptr)) << "the lost bytes are still reported";
    ar_io_dir_put(d);
  });
}

// After the unlock no volume holds a writing data session (the server sees
// the logout), and the next append opens one again.
TEST_F(RetentionTest, UnlockClosesWritingSessionsAndTheNextAppendReopens) {
  writeArchive();
  withArchive(AR_MODE_APPEND, 0, [&](archive* a) {
    const rb_root* used = ar_io_get_used_volumes(archive_get_io(a));
    ar_used_volume* last = nullptr;
    for (rb_node* n = rb_first(used); n; n = rb_next(n)) last = rb_entry(n, ar_used_volume, node);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(last->index, 0u);
    // Pages of volume 0 appended to the last volume: it is written.
    ar_io_dir* dir = ar_io_get_dir(archive_get_io(a));
    char* name = vol_add_index("ex.vlt", last->index);
    ar_io_stat st{};
    ASSERT_EQ(0, dir->stat(dir, name, 0, &st, nullptr));
    vrx_free(name);
    const uint64_t size = st.size;
    ASSERT_EQ(static_cast<int>(kPage), archive_io_copy_pages(a, last->index, size, 0, 0, kPage, nullptr));
    ar_io_file* f = nullptr;
    for (rb_node* n = rb_first(ar_io_get_used_volumes(archive_get_io(a))); n; n = rb_next(n)) {
      auto* v = rb_entry(n, ar_used_volume, node);
      if (v->index == last->index) f = v->file;
    }
    ASSERT_NE(f, nullptr);
    redadediz_file* rf = to_redadediz_file(f);
    ASSERT_TRUE(rf->write_locked);
    const size_t logouts = dataFrames(kOpLogout);

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, ar_io_redadediz_unlock_volumes(a));
    const std::string said = testing::internal::GetCapturedStderr();
    for (rb_node* n = rb_first(ar_io_get_used_volumes(archive_get_io(a))); n; n = rb_next(n)) {
      auto* v = rb_entry(n, ar_used_volume, node);
      if (v->file) {
        EXPECT_FALSE(to_redadediz_file(v->file)->write_locked) << v->index;
      }
    }
    EXPECT_EQ(rf->state, REDADEDIZ_FILE_CLOSED);
    EXPECT_GE(dataFrames(kOpLogout), logouts + 1);
    EXPECT_NE(said.find(" (write-locked)"), std::string::npos) << said;
    // The bytes written before the unlock were flushed, and the next append
    // reopens.
    const size_t opens = connections();
    ASSERT_EQ(static_cast<int>(kPage), archive_io_copy_pages(a, last->index, size + kPage, 0, 0, kPage, nullptr));
    EXPECT_EQ(rf->state, REDADEDIZ_FILE_CLONING);
    EXPECT_EQ(connections(), opens + 1);
    // Unlocking unlocked volumes only looks.
    EXPECT_EQ(0, ar_io_redadediz_unlock_volumes(a));
    server_->clearJournal();
    EXPECT_EQ(0, ar_io_redadediz_unlock_volumes(a));
    EXPECT_TRUE(server_->journal().empty());
  });
}

}  // namespace
}  // namespace redadediz_test
