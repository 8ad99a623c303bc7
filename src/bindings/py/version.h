// The version text the system reports for itself (module `version()`, exporter scope).
#pragma once

namespace zentoq {
inline constexpr const char* kZentoqVersion = "0.2.18";
}
