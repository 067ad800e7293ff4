#pragma once

#include <memory>

#include "resizer/generic/fs_processor.h"

namespace resizer {

// Reads the label and the used clusters of a ReFS volume of version 3 and copies it unchanged.
std::unique_ptr<FSProcessor> CreateReFSProcessor();
void RegisterReFSProcessor();

}  // namespace resizer
