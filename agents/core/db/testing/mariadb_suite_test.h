#pragma once
// A test fixture whose whole suite shares one private MariaDB server: started before the suite's
// first test, stopped after its last. The fixture names itself and says how to start the server:
//
//   class ShopTest : public MariadbSuiteTest<ShopTest> {
//    public:
//     static MariadbTestServerOptions ServerOptions() { return {.init_sql = "CREATE ..."}; }
//   };
//
// A fixture with a SetUp of its own calls MariadbSuiteTest::SetUp first and returns on failure.

#include <gtest/gtest.h>

#include "agents/core/db/testing/mariadb_test_server.h"

namespace agent::core::testing {

template <typename Fixture>
class MariadbSuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = MariadbTestServer::Start(Fixture::ServerOptions());
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the suite's server did not start"; }

  static inline MariadbTestServer* server_ = nullptr;
};

}  // namespace agent::core::testing
