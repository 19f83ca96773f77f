// The registrar API client: fetches one page of a list from the Gandi API.
#pragma once

#include "settings.hpp"

#include <string>
#include <string_view>

namespace quillmere {

// Records the registrar returns per page; a full page means another may follow.
inline constexpr int gandiPageSize = 1000;

// GETs URL/Path?per_page=1000 (with &page=N for pages after the first) with Token sent as the
// credentials kind Auth names, and returns the body of a 2xx answer. Any other outcome writes
// its lines and ends the process; a personal access token refused (401 or 403) adds one line
// naming its likely causes.
std::string requestGandi(std::string_view URL, std::string_view Path, std::string_view Token,
                         std::string_view Method, int page, GandiAuth Auth);

}  // namespace quillmere
