/*
 * Captures what the process logger writes, in memory, for the life of the object: the constructor
 * adds an ostream sink to the logger, and the destructor removes that same sink again, leaving any
 * other sinks in place.
 */
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "common/logging.hpp"

namespace veldra::testing {

// Collects the bare messages the process logger writes while it lives (every level).
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // %v keeps only the message text, with no time or level.
    sink_->set_pattern("%v");
    // The sink passes debug and above; anything the logger itself filters out never reaches it.
    sink_->set_level(spdlog::level::debug);
    logging::logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logging::logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  spdlog::level::level_enum level() const { return sink_->level(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace veldra::testing
