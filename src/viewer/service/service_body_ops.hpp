#pragma once
// The project service body's operations over the real state files and probe; the browser opener
// belongs to the command line and is handed in.

#include <functional>
#include <string_view>

#include "viewer/service/project_service.hpp"

namespace zu::viewer {

ServiceBodyOps service_body_ops(std::function<void(std::string_view url)> open_browser);

}  // namespace zu::viewer
