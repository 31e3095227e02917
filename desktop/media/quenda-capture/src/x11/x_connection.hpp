#pragma once

// Capture's names for the shared X connection and monitor list.

#include <quenda/x11/x_connection.hpp>

namespace quenda::capture::x11 {

using quenda::x11::edid_product_name;
using quenda::x11::FreeDeleter;
using quenda::x11::list_monitors;
using quenda::x11::Monitor;
using quenda::x11::Reply;
using quenda::x11::request_error;
using quenda::x11::window_area;
using quenda::x11::WindowArea;
using quenda::x11::XConnection;

}  // namespace quenda::capture::x11
