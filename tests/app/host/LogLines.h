#pragma once
// Collects the host log's lines for one test (the log hands them to the main thread).
#include <QCoreApplication>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/host/common/HostLog.h"

namespace vztest {

class LogLines {
 public:
  LogLines() {
    vzhost::HostLog::shared().setOnLine([lines = lines_](const std::string& line) {
      // Drop the "HH:MM:SS.mmm " time stamp.
      lines->push_back(line.size() > 13 ? line.substr(13) : line);
    });
  }
  ~LogLines() { vzhost::HostLog::shared().setOnLine(nullptr); }
  std::vector<std::string> all() {
    QCoreApplication::processEvents();
    return *lines_;
  }
  // How many lines equal `text`, or contain it with `partial`.
  int count(const std::string& text, bool partial = false) {
    auto v = all();
    return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const std::string& l) {
      return partial ? l.find(text) != std::string::npos : l == text;
    }));
  }
  void clear() {
    QCoreApplication::processEvents();
    lines_->clear();
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace vztest
