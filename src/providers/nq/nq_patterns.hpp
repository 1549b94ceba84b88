#pragma once
// The narrow patterns gateway values must match before a message quotes them or a request carries
// them. Each is compiled once, on first use, and only read afterwards.

#include <string_view>

namespace zu::providers {

// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,95}$: a request id in an error body or a billing URL.
bool nq_request_id_text(std::string_view text);
// ^[a-z][a-z0-9_]{0,63}$: an error code, of a failed answer or of a job.
bool nq_error_code_text(std::string_view text);
// ^(0|[1-9][0-9]{0,19})(\.[0-9]{1,18})?$: a charge in mills.
bool nq_mills_text(std::string_view text);
// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,159}$: a job id, and an endpoint id.
bool nq_job_id_text(std::string_view text);
// ^[A-Za-z0-9_.:-]{1,96}$: the rig type a rig check reports.
bool nq_rig_type_text(std::string_view text);

}  // namespace zu::providers
