#include "common/heap.h"

#include <malloc.h>

namespace skyvane::heap {

void Trim() { ::malloc_trim(0); }

}  // namespace skyvane::heap
