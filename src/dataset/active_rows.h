// Rows of a dataset's active table as the physical samples they read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dataset/dataset_core.h"
#include "runtime/error.h"

namespace brivane {

// The physical sample of each of `rows` (0-based active-table rows), looked
// up under the sampling lock; a row past the table is InvalidArgument naming it.
Result<std::vector<std::uint64_t>> physical_rows(DatasetCore& core, std::span<const std::uint64_t> rows);

}  // namespace brivane
