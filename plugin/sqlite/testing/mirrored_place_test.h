// Test fixture: a place over a directory host archive, a renaming mirroring engine over it and the
// mirroring VFS, with "APP_TEMP_DIR" per test checked empty once the engine is gone.
#pragma once

#include <memory>

#include "plugin/places/archive_place_over_archive.h"
#include "plugin/places/testing/session_testing.h"
#include "plugin/sqlite/custom_sqlite_vfs.h"
#include "plugin/sqlite/database_mirroring_engine.h"

namespace sqlite_testing {

class MirroredPlaceTest : public session_testing::PlaceTest {
 protected:
  void SetUp() override {
    PlaceTest::SetUp();
    place_ = AppBackup::CreateArchivePlaceOverArchive(&host_, u"host://a");
    engine_ = AppBackup::CreateRenamingFileMirroringEngineDelegate(
        AppBackup::CreateDatabaseMirroringEngine(place_));
    mirror_vfs_ = AppBackup::CreateVfsOverMirroringEngine(engine_);
  }
  void TearDown() override {
    mirror_vfs_.reset();
    engine_.reset();
    PlaceTest::TearDown();
  }

  std::shared_ptr<AppBackup::ArchivePlace> place_;
  std::shared_ptr<AppBackup::RenamingMirroringEngine> engine_;
  std::shared_ptr<Data::Sqlite::Vfs> mirror_vfs_;
};

}  // namespace sqlite_testing
