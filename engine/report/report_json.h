// The one JSON form of the report records (report.h), in two layouts with identical content: pretty
// (two-space indentation, for report files) and compact (no white space, for the run outcome).
// Keys appear in record order; left-out keys are omitted, null keys written as null; free-form
// objects (metadata, source options, sample values) list their keys in ascending byte order.
//
// Threading: pure functions.
#pragma once

#include <string>

#include "engine/report/report.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/formats/json/writer.h"

namespace vayl {

// The error of turning a report into JSON. Its one kind is Serialize, holding the JSON writer's
// message; its display text is "report serialize error: {}".
class ReportError final : public ErrorPayload {
 public:
  enum class Kind { Serialize };
  static Error serialize(std::string writer_message);

  Kind kind() const { return Kind::Serialize; }
  const std::string& writer_message() const { return message_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  explicit ReportError(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

// The pretty layout (no trailing newline), or a ReportError.
Result<std::string> report_json_pretty(const RunSummaryReport& report);
Result<std::string> report_json_pretty(const EntityReport& report);
// The compact layout, or a ReportError.
Result<std::string> report_json_compact(const RunSummaryReport& report);
Result<std::string> report_json_compact(const EntityReport& report);

// The records written into a writer that stands where a value may go (for callers that embed a
// report in a larger document).
void write_report_json(json::Writer& w, const RunSummaryReport& report);
void write_report_json(json::Writer& w, const EntityReport& report);

}  // namespace vayl
