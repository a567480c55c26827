// Conversion of an atom table into the dict returned by the low-level readers.
#pragma once
#include "core/atom_table.hpp"
#include "py/toolkit.hpp"

namespace kalvane::py {
Ref atom_table_to_dict(core::RawAtomData&& table);
}
