// The panel's page, built into the program from panel.html.
#ifndef VANTROD_PANEL_PAGE_H
#define VANTROD_PANEL_PAGE_H

#include <string_view>

namespace vantrod::web {

std::string_view panelPage();

} // namespace vantrod::web

#endif
