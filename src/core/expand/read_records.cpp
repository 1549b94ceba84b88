// The records of what with-entries read, and the sinks that hold a path's reports until a member name
// says which port or fact was meant. Bindings exist for display only.

#include "core/expand/expansion.hpp"

namespace zu::core {

// Keeps what an expression read in two stacks, records and sinks. report_read hands a report to
// the top sink while that sink gathers, and otherwise straight to the top record. A gathered
// report waits until note_reference_segment supplies a member name, or until close_reference_frame
// settles it without one. Both end in apply_report, which writes bindings into a collecting record
// and drops the report for a discarding one. Frames and records must be closed in reverse order of
// opening, since a sink remembers its record by position.
void Expansion::push_discarding_record() { read_records_.push_back(ReadRecord{}); }

void Expansion::push_collecting_record(std::string label) {
  ReadRecord record;
  record.collecting = true;
  record.label = std::move(label);
  read_records_.push_back(std::move(record));
}

// The stack must not be empty: back() has no check.
ReadRecord Expansion::pop_record() {
  ReadRecord record = std::move(read_records_.back());
  read_records_.pop_back();
  return record;
}

bool Expansion::sink_gathers(const BindingSink& sink) const {
  const bool top_collecting = !read_records_.empty() && read_records_.back().collecting;
  // A sink opened on a record gathers just while that record is on top. With depth 0 and a
  // discarding record pushed at position 1, it stops, and report_read then drops the reports.
  if (sink.on_record) return top_collecting && read_records_.size() - 1 == sink.depth;
  return !top_collecting;
}

void Expansion::report_read(ReadReport report) {
  if (!sinks_.empty() && sink_gathers(sinks_.back())) {
    sinks_.back().reports.push_back(std::move(report));
    return;
  }
  if (!read_records_.empty()) apply_report(read_records_.size() - 1, report, std::nullopt);
}

void Expansion::apply_report(std::size_t position, const ReadReport& report, std::optional<std::string_view> member) {
  if (position >= read_records_.size() || !read_records_[position].collecting) return;
  ReadRecord& record = read_records_[position];
  if (const auto* read = std::get_if<InstanceReadReport>(&report)) {
    std::vector<std::string> names;
    // With outputs {a, b}, no member gives both names, member b gives b alone and member c gives
    // none. Facts take the member unchecked, and a select step's member becomes its value port.
    if (!member) {
      names = read->names;
    } else if (read->facts) {
      names.emplace_back(*member);
    } else if (read->select) {
      names.emplace_back("value");
    } else if (std::find(read->names.begin(), read->names.end(), *member) != read->names.end()) {
      names.emplace_back(*member);
    }
    const SourceKind kind = read->facts ? SourceKind::Fact : SourceKind::Output;
    for (std::string& name : names) {
      Binding binding{read->id, std::move(name), record.label, kind};
      record.bindings.insert(binding);
      record.interface_bindings.insert(std::move(binding));
    }
    return;
  }
  const auto& bindings = std::get<BindingsReport>(report);
  auto add = [&](const NamedBindings& from, BindingSet& into) {
    for (const auto& [name, list] : from) {
      // A report that is not by_name keeps its bindings whole, whatever the member.
      if (member && bindings.by_name && name != *member) continue;
      for (Binding binding : list) {
        binding.target_port = record.label;
        into.insert(std::move(binding));
      }
    }
  };
  add(bindings.bindings, record.bindings);
  add(bindings.interface_bindings, record.interface_bindings);
}

void Expansion::open_reference_frame() {
  BindingSink sink;
  if (!read_records_.empty() && read_records_.back().collecting) {
    sink.on_record = true;
    sink.depth = read_records_.size() - 1;
  }
  sinks_.push_back(std::move(sink));
}

void Expansion::note_reference_segment(std::string_view segment) {
  if (sinks_.empty()) return;
  // The first segment uses up the reports, so in inputs.size.width the filter is size and width
  // finds nothing left.
  std::vector<ReadReport> reports = std::move(sinks_.back().reports);
  sinks_.back().reports.clear();
  if (!sinks_.back().on_record) return;
  const std::size_t depth = sinks_.back().depth;
  for (const ReadReport& report : reports) apply_report(depth, report, segment);
}

void Expansion::forget_reference_segments() {
  if (!sinks_.empty()) sinks_.back().reports.clear();
}

void Expansion::close_reference_frame(bool succeeded) {
  if (sinks_.empty()) return;
  BindingSink sink = std::move(sinks_.back());
  sinks_.pop_back();
  if (!succeeded) return;
  // Sinks on the same record merge, so a segment of the outer reference can still narrow what the
  // inner one read.
  const bool merge_below = !sinks_.empty() && sinks_.back().on_record == sink.on_record &&
                           sinks_.back().depth == sink.depth;
  if (merge_below) {
    for (ReadReport& report : sink.reports) sinks_.back().reports.push_back(std::move(report));
    return;
  }
  if (!sink.on_record) return;
  for (const ReadReport& report : sink.reports) apply_report(sink.depth, report, std::nullopt);
}

}  // namespace zu::core
