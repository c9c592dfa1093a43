/*
 * Defines the test hook slot that enterPackerUnit reads; null until set.
 */
#include "pymodule_data/packer_units.h"

namespace pymodule_data {

std::atomic<PackerUnitHook> packerUnitHook{nullptr};

}  // namespace pymodule_data
