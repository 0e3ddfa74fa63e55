#pragma once
// The error a read of one row gives when there is no such row.

#include "base/error.h"

namespace tarnel::db {

inline constexpr const char* noRowsText = "no rows in result set";

inline Error noRows() { return Error(noRowsText); }

} // namespace tarnel::db
