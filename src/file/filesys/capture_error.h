#pragma once

#include "common/file_error.h"
