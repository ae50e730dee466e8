// The page-side scripts the shell installs in every page at document start.
#pragma once

#include "app_config/app_context.h"

namespace sonvar {

[[nodiscard]] PageScripts page_side_scripts();

}  // namespace sonvar
