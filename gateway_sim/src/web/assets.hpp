#pragma once

#include <string_view>

// The page's own files, compiled in from gateway_sim/web/ (page_assets.cpp is generated).
namespace halvane_gateway_sim::web::assets {

extern const std::string_view index_html;
extern const std::string_view app_js;
extern const std::string_view style_css;

}  // namespace halvane_gateway_sim::web::assets
