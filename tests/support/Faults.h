#pragma once
// A fault a retry must not hide (a desktop that died under the test): recorded under the test's
// name, so that its retries (a suite's own, then CTest's until a test passes) fail too and say
// what the first run saw. A record is kept for an hour, longer than any run of the suite and its
// retries; scripts/test.sh clears them as it starts. VZ_FAULTS_DIR is the folder of the records.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vztest {

inline std::filesystem::path faultRecord() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::filesystem::path(VZ_FAULTS_DIR) /
         (std::string(test ? test->test_suite_name() : "none") + "." + (test ? test->name() : "none") + ".fault");
}

inline void recordFault(const std::string& what) {
  std::error_code ec;
  std::filesystem::create_directories(faultRecord().parent_path(), ec);
  std::ofstream(faultRecord()) << what << "\n";
}

// Fails where a run of the test within the last hour recorded a fault.
inline ::testing::AssertionResult noFaultBefore() {
  const auto record = faultRecord();
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(record, ec);
  if (ec) return ::testing::AssertionSuccess();
  if (std::filesystem::file_time_type::clock::now() - written > std::chrono::hours(1)) {
    std::filesystem::remove(record, ec);
    return ::testing::AssertionSuccess();
  }
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  return ::testing::AssertionFailure() << "an earlier run of this test found a fault, which no retry hides ("
                                       << record.string() << "): " << text.str();
}

}  // namespace vztest
