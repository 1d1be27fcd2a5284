/*
 * Maps active-table rows to physical samples inside with_sampling_state. It goes through the
 * override table when one is set and uses the identity otherwise, e.g. table {7, 3, 9} turns rows
 * {2, 0} into {9, 7}.
 */
#include "dataset/active_rows.h"

#include <string>

#include "dataset/sampling_state.h"

namespace brivane {

Result<std::vector<std::uint64_t>> physical_rows(DatasetCore& core, std::span<const std::uint64_t> rows) {
  return with_sampling_state(core, [&](SamplingState& s) -> Result<std::vector<std::uint64_t>> {
    const std::uint64_t population = active_population(s, core.total);
    const std::vector<std::uint64_t>* table = s.override_table ? s.override_table->rows.get() : nullptr;
    std::vector<std::uint64_t> physical(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // One out-of-range row fails the whole call, and no partial result is returned.
      if (rows[i] >= population) {
        return ModuleError::invalid_argument("row " + std::to_string(rows[i]) + " is out of range for an active table of " +
                                             std::to_string(population) + " rows");
      }
      physical[i] = table != nullptr ? (*table)[rows[i]] : rows[i];
    }
    return physical;
  });
}

}  // namespace brivane
