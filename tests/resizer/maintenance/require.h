// For fixtures that are built in constructors, where test assertions cannot stop.
#pragma once

#include "common/error.h"

inline void Require(const Common::Error& error) {
  if (error) {
    throw error;
  }
}
