/*
 * Maps a setting's text to an enum value and that value to a program name, and keeps one value for
 * the process in an atomic cell, so that reading it needs no lock.
 */
#include "cli/print/invoker.hpp"

#include <atomic>

namespace zu::cli {

namespace {
// -1 while unknown.
std::atomic<int> invoker_cell{-1};
}  // namespace

std::expected<Invoker, std::string> parse_invoker(std::optional<std::string_view> value) {
  if (!value || value->empty() || *value == "zezuv-ud") return Invoker::ZezuvUd;
  if (*value == "velto") return Invoker::Velto;
  if (*value == "python") return Invoker::Python;
  return std::unexpected(std::string("VELTO_ZU_INVOKER must be one of zezuv-ud, velto, python"));
}

std::string_view program_name(Invoker invoker) {
  switch (invoker) {
    case Invoker::Velto: return "velto zu";
    case Invoker::Python: return "python -m velto.zu";
    case Invoker::ZezuvUd: break;
  }
  return "zezuv-ud";
}

void set_current_invoker(Invoker invoker) {
  // The exchange happens only while the cell holds -1; otherwise the held value is copied into
  // this local, which is not read again.
  int unset = -1;
  invoker_cell.compare_exchange_strong(unset, static_cast<int>(invoker));
}

std::optional<Invoker> current_invoker() {
  int v = invoker_cell.load();
  if (v < 0) return std::nullopt;
  return static_cast<Invoker>(v);
}

}  // namespace zu::cli
